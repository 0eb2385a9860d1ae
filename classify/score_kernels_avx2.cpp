// The batch scoring kernel built for processors with AVX2 (this file alone is compiled with
// -mavx2): four lanes, sixteen samples a block. scoring.cpp calls it only after checking the
// processor.
#include "classify/score_kernels_impl.h"
#include "numerics/kernels/vector4.h"

namespace gmmsig {
namespace score_kernels {
namespace avx2 {
using namespace kernels;
constexpr int kSamples = 16;
#include "classify/score_kernels_body.inc"
}  // namespace avx2
}  // namespace score_kernels
}  // namespace gmmsig
