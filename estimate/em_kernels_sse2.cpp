// The EM kernels built for any x86-64 processor (SSE2), with the same results as the AVX2 build.
#include <type_traits>  // integral_constant

#include "estimate/em_kernels_impl.h"
#include "numerics/kernels/vector4.h"

namespace gmmsig {
namespace em_kernels {
namespace sse2 {
using namespace kernels;
#include "estimate/em_expectation.inc"
#include "estimate/em_maximisation.inc"
const Entries entries = {expectation,           count_mean_sums,   covariance_sums,
                         piece_count_mean_sums, group_memberships, piece_covariance_sums};
}  // namespace sse2
}  // namespace em_kernels
}  // namespace gmmsig
