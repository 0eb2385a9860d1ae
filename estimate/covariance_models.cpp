// The covariance models' table (see covariance_models.h).
#include "estimate/covariance_models.h"

namespace gmmsig {
namespace {

// Mean, weight and the upper triangle; formed in floating point and truncated, as it always was.
long long full_parameters(int nbands) {
  return static_cast<long long>((nbands + 1) + (nbands + 1) * 0.5 * nbands);
}

long long diagonal_parameters(int nbands) { return 2LL * nbands + 1; }

void clear_off_diagonal(double *R, int nbands) {
  const std::size_t n = static_cast<std::size_t>(nbands);
  for (std::size_t i = 0; i < n; i++)
    for (std::size_t j = 0; j < n; j++)
      if (i != j) R[i * n + j] = 0.0;
}

const CovarianceModel kModels[] = {
    // Diagonal: its maximisation step forms only the diagonal sums and stores 0.0 off it, which
    // is the projection; the seed's pooled covariance loses its off-diagonal entries.
    {GMMSIG_COVARIANCE_DIAGONAL, "diagonal", diagonal_parameters, CovarianceSums::kDiagonal,
     clear_off_diagonal, nullptr},
    {GMMSIG_COVARIANCE_FULL, "full", full_parameters, CovarianceSums::kUpperTriangle, nullptr,
     nullptr},
};

}  // namespace

std::size_t covariance_sums_per_subclass(CovarianceSums sums, int nbands) {
  const std::size_t n = nbands > 0 ? static_cast<std::size_t>(nbands) : 0;
  return sums == CovarianceSums::kDiagonal ? n : n * (n + 1) / 2;
}

const CovarianceModel *find_covariance_model(int id) {
  for (const CovarianceModel &model : kModels)
    if (model.id == id) return &model;
  return nullptr;
}

const CovarianceModel &covariance_model_of_flag(int full_covariance) {
  return *find_covariance_model(full_covariance ? GMMSIG_COVARIANCE_FULL
                                                : GMMSIG_COVARIANCE_DIAGONAL);
}

}  // namespace gmmsig

extern "C" long long gmmsig_covariance_model_parameters(int nbands, int covariance_model) {
  const gmmsig::CovarianceModel *model = gmmsig::find_covariance_model(covariance_model);
  return model == nullptr || nbands < 0 ? -1 : model->parameters(nbands);
}
