// The estimation context's entries. For now the estimation itself runs on subcluster()'s state;
// the context records its settings.
#include "estimate/estimator.h"

#include <climits>  // INT_MAX, LLONG_MAX
#include <new>      // std::nothrow

#include "estimate/subcluster.h"
#include "parallel/thread_pool.h"

struct gmmsig_estimator {
  int threads = 1;
  int verbose_level = 0;
  gmmsig_message_fn message_fn = nullptr;
  void *message_user = nullptr;
  gmmsig_event_fn event_fn = nullptr;
  void *event_user = nullptr;
};

extern "C" {

gmmsig_estimator *gmmsig_estimator_new(void) {
  gmmsig_estimator *E = new (std::nothrow) gmmsig_estimator;
  if (E != nullptr) E->threads = gmmsig::threads_from_environment(1);
  return E;
}

void gmmsig_estimator_free(gmmsig_estimator *E) { delete E; }

void gmmsig_estimator_set_threads(gmmsig_estimator *E, int nthreads) {
  if (E != nullptr) E->threads = nthreads;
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

int gmmsig_estimate_class(gmmsig_estimator *E, SigSet *S, int class_index,
                          int desired_nsubclasses, int full_covariance, double cov_floor,
                          int *max_nsubclasses) {
  if (E == nullptr) return SUBCLUSTER_REJECTED;
  return subcluster(S, class_index, desired_nsubclasses, full_covariance, cov_floor,
                    max_nsubclasses);
}

int gmmsig_data_bound(int nbands, long long nsamples, int full_covariance) {
  if (nbands <= 0) return -1;
  const long long K = full_covariance
                          ? static_cast<long long>((nbands + 1) + (nbands + 1) * 0.5 * nbands)
                          : 2LL * nbands + 1;
  if (nsamples > (LLONG_MAX - 1) / nbands) return INT_MAX;
  const long long B = (static_cast<long long>(nbands) * nsamples + 1) / K - 1;
  return B > INT_MAX ? INT_MAX : (B < INT_MIN ? INT_MIN : static_cast<int>(B));
}

}  // extern "C"
