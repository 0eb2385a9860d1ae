// The processor check of the vector kernels, the GMMSIG_ISA cap and the tests' override.
#include "numerics/kernels/processor.h"

#include <stdlib.h>  // getenv
#include <string.h>  // strcmp

#include <atomic>

namespace gmmsig {
namespace kernels {
namespace {

// The tests' cap, -1 for none.
std::atomic<int> forced{-1};

Isa processor_best() {
#if defined(__x86_64__) || defined(__i386__)
  // The checks include the operating system's support of the wider registers' state.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return kIsaAvx512;
  if (__builtin_cpu_supports("avx2")) return kIsaAvx2;
#endif
  return kIsaPortable;
}

// The best family, lowered to what GMMSIG_ISA names.
Isa environment_best() {
  Isa best = processor_best();
  const char *value = getenv("GMMSIG_ISA");
  if (value != nullptr) {
    for (int i = kIsaPortable; i <= kIsaAvx512; i++)
      if (strcmp(value, isa_name(static_cast<Isa>(i))) == 0 && i < best) best = static_cast<Isa>(i);
  }
  return best;
}

}  // namespace

bool processor_has(Isa isa) {
  static const Isa best = processor_best();
  return isa <= best;
}

Isa isa() {
  static const Isa best = environment_best();
  const int cap = forced.load(std::memory_order_relaxed);
  return cap >= 0 && cap < best ? static_cast<Isa>(cap) : best;
}

const char *isa_name(Isa isa) {
  switch (isa) {
    case kIsaAvx512: return "avx512";
    case kIsaAvx2: return "avx2";
    default: return "portable";
  }
}

const char *instruction_set() { return isa_name(isa()); }

bool use_avx2() { return isa() >= kIsaAvx2; }

void force_isa(int isa) { forced.store(isa < 0 ? -1 : isa, std::memory_order_relaxed); }

void force_portable(int on) { force_isa(on ? kIsaPortable : -1); }

}  // namespace kernels
}  // namespace gmmsig
