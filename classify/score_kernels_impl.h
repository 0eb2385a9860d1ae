// Shared between scoring.cpp and the builds of the batch scoring kernel, one per kernel family
// (score_kernels_sse2.cpp, score_kernels_avx2.cpp, score_kernels_avx512.cpp): a signature set
// packed for the kernel, and the kernel's entry point per family. Private to the scoring module.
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

// The most samples a family's kernel scores side by side (the portable and AVX2 builds 16, the
// AVX-512 one 32). The callers share work out in whole blocks of kBlock samples; a kernel takes any
// range of samples, whatever its own block.
constexpr int kMaxSamples = 32;

// Doubles of scratch one call of score_range needs, in every family (with room to align it to 64
// bytes). Internal linkage: the vector builds include this header too, and must not provide a
// shared copy.
static inline size_t scratch_doubles(int nbands, int max_subclasses) {
  return static_cast<size_t>(kMaxSamples) * (2 * static_cast<size_t>(nbands) + max_subclasses) + 8;
}

// Scores samples first .. last - 1 of `vectors` (nbands doubles each) under every class, writing
// results[v * nclasses + c]; scratch holds scratch_doubles(nbands, max_subclasses) doubles.
namespace avx512 {
void score_range(const double *vectors, int first, int last, int nbands, const PackedClass *classes,
                 int nclasses, double *results, double *scratch);
}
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
