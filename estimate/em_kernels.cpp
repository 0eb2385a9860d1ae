// Chooses the build of the EM kernels for this processor (AVX2 or portable SSE2, same results)
// and keeps their workspace. The workspace is module state of the estimation, like the inversion
// workspace: grown when a call needs more, never shrunk, released only with the process.
#include "estimate/em_kernels.h"

#include <stdint.h>  // uintptr_t

#include "estimate/em_kernels_impl.h"
#include "storage/alloc_util.h"

namespace em_kernels {
namespace {

// One growable, 32-byte aligned buffer of doubles.
struct Buffer {
  void *raw = nullptr;
  double *data = nullptr;
  size_t capacity = 0;

  double *reserve(size_t n) {
    if (n > capacity || data == nullptr) {
      G_dealloc(raw);
      raw = G_malloc((n + 4) * sizeof(double));
      data = reinterpret_cast<double *>((reinterpret_cast<uintptr_t>(raw) + 31) & ~uintptr_t{31});
      capacity = n;
    }
    return data;
  }
};

struct State {
  Buffer block, diffs, values, sums, counts;
  int use_avx2 = -1;  // -1: not decided yet
  int portable_forced = 0;
} state;

size_t max_of(size_t a, size_t b) { return a > b ? a : b; }

Workspace prepare(int nsubclasses, int nbands) {
  const WorkspaceSizes sizes = workspace_sizes(nsubclasses, nbands);
  Workspace ws;
  ws.block = state.block.reserve(sizes.block);
  ws.diffs = state.diffs.reserve(sizes.diffs);
  ws.values = state.values.reserve(sizes.values);
  ws.sums = state.sums.reserve(sizes.sums);
  ws.counts = state.counts.reserve(sizes.counts);
  return ws;
}

bool use_avx2() {
  if (state.use_avx2 < 0) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    state.use_avx2 = __builtin_cpu_supports("avx2") ? 1 : 0;
#else
    state.use_avx2 = 0;
#endif
  }
  return state.use_avx2 == 1 && !state.portable_forced;
}

}  // namespace

WorkspaceSizes workspace_sizes(int nsubclasses, int nbands) {
  const size_t ns = nsubclasses > 0 ? static_cast<size_t>(nsubclasses) : 0;
  const size_t n = nbands > 0 ? static_cast<size_t>(nbands) : 0;
  const size_t padded = (n + 3) & ~size_t{3};
  WorkspaceSizes sizes;
  sizes.block = n * kBlock;
  sizes.diffs = max_of(max_of(n * kBlock, (ns + 1) * (padded + 4)), (((ns + 3) & ~size_t{3}) + 8) * n);
  sizes.values = ns * kBlock;
  sizes.sums = max_of(max_of(ns * padded, ns), 4 * max_of(kSweepVectors, 4 * ((n + 3) / 4)));
  sizes.counts = ns;
  return sizes;
}

double regroup(ClassSig *C, int nbands) {
  const Workspace ws = prepare(C->nsubclasses, nbands);
  return use_avx2() ? avx2::regroup(C, nbands, &ws) : sse2::regroup(C, nbands, &ws);
}

void reestimate_sums(ClassSig *C, int nbands, double cov_floor, int full_covariance) {
  const Workspace ws = prepare(C->nsubclasses, nbands);
  if (use_avx2())
    avx2::reestimate_sums(C, nbands, cov_floor, full_covariance, &ws);
  else
    sse2::reestimate_sums(C, nbands, cov_floor, full_covariance, &ws);
}

const char *instruction_set() { return use_avx2() ? "avx2" : "sse2"; }

void force_portable(int on) { state.portable_forced = on ? 1 : 0; }

}  // namespace em_kernels
