// Which build of the vector kernels runs: the processor check, made once, and the override the
// tests use to run the portable build on a processor that has AVX2. Both kernel families (the EM
// kernels and batch scoring) follow the same choice. C++ only.
#ifndef GMMSIG_KERNELS_PROCESSOR_H
#define GMMSIG_KERNELS_PROCESSOR_H

namespace gmmsig {
namespace kernels {

// True when the AVX2 builds are to be used: the processor has AVX2 and the portable build is not
// forced. Safe to call from any thread.
bool use_avx2();

// "avx2" or "sse2", the build use_avx2() chooses. The results are the same either way.
const char *instruction_set();

// Tests only: 1 makes every kernel use the portable build, 0 returns to the processor's choice.
// Takes effect at the next kernel call; not meant to be changed while kernels run.
void force_portable(int on);

}  // namespace kernels
}  // namespace gmmsig

#endif  // GMMSIG_KERNELS_PROCESSOR_H
