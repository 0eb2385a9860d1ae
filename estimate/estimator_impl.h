// The estimation context's contents, shared by the steps of the estimation (subcluster.cpp), the
// EM kernels' driver (em_kernels.cpp) and the context's entries (estimator.cpp). Private to the
// estimation module and its tests (not installed).
//
// Every workspace is grown on the calling thread before any worker uses it, never shrunk, and
// rebuilt larger when a call brings more bands or subclasses, so no worker ever allocates (the
// exhaustion scope that turns a failure into GMMSIG_OUT_OF_MEMORY belongs to the calling thread).
// A growth that fails leaves the workspace empty and releasable.
#ifndef GMMSIG_ESTIMATE_ESTIMATOR_IMPL_H
#define GMMSIG_ESTIMATE_ESTIMATOR_IMPL_H

#include <atomic>
#include <cstddef>  // std::size_t
#include <memory>   // std::unique_ptr
#include <new>      // std::bad_alloc
#include <vector>

#include "estimate/covariance_models.h"
#include "estimate/em_kernels_impl.h"
#include "estimate/estimator.h"
#include "numerics/parallel/thread_pool.h"
#include "sigset/sigset.h"
#include "storage/alloc_util.h"  // RecoverableExhaustion, OutOfMemory
#include "storage/status.h"

namespace gmmsig {
namespace subcluster_detail {

// One growable buffer of doubles (contents not kept on growth), 64-byte aligned and on cache
// lines of its own: the buffers of two threads never share a line, and a vector of eight doubles
// loaded from it never straddles two lines (which costs the AVX-512 expectation step a quarter of
// its time at 32 and 200 bands).
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer &) = delete;
  AlignedBuffer &operator=(const AlignedBuffer &) = delete;
  double *reserve(std::size_t n);
  double *data() const { return data_; }

 private:
  void *raw_ = nullptr;
  double *data_ = nullptr;
  std::size_t capacity_ = 0;
};

// The inversion workspace of compute_constants for up to `nbands` bands.
struct InversionWorkspace {
  int nbands = -1;  // -1: not created yet
  int *indx = nullptr;
  double **y = nullptr;
  double *col = nullptr;
  ~InversionWorkspace();
  void reserve(int n);
};

// One subclass record of its own (means, covar, covar_inv) for a candidate merge.
struct ScratchSubclass {
  int nbands = -1;  // -1: not created yet
  SubSig sub{};
  ~ScratchSubclass();
  SubSig *reserve(int n);
};

// What one worker of the pool uses; worker 0's is also the one-thread workspace.
struct WorkerScratch {
  AlignedBuffer block, diffs, values, terms;  // expectation step (terms: one chunk's addends)
  AlignedBuffer sums;                         // maximisation step: accumulators
  InversionWorkspace inversion;
  ScratchSubclass candidate;  // merge distances
};

// Releases the arrays of subsigs[0 .. count) and the array itself.
void release_records(SubSig *subsigs, int count);

// What a text of the estimation is: a progress line ("Subclasses = ...", "Combining Subclasses
// ...", standard output when printed) or a warning (the lowered-count and rejection lines,
// standard error when printed).
enum class TextKind { kProgress, kWarning };

// Receives every text of an estimation, formatted and complete (line breaks included).
typedef void (*TextSink)(void *user, TextKind kind, const char *text);

// The best model kept so far in one estimation: capacity records of nbands, count of them used.
// The class takes the array at the end of the estimation.
struct BestModel {
  SubSig *subsigs = nullptr;
  int capacity = 0;
  int count = 0;
  int nbands = 0;
  ~BestModel();
  void release();
  // Records for `n` subclasses of `nbands` bands, all allocated (values zero).
  void reserve(int n, int bands);
};

}  // namespace subcluster_detail
}  // namespace gmmsig

struct gmmsig_estimator {
  // Threads requested (0 = all cores); written from any thread, read at each EM pass.
  std::atomic<int> requested_threads{1};
  int pool_request = -1;  // the request the pool was built for
  // gmmsig_estimator_request_stop: checked at every EM pass and merge (throws EstimationStopped).
  std::atomic<bool> stop_requested{false};
  std::unique_ptr<gmmsig::ThreadPool> pool;
  std::vector<std::unique_ptr<gmmsig::subcluster_detail::WorkerScratch>> workers;
  gmmsig::subcluster_detail::AlignedBuffer counts, pi, diagonal, distances, terms, mean_sums;
  gmmsig::subcluster_detail::AlignedBuffer seed_mean, seed_covariance, seed_sums;
  // Threaded expectation step: its chunks of samples, who takes them, which are done.
  gmmsig::ChunkRun chunks;
  // Threaded maximisation step: the accumulator pieces of every worker, in worker order, where
  // each worker's start, the padded means of every subclass, and the memberships by groups of
  // four subclasses (4 * ceil(nsubclasses / 4) doubles per sample).
  std::vector<gmmsig::em_kernels::SumRun> runs;
  std::vector<gmmsig::em_kernels::SumPiece> pieces;
  std::vector<int> piece_start;
  // The class whose counts and mean sums the last expectation step with prepare formed for the
  // maximisation step to follow, and its sizes then; null when there are none. On threads they
  // are in pieces (with the grouped memberships), on one thread in counts and mean_sums.
  const ClassSig *prepared_for = nullptr;
  int prepared_nsubclasses = 0, prepared_nsamples = 0, prepared_nbands = 0;
  bool prepared_in_pieces = false;
  // The membership rows (ClassData::membership) whose copy grouped_memberships holds (formed by the
  // last threaded expectation step with prepare, or by a threaded count step since), and their
  // sizes then; null when none.
  double *const *grouped_for = nullptr;
  int grouped_nsubclasses = 0, grouped_nsamples = 0;
  gmmsig::subcluster_detail::AlignedBuffer padded_means, grouped_memberships;
  gmmsig::subcluster_detail::BestModel best;
  // The sums of a maximisation step: counts, mean sums (nbands a subclass), covariance sums.
  gmmsig::subcluster_detail::AlignedBuffer step_counts, step_mean_sums, step_covariance_sums;
  // The seeding's sample rows; the new means of a maximisation step and records pointing at them.
  gmmsig::subcluster_detail::AlignedBuffer seed_rows, new_means;
  std::vector<SubSig> new_mean_records;

  // Work (about one multiply-add a unit) each thread of a step must get before the step takes it
  // on: below that, waking a thread costs more than it saves. Tests set 0 to put every thread to
  // work on small data. No result depends on it.
  double min_thread_work = 50000;
  // EM passes run on this context, for the tests that compare them across thread counts.
  long passes = 0;

  // Texts: every one goes to sink (progress lines only when verbose_level > 1). A context's own
  // sink hands them to message_fn; subcluster()'s default context prints them instead.
  int verbose_level = 0;
  gmmsig::subcluster_detail::TextSink sink = nullptr;
  void *sink_user = nullptr;
  gmmsig_message_fn message_fn = nullptr;
  void *message_user = nullptr;
  gmmsig_event_fn event_fn = nullptr;
  void *event_user = nullptr;
};

namespace gmmsig {
namespace subcluster_detail {

// Rebuilds the pool when the thread request changed since it was built (or there is none), with
// one WorkerScratch per worker. Called at the start of an estimation and of each EM pass.
void refresh_pool(gmmsig_estimator &E);

// The context's pool as it is (built on first use, with its worker scratch).
ThreadPool &pool_of(gmmsig_estimator &E);

// Workers of the pool a step of `work` units takes (at least 1, at most GMMSIG_MAX_STEP_THREADS
// and the pool's size).
inline int threads_for(const gmmsig_estimator &E, const ThreadPool &pool, double work) {
  int t = pool.size() < GMMSIG_MAX_STEP_THREADS ? pool.size() : GMMSIG_MAX_STEP_THREADS;
  while (t > 1 && work < E.min_thread_work * t) t--;
  return t;
}

// The estimation of gmmsig_estimate_class on E with the class's own samples (estimate_from in
// class_samples.h).
int estimate(gmmsig_estimator &E, SigSet *S, int class_index, int desired_nsubclasses,
             const CovarianceModel *model, double cov_floor, int *max_nsubclasses);

// Thrown at the start of an EM pass or merge when a stop was requested (the request cleared);
// gmmsig_estimate_class turns it into GMMSIG_STOPPED.
struct EstimationStopped {};
inline void check_stop(gmmsig_estimator &E) {
  if (E.stop_requested.exchange(false)) throw EstimationStopped();
}

// The status of an estimation entry that runs body (which returns the estimation's own result):
// a stop request gives GMMSIG_STOPPED and exhaustion GMMSIG_OUT_OF_MEMORY, never an exception
// across the C boundary.
template <typename Body>
int estimation_status(Body body) {
  RecoverableExhaustion scope;
  try {
    return body();
  } catch (const EstimationStopped &) {
    return GMMSIG_STOPPED;
  } catch (const OutOfMemory &) {
    return GMMSIG_OUT_OF_MEMORY;
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
}

}  // namespace subcluster_detail
}  // namespace gmmsig

#endif  // GMMSIG_ESTIMATE_ESTIMATOR_IMPL_H
