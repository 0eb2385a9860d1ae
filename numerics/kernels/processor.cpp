// The processor check of the vector kernels and its override.
#include "numerics/kernels/processor.h"

#include <atomic>

namespace gmmsig {
namespace kernels {
namespace {

std::atomic<int> portable_forced{0};

bool processor_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

}  // namespace

bool use_avx2() {
  static const bool avx2 = processor_has_avx2();
  return avx2 && portable_forced.load(std::memory_order_relaxed) == 0;
}

const char *instruction_set() { return use_avx2() ? "avx2" : "sse2"; }

void force_portable(int on) { portable_forced.store(on ? 1 : 0, std::memory_order_relaxed); }

}  // namespace kernels
}  // namespace gmmsig
