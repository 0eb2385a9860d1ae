// The estimation context's C entries: creation, settings, and the estimation of one class with
// exhaustion turned into GMMSIG_OUT_OF_MEMORY instead of the end of the process.
#include "estimate/estimator.h"

#include <climits>  // INT_MAX, INT_MIN, LLONG_MAX
#include <new>      // std::nothrow, std::bad_alloc

#include "estimate/covariance_models.h"
#include "estimate/estimator_impl.h"
#include "estimate/subcluster.h"
#include "numerics/parallel/thread_pool.h"
#include "storage/alloc_util.h"

extern "C" {

gmmsig_estimator *gmmsig_estimator_new(void) {
  gmmsig_estimator *E = new (std::nothrow) gmmsig_estimator;
  if (E != nullptr) E->requested_threads = gmmsig_threads(GMMSIG_THREADS_DEFAULT);
  return E;
}

void gmmsig_estimator_free(gmmsig_estimator *E) { delete E; }

void gmmsig_estimator_set_threads(gmmsig_estimator *E, int nthreads) {
  if (E != nullptr) E->requested_threads.store(gmmsig_threads(nthreads));
}

void gmmsig_estimator_set_messages(gmmsig_estimator *E, int verbose_level, gmmsig_message_fn fn,
                                   void *user) {
  if (E == nullptr) return;
  E->verbose_level = verbose_level;
  E->message_fn = fn;
  E->message_user = user;
}

void gmmsig_estimator_set_events(gmmsig_estimator *E, gmmsig_event_fn fn, void *user) {
  if (E == nullptr) return;
  E->event_fn = fn;
  E->event_user = user;
}

int gmmsig_estimate_class(gmmsig_estimator *E, SigSet *S, int class_index, int desired_nsubclasses,
                          int covariance_model, double cov_floor, int *max_nsubclasses) {
  if (E == nullptr) return SUBCLUSTER_REJECTED;
  gmmsig::RecoverableExhaustion scope;
  try {
    return gmmsig::subcluster_detail::estimate(*E, S, class_index, desired_nsubclasses,
                                               gmmsig::find_covariance_model(covariance_model),
                                               cov_floor, max_nsubclasses);
  } catch (const gmmsig::OutOfMemory &) {
    return GMMSIG_OUT_OF_MEMORY;
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
}

int gmmsig_data_bound(int nbands, long long nsamples, int covariance_model) {
  const gmmsig::CovarianceModel *model = gmmsig::find_covariance_model(covariance_model);
  if (nbands <= 0 || model == nullptr) return -1;
  const long long K = model->parameters(nbands);
  if (nsamples > (LLONG_MAX - 1) / nbands) return INT_MAX;
  const long long B = (static_cast<long long>(nbands) * nsamples + 1) / K - 1;
  return B > INT_MAX ? INT_MAX : (B < INT_MIN ? INT_MIN : static_cast<int>(B));
}

}  // extern "C"
