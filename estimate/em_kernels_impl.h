// Shared between the dispatcher (em_kernels.cpp) and the two builds of the kernel body
// (em_kernels_avx2.cpp, em_kernels_sse2.cpp): the workspace the kernels run in and their entry
// points per instruction set. Private to the estimation module.
#ifndef GMMSIG_ESTIMATE_EM_KERNELS_IMPL_H
#define GMMSIG_ESTIMATE_EM_KERNELS_IMPL_H

#include <stddef.h>  // size_t

#include "sigset/sigset.h"

namespace em_kernels {

// Samples handled together in the expectation step: four lanes of four vectors.
enum { kBlock = 16 };

// Accumulator vectors of four doubles kept in one sweep of the covariance sums; with the
// differences they fit in a 32 KiB first-level cache.
enum { kSweepVectors = 768 };

// Scratch of one kernel call, sized by the dispatcher before the call. Every pointer is 32-byte
// aligned.
struct Workspace {
  double *block;   // expectation: nbands x kBlock transposed samples
  double *diffs;   // expectation: their differences; maximisation: padded means, differences
  double *values;  // expectation: nsubclasses x kBlock log densities
  double *sums;    // expectation: diagonal flags; maximisation: accumulators (means, covariances)
  double *counts;  // nsubclasses: the weights (expectation), the counts (maximisation)
};

// Doubles each buffer needs for a class of nsubclasses subclasses and nbands bands.
struct WorkspaceSizes {
  size_t block, diffs, values, sums, counts;
};
WorkspaceSizes workspace_sizes(int nsubclasses, int nbands);

namespace avx2 {
double regroup(ClassSig *C, int nbands, const Workspace *ws);
void reestimate_sums(ClassSig *C, int nbands, double cov_floor, int full_covariance,
                     const Workspace *ws);
}  // namespace avx2

namespace sse2 {
double regroup(ClassSig *C, int nbands, const Workspace *ws);
void reestimate_sums(ClassSig *C, int nbands, double cov_floor, int full_covariance,
                     const Workspace *ws);
}  // namespace sse2

}  // namespace em_kernels

#endif  // GMMSIG_ESTIMATE_EM_KERNELS_IMPL_H
