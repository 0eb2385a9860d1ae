// The batch scoring kernel built for any x86-64 processor (SSE2): the portable family, with the
// same results as the others.
#include "classify/score_kernels_impl.h"
#include "numerics/kernels/vector4.h"

namespace gmmsig {
namespace score_kernels {
namespace sse2 {
using namespace kernels;
constexpr int kSamples = 16;
#include "classify/score_kernels_body.inc"
}  // namespace sse2
}  // namespace score_kernels
}  // namespace gmmsig
