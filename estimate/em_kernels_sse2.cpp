// The EM kernels built for any x86-64 processor (SSE2), with the same results as the AVX2 build.
#define EM_KERNELS_ISA sse2
#include "estimate/em_kernels_body.inc"
