// The EM kernels built for processors with AVX-512 (this file alone is compiled with -mavx512f
// -mavx512dq). The expectation step and the one-thread maximisation step run on eight lanes; the
// threaded maximisation step's pieces keep the driver's four-lane layouts (groups of four
// subclasses, four bands of a mean), so their body is the four-lane one, compiled for this family.
// The driver in em_kernels.cpp calls these only after checking the processor.
#include <type_traits>  // integral_constant

#include "estimate/em_kernels_impl.h"
#include "numerics/kernels/vector4.h"
#include "numerics/kernels/vector8.h"

namespace gmmsig {
namespace em_kernels {
namespace avx512 {
namespace wide {
using namespace kernels::lanes8;
#include "estimate/em_expectation.inc"
#include "estimate/em_maximisation_wide.inc"
}  // namespace wide
using namespace kernels;
#include "estimate/em_maximisation.inc"
const Entries entries = {wide::expectation,     wide::count_mean_sums, wide::covariance_sums,
                         piece_count_mean_sums, group_memberships,     piece_covariance_sums};
}  // namespace avx512
}  // namespace em_kernels
}  // namespace gmmsig
