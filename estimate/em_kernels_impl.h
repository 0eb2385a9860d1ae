// Shared between the EM kernels' driver (em_kernels.cpp) and the builds of their bodies
// (em_kernels_avx512.cpp, em_kernels_avx2.cpp, em_kernels_sse2.cpp, each including
// em_expectation.inc and em_maximisation.inc; the AVX-512 build also em_maximisation_wide.inc, its
// one-thread maximisation step on eight lanes): the scratch the kernels run in and their entry
// points per instruction set. Every entry works on a range of samples, so that the driver can split
// the per-sample work among threads, or on a set of accumulators, so that it can share the sums out
// while each still adds its terms in sample order. Private to the estimation module.
#ifndef GMMSIG_ESTIMATE_EM_KERNELS_IMPL_H
#define GMMSIG_ESTIMATE_EM_KERNELS_IMPL_H

#include <stddef.h>  // size_t

#include "estimate/covariance_models.h"
#include "numerics/kernels/block.h"
#include "sigset/sigset.h"

namespace gmmsig {
namespace em_kernels {

using kernels::kBlock;

// Accumulator vectors of four doubles kept in one sweep of the one-thread covariance sums; with
// the differences they fit in a 32 KiB first-level cache.
enum { kSweepVectors = 768 };

// The eight-lane one-thread maximisation step (em_maximisation_wide.inc): accumulator vectors of
// eight doubles one sweep of the covariance sums keeps (in the second-level cache; beyond that a
// sweep takes fewer subclasses, or rows of one), the units (subclasses, groups of eight side by
// side, rows of one) a sweep takes at most, the bands up to which subclasses may go side by side,
// and the samples a strip of accumulators walks at a time.
enum {
  kWideSweepVectors = 6144,
  kWideSweepUnits = 32,
  kWideAcrossBands = 64,
  kWideRunSamples = 64
};

// Scratch of one thread's expectation step, every pointer 32-byte aligned.
struct ExpectationScratch {
  double *block;   // nbands x kBlock transposed samples
  double *diffs;   // nbands x kBlock differences
  double *values;  // nsubclasses x kBlock log densities
};

// Scratch of the one-thread covariance sums, every pointer 32-byte aligned.
struct CovarianceScratch {
  double *diffs;  // padded means and differences
  double *sums;   // accumulators
};

// Doubles each scratch buffer needs for nsubclasses subclasses of nbands bands.
size_t expectation_block_doubles(int nbands);
size_t expectation_values_doubles(int nsubclasses);
size_t covariance_diffs_doubles(int nsubclasses, int nbands);
size_t covariance_sums_doubles(int nbands);

// The covariance sums of the threaded maximisation step read the memberships from a copy of them
// by groups of four subclasses, made while the counts and means are summed: the membership of
// sample s in subclass 4g + l at (g * nsamples + s) * 4 + l, zero past the last subclass. A thread
// then reads only the groups of its own accumulators, not every sample's whole row.
//
// Accumulators of covariance sums in the threaded maximisation step, in one of three layouts:
//   kRowGroup: subclass k, row group g of its upper triangle (rows 4g .. 4g + 3);
//   kDiagonal: subclass k, the diagonal;
//   kAcross: subclasses 4k .. 4k + 3 side by side (lanes), row g of their upper triangles.
enum CovarianceLayout { kRowGroup, kDiagonal, kAcross };

// A piece of one thread's accumulators: elements begin .. end - 1 of one run of them.
//   Counts and mean sums: k < 0, the counts of subclasses 4g .. 4g + 3 (one vector, begin 0, end
//     1); k >= 0, the mean sums of subclass k, bands 4v .. 4v + 3 for v in begin .. end - 1.
//   kRowGroup: columns 4v .. 4v + 3 of rows 4g .. 4g + 3 of subclass k, four vectors (one per
//     row) for each v from begin (>= g); `means` the subclass's means padded with zeros to np.
//   kDiagonal: bands 4v .. 4v + 3 of subclass k's diagonal; `means` as for kRowGroup.
//   kAcross: element (g, j) of subclasses 4k .. 4k + 3, j from begin (>= g); `means` the four
//     subclasses' means band by band (4 doubles a band).
// `sums` are the piece's accumulators in that order, zeroed by the caller. A thread's pieces of
// one subclass (or group of four) are consecutive, with (g, begin) increasing.
struct SumPiece {
  int k;
  int g;
  int begin;
  int end;
  const double *means;
  double *sums;
};

// A run of accumulator elements begin .. end - 1 of one subclass (or group) and row, which the
// driver cuts into pieces (see SumPiece).
struct SumRun {
  int k;
  int g;
  int begin;
  int end;
  const double *means;
};

// The entry points of one build of the kernel bodies.
struct Entries {
  // Expectation step for samples begin .. end - 1 (begin a multiple of kBlock): memberships of
  // those samples and terms[s - begin] = log(S) + max, the sample's addend of the log-likelihood.
  // pi and diagonal (1 where the subclass's inverse covariance has no nonzero entry off its
  // diagonal) have one entry per subclass; the class has at least one subclass.
  void (*expectation)(const ClassSig *C, int nbands, const double *pi, const double *diagonal,
                      int begin, int end, double *terms, const ExpectationScratch &scratch);
  // The one-thread counts and mean sums: adds the terms of samples begin .. end - 1, in order, to
  // the counts (counts[k] += membership * weight) and to the mean sums (np = 4 * nc doubles per
  // subclass, (membership * sample) * weight) of every subclass. Calls on consecutive ranges give
  // the sums of one call on their union.
  void (*count_mean_sums)(const ClassSig *C, int nbands, int begin, int end, double *counts,
                          double *mean_sums);
  // The one-thread covariance sums about the subclasses' means, for every subclass whose count is
  // not 0, into out (covariance_sums_per_subclass doubles per subclass, element (i, j) at
  // covariance_sum_index); the sums of the other subclasses are left as they are.
  void (*covariance_sums)(const ClassSig *C, int nbands, const double *counts, CovarianceSums kind,
                          double *out, const CovarianceScratch &scratch);
  // Adds the terms of samples begin .. end - 1, in order, to the counts and mean sums of
  // pieces[0 .. count): counts membership * weight, mean sums (membership * band) * weight. The
  // memberships come from `grouped` (see above) when it is not null, else from the class.
  void (*piece_count_mean_sums)(const ClassSig *C, int nbands, const double *grouped,
                                const SumPiece *pieces, int count, int begin, int end);
  // Copies the memberships of samples begin .. end - 1 into `grouped`, by groups of four
  // subclasses (see above).
  void (*group_memberships)(const ClassSig *C, int begin, int end, double *grouped);
  // Adds the terms of samples begin .. end - 1, in order, to the covariance sums of
  // pieces[0 .. count), all of one layout: (((x_i - mean_i) * (x_j - mean_j)) * membership) *
  // weight, the memberships read from their grouped copy.
  void (*piece_covariance_sums)(const ClassSig *C, int nbands, const double *memberships,
                                CovarianceLayout layout, const SumPiece *pieces, int count,
                                int begin, int end);
};

namespace avx512 {
extern const Entries entries;
}
namespace avx2 {
extern const Entries entries;
}
namespace sse2 {
extern const Entries entries;
}

}  // namespace em_kernels
}  // namespace gmmsig

#endif  // GMMSIG_ESTIMATE_EM_KERNELS_IMPL_H
