// The sums of an EM pass over a range of samples, their combination and the step to the next
// parameters (em_statistics.h): the estimation's own kernels and steps, run on a view of the
// caller's range.
#include "estimate/em_statistics.h"

#include <climits>  // INT_MAX
#include <cstddef>  // std::size_t
#include <new>      // std::bad_alloc
#include <vector>

#include "estimate/covariance_models.h"
#include "estimate/em_kernels.h"
#include "estimate/estimator_impl.h"
#include "estimate/subcluster_detail.h"
#include "storage/alloc_util.h"
#include "storage/status.h"

namespace {

using gmmsig::CovarianceModel;

// C's subclasses over the caller's range: row pointers into the samples and the memberships.
struct RangeView {
  ClassSig cls;
  std::vector<double *> sample_rows, membership_rows;
  std::vector<double> scratch;  // memberships when the caller keeps none

  RangeView(const ClassSig *C, int nbands, const double *samples, const double *weights,
            int nsamples, double *memberships) {
    cls = *C;
    cls.data = ClassData{};
    const std::size_t n = static_cast<std::size_t>(nsamples);
    const std::size_t ns = static_cast<std::size_t>(C->nsubclasses);
    if (memberships == nullptr) {
      scratch.resize(n * ns);
      memberships = scratch.data();
    }
    sample_rows.resize(n);
    membership_rows.resize(n);
    for (std::size_t s = 0; s < n; s++) {
      sample_rows[s] = const_cast<double *>(samples) + s * static_cast<std::size_t>(nbands);
      membership_rows[s] = memberships + s * ns;
    }
    cls.data.nsamples = nsamples;
    cls.data.samples = sample_rows.data();
    cls.data.membership = membership_rows.data();
    cls.data.weights = const_cast<double *>(weights);
  }
  RangeView(const RangeView &) = delete;
  RangeView &operator=(const RangeView &) = delete;
};

bool valid_range(const gmmsig_estimator *E, const ClassSig *C, int nbands, const double *samples,
                 const double *weights, int nsamples, const double *sums) {
  if (E == nullptr || C == nullptr || sums == nullptr || nbands <= 0 || nsamples < 0) return false;
  if (C->nsubclasses < 0 || (C->nsubclasses > 0 && C->subsigs == nullptr)) return false;
  return nsamples == 0 || (samples != nullptr && weights != nullptr);
}

// Runs body with exhaustion returned as GMMSIG_OUT_OF_MEMORY. The context's record of prepared
// sums and grouped memberships refers to a view that is gone afterwards, so it is dropped.
template <typename Body>
int guarded(gmmsig_estimator *E, Body body) {
  gmmsig::RecoverableExhaustion scope;
  int status = GMMSIG_OK;
  try {
    body();
  } catch (const gmmsig::OutOfMemory &) {
    status = GMMSIG_OUT_OF_MEMORY;
  } catch (const std::bad_alloc &) {
    status = GMMSIG_OUT_OF_MEMORY;
  }
  E->prepared_for = nullptr;
  E->grouped_for = nullptr;
  return status;
}

}  // namespace

extern "C" {

long long gmmsig_em_expectation_sums_size(int nbands, int nsubclasses) {
  if (nbands <= 0 || nsubclasses < 0) return -1;
  return 1 + static_cast<long long>(nsubclasses) * (1 + static_cast<long long>(nbands));
}

long long gmmsig_em_covariance_sums_size(int nbands, int nsubclasses, int covariance_model) {
  const CovarianceModel *model = gmmsig::find_covariance_model(covariance_model);
  if (nbands <= 0 || nsubclasses < 0 || model == nullptr) return -1;
  return static_cast<long long>(nsubclasses) *
         static_cast<long long>(gmmsig::covariance_sums_per_subclass(model->sums, nbands));
}

int gmmsig_em_expectation_sums(gmmsig_estimator *E, const ClassSig *C, int nbands,
                               const double *samples, const double *weights, int nsamples,
                               double *memberships, double *sums) {
  if (!valid_range(E, C, nbands, samples, weights, nsamples, sums)) return GMMSIG_REJECTED;
  return guarded(E, [&] {
    RangeView view(C, nbands, samples, weights, nsamples, memberships);
    const int ns = C->nsubclasses;
    gmmsig::subcluster_detail::refresh_pool(*E);
    // The pass's first round as the refinement runs it: the expectation step prepares the counts
    // and mean sums that follow.
    sums[0] = gmmsig::em_kernels::expectation_step(*E, &view.cls, nbands, true);
    gmmsig::em_kernels::count_mean_sums(*E, &view.cls, nbands, true, sums + 1, sums + 1 + ns);
  });
}

int gmmsig_em_covariance_sums(gmmsig_estimator *E, const ClassSig *C, int nbands,
                              int covariance_model, const double *expectation_sums,
                              const double *samples, const double *weights, int nsamples,
                              const double *memberships, double *sums) {
  const CovarianceModel *model = gmmsig::find_covariance_model(covariance_model);
  if (!valid_range(E, C, nbands, samples, weights, nsamples, sums) || model == nullptr ||
      expectation_sums == nullptr)
    return GMMSIG_REJECTED;
  return guarded(E, [&] {
    RangeView view(C, nbands, samples, weights, nsamples, const_cast<double *>(memberships));
    const std::size_t ns = static_cast<std::size_t>(C->nsubclasses);
    const std::size_t n = static_cast<std::size_t>(nbands);
    gmmsig::subcluster_detail::refresh_pool(*E);
    if (memberships == nullptr) gmmsig::em_kernels::expectation_step(*E, &view.cls, nbands, false);
    // The new means, as the step will form them, in records of their own.
    const double *counts = expectation_sums + 1;
    const double *mean_sums = expectation_sums + 1 + ns;
    std::vector<double> means(ns * n);
    std::vector<SubSig> subsigs(ns);
    for (std::size_t k = 0; k < ns; k++) {
      subsigs[k].means = means.data() + k * n;
      for (std::size_t i = 0; i < n; i++)
        means[k * n + i] =
            counts[k] == 0 ? C->subsigs[k].means[i] : mean_sums[k * n + i] / counts[k];
    }
    view.cls.subsigs = subsigs.data();
    gmmsig::em_kernels::covariance_sums(*E, &view.cls, nbands, model->sums, counts, sums);
  });
}

void gmmsig_em_combine_sums(double *sums, const double *more, long long count) {
  if (sums == nullptr || more == nullptr) return;
  for (long long i = 0; i < count; i++) sums[i] = sums[i] + more[i];
}

int gmmsig_em_step(gmmsig_estimator *E, ClassSig *C, int nbands, int covariance_model,
                   const double *expectation_sums, const double *covariance_sums,
                   double cov_floor) {
  const CovarianceModel *model = gmmsig::find_covariance_model(covariance_model);
  if (E == nullptr || C == nullptr || nbands <= 0 || model == nullptr ||
      expectation_sums == nullptr || covariance_sums == nullptr || C->nsubclasses < 0 ||
      (C->nsubclasses > 0 && C->subsigs == nullptr))
    return GMMSIG_REJECTED;
  return guarded(E, [&] {
    const double *counts = expectation_sums + 1;
    const double *mean_sums = expectation_sums + 1 + C->nsubclasses;
    gmmsig::subcluster_detail::refresh_pool(*E);
    gmmsig::subcluster_detail::step_means(C, nbands, counts, mean_sums);
    gmmsig::subcluster_detail::step_covariances(C, nbands, *model, counts, covariance_sums,
                                                cov_floor);
    gmmsig::subcluster_detail::finish_step(*E, C, nbands);
  });
}

}  // extern "C"
