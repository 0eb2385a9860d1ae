// The EM kernels built for processors with AVX-512 (this file alone is compiled with -mavx512f
// -mavx512dq). The expectation step and the one-thread maximisation step run on eight lanes; the
// threaded maximisation step's pieces keep the driver's four-lane layouts (groups of four
// subclasses, four bands of a mean): their rows, diagonals and grouped mean sums run on eight lanes
// two vectors at a time, the rest on the four-lane body compiled for this family. The driver in
// em_kernels.cpp calls these only after checking the processor.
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
namespace {
// The threaded step's pieces: rows, diagonals and grouped mean sums on eight lanes, the rest on
// the four-lane kernels.
void pieces_count_mean(const ClassSig *C, int nbands, const double *grouped, const SumPiece *pieces,
                       int count, int begin, int end) {
  if (grouped)
    wide::piece_grouped_count_mean_sums(C, nbands, grouped, pieces, count, begin, end);
  else
    piece_count_mean_sums(C, nbands, grouped, pieces, count, begin, end);
}
void pieces_covariance(const ClassSig *C, int nbands, const double *memberships,
                       CovarianceLayout layout, const SumPiece *pieces, int count, int begin,
                       int end) {
  if (layout == kAcross)
    piece_covariance_sums(C, nbands, memberships, layout, pieces, count, begin, end);
  else
    wide::piece_row_or_diagonal_sums(C, nbands, memberships, layout, pieces, count, begin, end);
}
}  // namespace
const Entries entries = {wide::expectation, wide::count_mean_sums, wide::covariance_sums,
                         pieces_count_mean, group_memberships,     pieces_covariance};
}  // namespace avx512
}  // namespace em_kernels
}  // namespace gmmsig
