/* Preparation of a signature set for classification and the class log-likelihood of one sample.
 * The operation order below is the contract: constants, quadratic forms and mixture sums are
 * accumulated term by term exactly as written, so results are reproducible to the bit.
 */
#include "classify/scoring.h"

#include <cmath>    // std::isnan, INFINITY
#include <cstdio>   // std::fprintf
#include <cstdlib>  // std::free, std::exit

#include <cstddef>  // size_t
#include <new>      // std::bad_alloc

#include "classify/prepare_detail.h"
#include "classify/score_kernels_impl.h"
#include "numerics/eigen_invert/eigen_invert.h"
#include "numerics/elementary/elementary.h"
#include "numerics/kernels/gaussian.h"
#include "numerics/kernels/processor.h"
#include "numerics/parallel/thread_pool.h"
#include "storage/alloc_util.h"

namespace {

using gmmsig::kTwoPi;
namespace score_kernels = gmmsig::score_kernels;

void score_range(const double *vectors, int first, int last, int nbands,
                 const score_kernels::PackedClass *classes, int nclasses, double *results,
                 double *scratch) {
  switch (gmmsig::kernels::isa()) {
    case gmmsig::kernels::kIsaAvx512:
      score_kernels::avx512::score_range(vectors, first, last, nbands, classes, nclasses, results,
                                         scratch);
      break;
    case gmmsig::kernels::kIsaAvx2:
      score_kernels::avx2::score_range(vectors, first, last, nbands, classes, nclasses, results,
                                       scratch);
      break;
    default:
      score_kernels::sse2::score_range(vectors, first, last, nbands, classes, nclasses, results,
                                       scratch);
  }
}

// Most threads a batch call uses; more would only queue up on the cores.
constexpr int kMaxThreads = GMMSIG_MAX_STEP_THREADS;

// The batch entries: pool null scores on the calling thread.
int score_on(const double *vectors, int nvectors, double *results, const SigSet *S,
             gmmsig::ThreadPool *pool);

}  // namespace

extern "C" void ClassLogLikelihood_init(SigSet *S) {
  const int n = S->nbands;
  if (n < 0) return;
  double *lambda = static_cast<double *>(G_malloc(static_cast<size_t>(n) * sizeof(double)));

  for (int c = 0; c < S->nclasses; c++) {
    ClassSig *C = &S->classes[c];
    for (int k = 0; k < C->nsubclasses; k++) {
      // Each subclass is finished, its warnings included, before the next begins.
      const gmmsig::prepare_detail::SubclassWarnings warnings =
          gmmsig::prepare_detail::prepare_subclass(&C->subsigs[k], n, lambda);
      for (long w = 0; w < warnings.nonsymmetric; w++) {
        std::fprintf(stderr, "\nWarning: nonsymetric covariance for class %d ", c + 1);
        std::fprintf(stderr, "Subclass %d\n", k + 1);
      }
      for (int w = 0; w < warnings.nonpositive; w++) {
        std::fprintf(stderr, "Warning: nonpositive eigenvalues for class %d", c + 1);
        std::fprintf(stderr, "Subclass %d\n", k + 1);
      }
    }
  }

  std::free(lambda);
}

namespace {

// A subclass whose preparation gave finite constants has a positive-definite inverse covariance,
// so its quadratic form cannot be negative: a log density that comes out not a number for a
// finite sample can only come from products that overflowed (infinity times a zero, or infinity
// minus infinity), where the true value is -infinity.
bool prepared_finite(const SubSig *K, int n) {
  if (!std::isfinite(K->log_const)) return false;
  for (int i = 0; i < n; i++)
    for (int j = i; j < n; j++)
      if (!std::isfinite(K->covar_inv[i][j])) return false;
  return true;
}

bool finite_vector(const double *x, int n) {
  for (int b = 0; b < n; b++)
    if (!std::isfinite(x[b])) return false;
  return true;
}

}  // namespace

extern "C" double gmmsig_subclass_log_density(const SubSig *K, int nbands, const double *x,
                                              double *diff) {
  const int n = nbands < 0 ? 0 : nbands;
  double **A = K->covar_inv;
  // Each term is subtracted from the running value in turn: diagonal first, band by band, then
  // the upper triangle row by row (the lower triangle is never read).
  double s = K->log_const;
  for (int b = 0; b < n; b++) {
    diff[b] = x[b] - K->means[b];
    s = s - 0.5 * diff[b] * diff[b] * A[b][b];
  }
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++) s = s - diff[i] * diff[j] * A[i][j];
  if (std::isnan(s) && finite_vector(x, n) && prepared_finite(K, n)) return -INFINITY;
  return s;
}

extern "C" double gmmsig_class_log_likelihood(const ClassSig *C, const double *subll) {
  if (C->nsubclasses == 0) return -INFINITY;
  if (C->nsubclasses == 1) return subll[0];
  double max = subll[0];
  for (int k = 1; k < C->nsubclasses; k++)
    if (subll[k] > max) max = subll[k];
  if (max == -INFINITY) {
    // Every density is 0 (or some is not a number): exp(-inf - -inf) would turn a plain -inf
    // into not a number.
    double result = -INFINITY;
    for (int k = 0; k < C->nsubclasses; k++)
      if (std::isnan(subll[k])) result = subll[k];
    return result;
  }
  double sum = 0.0;
  for (int k = 0; k < C->nsubclasses; k++)
    sum = sum + gmmsig_exp(subll[k] - max) * C->subsigs[k].pi;
  return gmmsig_log(sum) + max;
}

extern "C" void ClassLogLikelihood(const double *vector, double *result, const SigSet *S) {
  const int n = S->nbands < 0 ? 0 : S->nbands;
  int max_subclasses = 0;
  for (int c = 0; c < S->nclasses; c++)
    if (S->classes[c].nsubclasses > max_subclasses) max_subclasses = S->classes[c].nsubclasses;

  // Per call, never static: several threads may score against one set at once.
  double *diff = static_cast<double *>(G_malloc(static_cast<size_t>(n) * sizeof(double)));
  double *subll =
      static_cast<double *>(G_malloc(static_cast<size_t>(max_subclasses) * sizeof(double)));

  for (int c = 0; c < S->nclasses; c++) {
    const ClassSig *C = &S->classes[c];
    for (int k = 0; k < C->nsubclasses; k++)
      subll[k] = gmmsig_subclass_log_density(&C->subsigs[k], n, vector, diff);
    result[c] = gmmsig_class_log_likelihood(C, subll);
  }

  std::free(subll);
  std::free(diff);
}

namespace {

// The kernels follow the likelihood's arithmetic without the overflow rule of
// gmmsig_subclass_log_density: a class value that came out not a number for a finite sample is
// formed again by the one-sample formula, which applies it (rare: only overflowing samples, or
// subclasses that cannot be scored, reach it). work: nbands + the largest subclass count doubles.
void rescore_not_a_number(const double *vectors, int first, int last, const SigSet *S,
                          double *results, double *work) {
  const int n = S->nbands < 0 ? 0 : S->nbands;
  const size_t nc = static_cast<size_t>(S->nclasses);
  for (int v = first; v < last; v++) {
    double *row = results + static_cast<size_t>(v) * nc;
    const double *x = vectors + static_cast<size_t>(v) * static_cast<size_t>(n);
    bool checked = false, finite = false;
    for (size_t c = 0; c < nc; c++) {
      if (!std::isnan(row[c])) continue;
      if (!checked) {
        checked = true;
        finite = finite_vector(x, n);
      }
      if (!finite) break;
      const ClassSig *C = &S->classes[c];
      double *subll = work + n;
      for (int k = 0; k < C->nsubclasses; k++)
        subll[k] = gmmsig_subclass_log_density(&C->subsigs[k], n, x, work);
      row[c] = gmmsig_class_log_likelihood(C, subll);
    }
  }
}

int score_on(const double *vectors, int nvectors, double *results, const SigSet *S,
             gmmsig::ThreadPool *pool) {
  if (S == nullptr || nvectors < 0 || S->nclasses < 0) return -1;
  if (nvectors > 0 && (vectors == nullptr || results == nullptr)) return -1;
  if (nvectors == 0 || S->nclasses == 0) return 0;
  const int n = S->nbands < 0 ? 0 : S->nbands;
  const size_t nterms = static_cast<size_t>(n) * (n + 1) / 2;

  // The set packed once per call: every subclass's means, its inverse covariance (diagonal, then
  // the upper triangle row by row, the order in which the terms are subtracted), log_const, pi.
  size_t total = 0;
  int max_subclasses = 0;
  for (int c = 0; c < S->nclasses; c++) {
    total += static_cast<size_t>(S->classes[c].nsubclasses);
    if (S->classes[c].nsubclasses > max_subclasses) max_subclasses = S->classes[c].nsubclasses;
  }
  auto *classes = static_cast<score_kernels::PackedClass *>(
      G_malloc(sizeof(score_kernels::PackedClass) * static_cast<size_t>(S->nclasses)));
  auto *packed = static_cast<double *>(
      G_malloc(sizeof(double) * (total * (static_cast<size_t>(n) + nterms + 3) + 1)));
  double *means = packed;
  double *terms = means + total * n;
  double *log_const = terms + total * nterms;
  double *pi = log_const + total;
  double *diagonal = pi + total;
  for (int c = 0; c < S->nclasses; c++) {
    const ClassSig *C = &S->classes[c];
    classes[c] = {C->nsubclasses, means, terms, log_const, pi, diagonal};
    for (int k = 0; k < C->nsubclasses; k++) {
      const SubSig *K = &C->subsigs[k];
      for (int b = 0; b < n; b++) *means++ = K->means[b];
      for (int b = 0; b < n; b++) *terms++ = K->covar_inv[b][b];
      bool upper_zero = true;
      for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
          upper_zero = upper_zero && K->covar_inv[i][j] == 0;
          *terms++ = K->covar_inv[i][j];
        }
      *diagonal++ = upper_zero ? 1.0 : 0.0;
      *log_const++ = K->log_const;
      *pi++ = K->pi;
    }
  }

  // Each worker scores a contiguous run of whole blocks; a sample's values do not depend on who
  // scores it, so the results are the same for every thread count.
  const size_t blocks =
      (static_cast<size_t>(nvectors) + score_kernels::kBlock - 1) / score_kernels::kBlock;
  int workers = pool != nullptr ? pool->size() : 1;
  if (workers > kMaxThreads) workers = kMaxThreads;
  if (static_cast<size_t>(workers) > blocks) workers = static_cast<int>(blocks);
  // Beside the kernel's scratch, room for one sample's differences and subclass values.
  const size_t scratch_size =
      score_kernels::scratch_doubles(n, max_subclasses) + static_cast<size_t>(n + max_subclasses);
  auto *scratch =
      static_cast<double *>(G_malloc(sizeof(double) * scratch_size * static_cast<size_t>(workers)));
  auto score_share = [&](int w) {
    if (w >= workers) return;
    size_t b0, b1;
    gmmsig::share_of(blocks, workers, w, &b0, &b1);
    const int first = static_cast<int>(b0 * score_kernels::kBlock);
    const size_t end = b1 * score_kernels::kBlock;
    const int last = end < static_cast<size_t>(nvectors) ? static_cast<int>(end) : nvectors;
    double *own = scratch + scratch_size * static_cast<size_t>(w);
    if (first < last) {
      score_range(vectors, first, last, n, classes, S->nclasses, results, own);
      rescore_not_a_number(vectors, first, last, S, results,
                           own + (scratch_size - static_cast<size_t>(n + max_subclasses)));
    }
  };
  if (workers > 1)
    pool->run(score_share);
  else
    score_share(0);

  std::free(scratch);
  std::free(packed);
  std::free(classes);
  return 0;
}

}  // namespace

extern "C" int ClassLogLikelihood_batch(const double *vectors, int nvectors, double *results,
                                        const SigSet *S, int nthreads) {
  int threads = gmmsig_threads(nthreads);
  if (threads > kMaxThreads) threads = kMaxThreads;
  // No more threads than blocks of samples; a pool only when there is more than one.
  if (nvectors > 0) {
    const int blocks = (nvectors - 1) / score_kernels::kBlock + 1;
    if (threads > blocks) threads = blocks;
  }
  if (threads <= 1) return score_on(vectors, nvectors, results, S, nullptr);
  gmmsig::ThreadPool *pool = nullptr;
  try {
    pool = new gmmsig::ThreadPool(threads);
  } catch (const std::bad_alloc &) {
    pool = nullptr;
  }
  if (pool == nullptr) {
    // The pool's own records could not be had: the exhaustion rule of the storage helpers.
    std::fputs("Out Of Memory\n", stderr);
    std::exit(1);
  }
  const int status = score_on(vectors, nvectors, results, S, pool);
  delete pool;
  return status;
}

namespace gmmsig {

int score_batch(const double *vectors, int nvectors, double *results, const SigSet *S,
                ThreadPool &pool) {
  return score_on(vectors, nvectors, results, S, &pool);
}

}  // namespace gmmsig
