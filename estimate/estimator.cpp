// The estimation context: its workspaces and pool, and its C entries (creation, settings, and the
// estimation of one class with exhaustion turned into GMMSIG_OUT_OF_MEMORY instead of the end of
// the process).
#include "estimate/estimator.h"

#include <climits>  // INT_MAX, INT_MIN, LLONG_MAX
#include <cstdint>  // std::uintptr_t
#include <new>      // std::nothrow, std::bad_alloc

#include "estimate/covariance_models.h"
#include "estimate/estimator_impl.h"
#include "numerics/parallel/thread_pool.h"
#include "numerics/parallel/threads.h"
#include "storage/alloc_util.h"

namespace gmmsig {
namespace subcluster_detail {

// The count must be the number of records allocated, not the current model size: merges lower
// nsubclasses but leave the records in place, so estimate_from passes the count the class had on
// entry.
void release_records(SubSig *subsigs, int count) {
  for (int k = 0; k < count; k++) {
    G_free_matrix(subsigs[k].covar);
    G_free_matrix(subsigs[k].covar_inv);
    G_free_vector(subsigs[k].means);
  }
  G_dealloc(subsigs);
}

AlignedBuffer::~AlignedBuffer() { G_dealloc(raw_); }

// Grows only, and growing drops the old contents and invalidates pointers handed out earlier. The
// null test makes even a first request for 0 elements allocate, so a zero-sized model still gets a
// usable pointer.
double *AlignedBuffer::reserve(std::size_t n) {
  if (n > capacity_ || data_ == nullptr) {
    G_dealloc(raw_);
    raw_ = nullptr;
    data_ = nullptr;
    capacity_ = 0;
    // The 16 spare doubles (128 bytes) cover the at most 63 bytes lost in rounding up to a
    // multiple of 64: a raw address of 80 becomes (80 + 63) & ~63 = 128, which skips 48.
    raw_ = G_malloc((n + 16) * sizeof(double));
    data_ = reinterpret_cast<double *>((reinterpret_cast<std::uintptr_t>(raw_) + 63) &
                                       ~std::uintptr_t{63});
    capacity_ = n;
  }
  return data_;
}

InversionWorkspace::~InversionWorkspace() {
  G_free_ivector(indx);
  G_free_matrix(y);
  G_free_vector(col);
}

void InversionWorkspace::reserve(int n) {
  if (n <= nbands) return;
  G_free_ivector(indx);
  G_free_matrix(y);
  G_free_vector(col);
  indx = nullptr;
  y = nullptr;
  col = nullptr;
  // Stays -1 until all three arrays exist, so that after a failed allocation the next call starts
  // again instead of trusting a partial workspace.
  nbands = -1;
  indx = G_alloc_ivector(n);
  y = G_alloc_matrix(n, n);
  col = G_alloc_vector(n);
  nbands = n;
}

ScratchSubclass::~ScratchSubclass() {
  G_free_matrix(sub.covar);
  G_free_matrix(sub.covar_inv);
  G_free_vector(sub.means);
}

// Values from the last use remain in the record; add_SubSigs and constants_of overwrite what
// merge_closest reads.
SubSig *ScratchSubclass::reserve(int n) {
  if (n > nbands) {
    G_free_matrix(sub.covar);
    G_free_matrix(sub.covar_inv);
    G_free_vector(sub.means);
    sub = SubSig{};
    nbands = -1;
    sub.covar = G_alloc_matrix(n, n);
    sub.covar_inv = G_alloc_matrix(n, n);
    sub.means = G_alloc_vector(n);
    // add_SubSigs does not set this flag, yet copy_SubSig carries it into the class when a merge
    // is stored.
    sub.used = 1;
    nbands = n;
  }
  return &sub;
}

BestModel::~BestModel() { release(); }

// Walks capacity rather than count, because records beyond the kept model own arrays too. After
// the hand-over in estimate_from the pointer is null and nothing is freed twice.
void BestModel::release() {
  if (subsigs != nullptr) release_records(subsigs, capacity);
  subsigs = nullptr;
  capacity = 0;
  count = 0;
}

void BestModel::reserve(int n, int bands) {
  release();
  nbands = bands;
  if (n <= 0) return;
  // Zero-filled first, so that a failure part way leaves only null pointers to release.
  subsigs = static_cast<SubSig *>(G_calloc(static_cast<std::size_t>(n), sizeof(SubSig)));
  // Set before the loop so that release also covers a partly filled array.
  capacity = n;
  for (int k = 0; k < n; k++) {
    subsigs[k].covar = G_alloc_matrix(bands, bands);
    subsigs[k].covar_inv = G_alloc_matrix(bands, bands);
    subsigs[k].means = G_alloc_vector(bands);
    subsigs[k].used = 1;
  }
}

// Replaces the pool only when the requested count has changed. References from pool_of end here,
// so this runs between passes, not within one.
void refresh_pool(gmmsig_estimator &E) {
  const int request = E.requested_threads.load(std::memory_order_relaxed);
  if (E.pool && request == E.pool_request) return;
  E.pool.reset();
  E.pool_request = -1;
  E.pool.reset(new ThreadPool(request < 0 ? 1 : request));
  E.pool_request = request;
  // Scratch is only added: going from a pool of 8 to one of 2 keeps all eight workspaces and their
  // buffers.
  while (E.workers.size() < static_cast<std::size_t>(E.pool->size()))
    E.workers.emplace_back(new WorkerScratch);
}

// An existing pool is returned even if another count has been requested since; only refresh_pool
// picks that up.
ThreadPool &pool_of(gmmsig_estimator &E) {
  if (!E.pool) refresh_pool(E);
  return *E.pool;
}

}  // namespace subcluster_detail
}  // namespace gmmsig

namespace {

// The sink of a context made here: texts to the caller's callback, if any.
void to_callback(void *user, gmmsig::subcluster_detail::TextKind, const char *text) {
  const gmmsig_estimator *E = static_cast<const gmmsig_estimator *>(user);
  if (E->message_fn != nullptr) E->message_fn(E->message_user, text);
}

}  // namespace

extern "C" {

gmmsig_estimator *gmmsig_estimator_new(void) {
  gmmsig_estimator *E = new (std::nothrow) gmmsig_estimator;
  if (E != nullptr) {
    E->requested_threads = gmmsig_threads(0);
    E->sink = to_callback;
    // The sink gets the context itself, so message settings changed later apply to the next text.
    E->sink_user = E;
  }
  return E;
}

void gmmsig_estimator_free(gmmsig_estimator *E) { delete E; }

void gmmsig_estimator_set_threads(gmmsig_estimator *E, int nthreads) {
  // Only records the request; a running estimation adopts it at its next EM pass, through
  // refresh_pool.
  if (E != nullptr) E->requested_threads.store(gmmsig_threads(nthreads));
}

void gmmsig_estimator_request_stop(gmmsig_estimator *E) {
  if (E != nullptr) E->stop_requested.store(true);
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

// With 0 desired subclasses, merging goes on down to one and the model with the lowest Rissanen
// value is kept; a positive number stops the merging there. The class's count on entry is the
// starting point and is never raised.
int gmmsig_estimate_class(gmmsig_estimator *E, SigSet *S, int class_index, int desired_nsubclasses,
                          int covariance_model, double cov_floor, int *max_nsubclasses) {
  if (E == nullptr) return GMMSIG_REJECTED;
  return gmmsig::subcluster_detail::estimation_status([&] {
    return gmmsig::subcluster_detail::estimate(*E, S, class_index, desired_nsubclasses,
                                               gmmsig::find_covariance_model(covariance_model),
                                               cov_floor, max_nsubclasses);
  });
}

// For a bound B of at least 1, the K * B - 1 parameters that refine_from charges stay below the
// number of data values. With 3 bands, 1000 samples and K = 10 it is 3001 / 10 - 1 = 299, and
// estimate_from then allows 149 subclasses.
int gmmsig_data_bound(int nbands, long long nsamples, int covariance_model) {
  const gmmsig::CovarianceModel *model = gmmsig::find_covariance_model(covariance_model);
  if (nbands <= 0 || model == nullptr) return -1;
  const long long K = model->parameters(nbands);
  // Tested by division beforehand, since nbands * nsamples + 1 could overflow.
  if (nsamples > (LLONG_MAX - 1) / nbands) return INT_MAX;
  const long long B = (static_cast<long long>(nbands) * nsamples + 1) / K - 1;
  return B > INT_MAX ? INT_MAX : (B < INT_MIN ? INT_MIN : static_cast<int>(B));
}

}  // extern "C"
