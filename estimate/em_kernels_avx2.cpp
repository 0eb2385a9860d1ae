// The EM kernels built for processors with AVX2 (this file alone is compiled with -mavx2). The
// driver in em_kernels.cpp calls them only after checking the processor.
#include <type_traits>  // integral_constant

#include "estimate/em_kernels_impl.h"
#include "numerics/kernels/vector4.h"

namespace gmmsig {
namespace em_kernels {
namespace avx2 {
using namespace kernels;
#include "estimate/em_expectation.inc"
#include "estimate/em_maximisation.inc"
const Entries entries = {expectation,           count_mean_sums,   covariance_sums,
                         piece_count_mean_sums, group_memberships, piece_covariance_sums};
}  // namespace avx2
}  // namespace em_kernels
}  // namespace gmmsig
