// The one table of what each covariance model needs from the estimation: its parameter count
// (which gives the stopping threshold, the Rissanen penalty and the data bound), the covariance
// sums its maximisation step forms, and its projections at seeding and after each maximisation
// step. A further model (tied, spherical) is one more entry. Private to the estimation module and
// its tests (not installed).
#ifndef GMMSIG_ESTIMATE_COVARIANCE_MODELS_H
#define GMMSIG_ESTIMATE_COVARIANCE_MODELS_H

#include <cstddef>  // std::size_t

#include "estimate/covariance_model.h"
#include "sigset/sigset.h"

namespace gmmsig {

// Which covariance sums over the samples a maximisation step forms for each subclass.
enum class CovarianceSums {
  kUpperTriangle,  // every element (i, j >= i), row by row; the lower triangle is mirrored
  kDiagonal,       // the diagonal only; every entry off it is stored as 0.0
};

// Sums of one subclass: nbands * (nbands + 1) / 2 for the triangle, nbands for the diagonal.
std::size_t covariance_sums_per_subclass(CovarianceSums sums, int nbands);

// Position of element (i, j), i <= j, among the sums of one subclass (row by row).
inline std::size_t covariance_sum_index(CovarianceSums sums, int nbands, int i, int j) {
  if (sums == CovarianceSums::kDiagonal) return static_cast<std::size_t>(i);
  const std::size_t n = static_cast<std::size_t>(nbands), r = static_cast<std::size_t>(i);
  return r * n - r * (r - 1) / 2 + static_cast<std::size_t>(j - i);
}

struct CovarianceModel {
  gmmsig_covariance_model id;
  const char *name;  // the model's word in texts
  // Free parameters of one subclass with nbands bands (nbands >= 0).
  long long (*parameters)(int nbands);
  CovarianceSums sums;
  // Applied to the pooled covariance at seeding (row-major nbands x nbands, before the floor is
  // added); null leaves it as it is.
  void (*project_seed)(double *R, int nbands);
  // Applied to every subclass covariance after a maximisation step has stored it (floor added),
  // before the constants; null leaves them as the sums gave them.
  void (*project_step)(ClassSig *C, int nbands);
};

// The model with this id, or null when there is none.
const CovarianceModel *find_covariance_model(int id);

// The model of subcluster()'s full_covariance flag: nonzero full, 0 diagonal.
const CovarianceModel &covariance_model_of_flag(int full_covariance);

}  // namespace gmmsig

#endif  // GMMSIG_ESTIMATE_COVARIANCE_MODELS_H
