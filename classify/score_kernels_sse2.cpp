// The batch scoring kernel built for any x86-64 processor (SSE2), with the same results as the
// AVX2 build.
#define SCORE_KERNELS_ISA sse2
#include "classify/score_kernels_body.inc"
