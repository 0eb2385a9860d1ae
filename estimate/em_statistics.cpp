// The sums of an EM pass over a range of samples, their combination and the step to the next
// parameters (em_statistics.h): the estimation's own kernels and steps, run on a view of the
// caller's range.
#include "estimate/em_statistics.h"

#include <climits>  // INT_MAX
#include <cstddef>  // std::size_t
#include <memory>   // std::unique_ptr
#include <new>      // std::bad_alloc
#include <vector>

#include "estimate/class_samples.h"
#include "estimate/covariance_models.h"
#include "estimate/em_kernels.h"
#include "estimate/estimator_impl.h"
#include "estimate/subcluster_detail.h"
#include "storage/alloc_util.h"
#include "storage/status.h"

namespace {

using gmmsig::CovarianceModel;

// A buffer of one thread kept from call to call and grown when a range needs more: a fresh buffer
// of a large range (the memberships are 96 MB for 10^6 samples and 12 subclasses) cost every
// call the first touch of every page, more than the expectation step that fills it.
template <typename T>
class ThreadBuffer {
 public:
  T *get(std::size_t count) {
    if (count > capacity_) {
      data_.reset();
      capacity_ = 0;
      data_.reset(new T[count]);
      capacity_ = count;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t capacity_ = 0;
};

// C's subclasses over the caller's range: row pointers into the samples and the memberships (the
// memberships of the thread's buffer when the caller keeps none). The buffers are not filled
// before use: every entry is written before it is read. One view at a time on a thread.
struct RangeView {
  ClassSig cls;

  RangeView(const ClassSig *C, int nbands, const double *samples, const double *weights,
            int nsamples, double *memberships) {
    thread_local ThreadBuffer<double *> sample_buffer, membership_buffer;
    thread_local ThreadBuffer<double> scratch;
    cls = *C;
    cls.data = ClassData{};
    const std::size_t n = static_cast<std::size_t>(nsamples);
    const std::size_t ns = static_cast<std::size_t>(C->nsubclasses);
    if (memberships == nullptr) memberships = scratch.get(n * ns + 1);
    double **sample_rows = sample_buffer.get(n + 1);
    double **membership_rows = membership_buffer.get(n + 1);
    for (std::size_t s = 0; s < n; s++) {
      sample_rows[s] = const_cast<double *>(samples) + s * static_cast<std::size_t>(nbands);
      membership_rows[s] = memberships + s * ns;
    }
    cls.data.nsamples = nsamples;
    cls.data.samples = sample_rows;
    cls.data.membership = membership_rows;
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

// A status other than GMMSIG_OK from a function of a source.
struct SourceFailed {
  int status;
};

void check(int status) {
  if (status != GMMSIG_OK) throw SourceFailed{status};
}

// The samples of a caller's source: every pass's sums come from its functions.
class SourceSamples : public gmmsig::subcluster_detail::ClassSamples {
 public:
  explicit SourceSamples(const gmmsig_em_source &source) : source_(source) {}
  long long count() const override { return source_.nsamples; }
  double weight_sum() const override { return source_.weight_sum; }
  void seed_sums(gmmsig_estimator &, int nbands, double *sums) override {
    check(source_.seed_sums(source_.user, nbands, sums));
  }
  void rows(const long long *positions, int count, int nbands, double *out) override {
    check(source_.rows(source_.user, nbands, positions, count, out));
  }
  double expectation(gmmsig_estimator &, ClassSig *C, int nbands) override {
    sums_.resize(static_cast<std::size_t>(gmmsig_em_expectation_sums_size(nbands, C->nsubclasses)));
    check(source_.expectation_sums(source_.user, C, nbands, sums_.data()));
    return sums_[0];
  }
  void count_mean_sums(gmmsig_estimator &, ClassSig *C, int nbands, double *counts,
                       double *mean_sums) override {
    const std::size_t ns = static_cast<std::size_t>(C->nsubclasses);
    for (std::size_t k = 0; k < ns; k++) counts[k] = sums_[1 + k];
    for (std::size_t e = 0; e < ns * static_cast<std::size_t>(nbands); e++)
      mean_sums[e] = sums_[1 + ns + e];
  }
  void covariance_sums(gmmsig_estimator &, ClassSig *C, int nbands, gmmsig::CovarianceSums kind,
                       const double *, const double *, double *out) override {
    const int model = kind == gmmsig::CovarianceSums::kDiagonal ? GMMSIG_COVARIANCE_DIAGONAL
                                                                : GMMSIG_COVARIANCE_FULL;
    check(source_.covariance_sums(source_.user, C, nbands, model, sums_.data(), out));
  }

 private:
  const gmmsig_em_source &source_;
  std::vector<double> sums_;  // the expectation sums of the last expectation
};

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
    gmmsig::subcluster_detail::refresh_pool(*E);
    if (memberships == nullptr) gmmsig::em_kernels::expectation_step(*E, &view.cls, nbands, false);
    gmmsig::subcluster_detail::covariance_sums_about_new_means(
        *E, &view.cls, nbands, model->sums, expectation_sums + 1, expectation_sums + 1 + ns, sums);
  });
}

long long gmmsig_em_seed_sums_size(int nbands) {
  if (nbands <= 0) return -1;
  return static_cast<long long>(nbands) + static_cast<long long>(nbands) * nbands;
}

int gmmsig_em_seed_sums(gmmsig_estimator *E, int nbands, const double *samples,
                        const double *weights, int nsamples, double *sums) {
  if (E == nullptr || sums == nullptr || nbands <= 0 || nsamples < 0 ||
      (nsamples > 0 && (samples == nullptr || weights == nullptr)))
    return GMMSIG_REJECTED;
  return guarded(E, [&] {
    ClassSig none{};
    RangeView view(&none, nbands, samples, weights, nsamples, nullptr);
    gmmsig::subcluster_detail::refresh_pool(*E);
    gmmsig::subcluster_detail::seed_sums_of(*E, &view.cls, nbands, sums);
  });
}

int gmmsig_estimate_from_source(gmmsig_estimator *E, SigSet *S, int class_index,
                                const gmmsig_em_source *source, int desired_nsubclasses,
                                int covariance_model, double cov_floor, int *max_nsubclasses) {
  if (E == nullptr) return GMMSIG_REJECTED;
  if (source == nullptr || source->nsamples < 1 || source->seed_sums == nullptr ||
      source->rows == nullptr || source->expectation_sums == nullptr ||
      source->covariance_sums == nullptr) {
    if (E->sink != nullptr)
      E->sink(E->sink_user, gmmsig::subcluster_detail::TextKind::kWarning,
              "subcluster: no samples in the source; nothing estimated\n");
    return GMMSIG_REJECTED;
  }
  SourceSamples samples(*source);
  return gmmsig::subcluster_detail::estimation_status([&] {
    try {
      return gmmsig::subcluster_detail::estimate_from(
          *E, S, class_index, samples, desired_nsubclasses,
          gmmsig::find_covariance_model(covariance_model), cov_floor, max_nsubclasses);
    } catch (const SourceFailed &failure) {
      return failure.status;
    }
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
