// The estimation's earlier interface, kept for the callers that use it: subcluster() with the
// process-wide verbosity clusterMessageVerboseLevel, run on one process-wide default context that
// prints its texts, and ending the process when memory runs out. Everything else estimates on a
// context of its own (estimator.h), which reads no process-wide setting.
#include "estimate/subcluster.h"

#include <cstdio>   // the printed texts
#include <cstdlib>  // std::exit

#include "estimate/covariance_model.h"
#include "estimate/estimator.h"
#include "estimate/estimator_impl.h"
#include "numerics/parallel/thread_pool.h"
#include "numerics/parallel/threads.h"
#include "storage/status.h"

extern "C" {
int clusterMessageVerboseLevel = 0;
}

namespace {

using gmmsig::subcluster_detail::TextKind;

void print_text(void *, TextKind kind, const char *text) {
  std::fputs(text, kind == TextKind::kProgress ? stdout : stderr);
}

// subcluster()'s context: created on first use, its thread count the thread rule's default then
// (GMMSIG_NUM_THREADS when set, else every CPU); released when the process ends normally, so its
// threads are joined (no estimation runs then).
gmmsig_estimator &default_context() {
  struct Default : gmmsig_estimator {
    Default() {
      requested_threads = gmmsig_threads(GMMSIG_THREADS_DEFAULT);
      sink = print_text;
    }
  };
  static Default E;
  return E;
}

}  // namespace

extern "C" int subcluster(SigSet *S, int class_index, int desired_nsubclasses, int full_covariance,
                          double cov_floor, int *max_nsubclasses) {
  gmmsig_estimator &E = default_context();
  E.verbose_level = clusterMessageVerboseLevel;
  const int result =
      gmmsig_estimate_class(&E, S, class_index, desired_nsubclasses,
                            full_covariance ? GMMSIG_COVARIANCE_FULL : GMMSIG_COVARIANCE_DIAGONAL,
                            cov_floor, max_nsubclasses);
  if (result == GMMSIG_OUT_OF_MEMORY) {
    // The exhaustion rule of the storage helpers, for the whole estimation.
    std::fputs("Out Of Memory\n", stderr);
    std::exit(1);
  }
  return result;
}
