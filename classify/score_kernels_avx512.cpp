// The batch scoring kernel built for processors with AVX-512 (this file alone is compiled with
// -mavx512f -mavx512dq): eight lanes, 32 samples a block, so four independent chains of vectors
// per subclass. scoring.cpp calls it only after checking the processor.
#include "classify/score_kernels_impl.h"
#include "numerics/kernels/vector8.h"

namespace gmmsig {
namespace score_kernels {
namespace avx512 {
using namespace kernels;
using namespace kernels::lanes8;
constexpr int kSamples = 32;
#include "classify/score_kernels_body.inc"
}  // namespace avx512
}  // namespace score_kernels
}  // namespace gmmsig
