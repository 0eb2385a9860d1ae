// The batch scoring kernel built for processors with AVX2 (this file alone is compiled with
// -mavx2); scoring.cpp calls it only after checking the processor.
#define SCORE_KERNELS_ISA avx2
#include "classify/score_kernels_body.inc"
