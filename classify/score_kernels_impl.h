// Shared between scoring.cpp and the two builds of the batch scoring kernel
// (score_kernels_avx2.cpp, score_kernels_sse2.cpp): a signature set packed for the kernel, and
// the kernel's entry point per instruction set. Private to the scoring module.
#ifndef GMMSIG_CLASSIFY_SCORE_KERNELS_IMPL_H
#define GMMSIG_CLASSIFY_SCORE_KERNELS_IMPL_H

#include <stddef.h>  // size_t

#include "numerics/kernels/block.h"

namespace gmmsig {
namespace score_kernels {

using kernels::kBlock;

// One class, its subclasses laid out one after another. For subclass k: means at
// means[k * nbands]; the inverse covariance at terms[k * nterms], its diagonal first (band by
// band), then the upper triangle row by row, nterms = nbands * (nbands + 1) / 2.
struct PackedClass {
  int nsubclasses;
  const double *means;
  const double *terms;
  const double *log_const;
  const double *pi;
  const double *diagonal;  // 1 where every entry of the subclass's upper triangle is zero, else 0
};

// Doubles of scratch one call of score_range needs.
// Internal linkage: the AVX2 build includes this header too, and must not provide a shared copy.
static inline size_t scratch_doubles(int nbands, int max_subclasses) {
  return static_cast<size_t>(kBlock) * (2 * static_cast<size_t>(nbands) + max_subclasses) + 8;
}

// Scores samples first .. last - 1 of `vectors` (nbands doubles each) under every class, writing
// results[v * nclasses + c]; scratch holds scratch_doubles(nbands, max_subclasses) doubles.
namespace avx2 {
void score_range(const double *vectors, int first, int last, int nbands, const PackedClass *classes,
                 int nclasses, double *results, double *scratch);
}
namespace sse2 {
void score_range(const double *vectors, int first, int last, int nbands, const PackedClass *classes,
                 int nclasses, double *results, double *scratch);
}

}  // namespace score_kernels
}  // namespace gmmsig

#endif  // GMMSIG_CLASSIFY_SCORE_KERNELS_IMPL_H
