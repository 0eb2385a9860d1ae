// The EM kernels built for processors with AVX2 (this file alone is compiled with -mavx2). The
// dispatcher in em_kernels.cpp calls them only after checking the processor.
#define EM_KERNELS_ISA avx2
#include "estimate/em_kernels_body.inc"
