// The estimation of one class on an estimation context (estimator_impl.h): subclass constants and
// weights, seeding, EM refinement, pairwise merging and the driver with its order selection.
// Every sum runs from 0 in index order (samples in sample order) and every product is grouped as
// written below: results are compared bit for bit with other builds and other thread counts, so
// no expression may be regrouped, reordered or fused.
#include <cmath>    // std::isfinite
#include <cstdarg>  // va_list
#include <cstdio>   // std::vsnprintf

#include <vector>

#include "estimate/class_samples.h"
#include "estimate/covariance_models.h"
#include "estimate/em_kernels.h"
#include "estimate/estimator.h"
#include "estimate/estimator_impl.h"
#include "estimate/subcluster_detail.h"
#include "linalg/lu_reciprocal.h"
#include "numerics/elementary/elementary.h"
#include "numerics/kernels/gaussian.h"
#include "storage/alloc_util.h"

namespace gmmsig {
namespace subcluster_detail {
namespace {

// covar_inv and log_const of one subclass with the given workspace.
void constants_of(SubSig *Sp, int nbands, InversionWorkspace &inversion) {
  for (int i = 0; i < nbands; i++)
    for (int j = 0; j < nbands; j++) Sp->covar_inv[i][j] = Sp->covar[i][j];
  double det_mantissa;
  int det_exponent;
  // A singular covariance is not reported here: its log_const comes out not finite.
  lu_reciprocal(Sp->covar_inv, nbands, &det_mantissa, &det_exponent, inversion.indx, inversion.y,
                inversion.col);
  Sp->log_const = ((-nbands) * 0.5) * gmmsig_log(kTwoPi) - 0.5 * gmmsig_log(det_mantissa) -
                  (0.5 * det_exponent) * gmmsig_log(10.0);
}

// The texts of an estimation go to the context's sink, formatted as they would be printed.
void tell(gmmsig_estimator &E, TextKind kind, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void tell(gmmsig_estimator &E, TextKind kind, const char *format, ...) {
  if (E.sink == nullptr) return;
  // Long enough for every text of the estimation (a %f of the largest double has 316 bytes).
  char text[1024];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  E.sink(E.sink_user, kind, text);
}

void report_model(gmmsig_estimator &E, const ClassSig *C, double rissanen) {
  if (E.verbose_level > 1)
    tell(E, TextKind::kProgress, "Subclasses = %d; Rissanen = %f; \n", C->nsubclasses, rissanen);
  if (E.event_fn != nullptr) {
    const gmmsig_estimation_event event = {GMMSIG_EVENT_REFINED, C->nsubclasses, rissanen, -1, -1};
    E.event_fn(E.event_user, &event);
  }
}

void report_merge(gmmsig_estimator &E, const ClassSig *C, int min_i, int min_j) {
  if (E.verbose_level > 1)
    tell(E, TextKind::kProgress, "Combining Subclasses (%d,%d)\n", min_i, min_j);
  if (E.event_fn != nullptr) {
    const gmmsig_estimation_event event = {GMMSIG_EVENT_MERGED, C->nsubclasses, 0.0, min_i, min_j};
    E.event_fn(E.event_user, &event);
  }
}

// Merges the closest pair like reduce_order, but leaves the last record allocated past
// C->nsubclasses (the driver releases it with the others at the end).
void merge_closest(gmmsig_estimator &E, ClassSig *C, int nbands, int *min_i, int *min_j) {
  const int ns = C->nsubclasses;
  if (ns <= 1) return;
  // Every candidate's distance first (in parallel when that pays), then the search in pair order:
  // strictly smaller replaces, so ties keep the earliest pair, and a not-a-number never wins nor,
  // once chosen as the first pair, is ever replaced.
  const int npairs = ns * (ns - 1) / 2;
  double *d = E.distances.reserve(static_cast<std::size_t>(npairs));
  ThreadPool &pool = pool_of(E);
  const int workers = threads_for(E, pool, static_cast<double>(npairs) * nbands * nbands * nbands);
  for (int w = 0; w < workers; w++) {
    E.workers[w]->candidate.reserve(nbands);
    E.workers[w]->inversion.reserve(nbands);
  }
  auto distances = [&](int w) {
    WorkerScratch &scratch = *E.workers[w];
    std::size_t begin, end;
    share_of(static_cast<std::size_t>(npairs), workers, w, &begin, &end);
    int p = 0;
    for (int i = 0; i < ns - 1; i++)
      for (int j = i + 1; j < ns; j++, p++) {
        if (p < static_cast<int>(begin) || p >= static_cast<int>(end)) continue;
        SubSig *m = &scratch.candidate.sub;
        add_SubSigs(&C->subsigs[i], &C->subsigs[j], m, nbands);
        constants_of(m, nbands, scratch.inversion);
        const SubSig *a = &C->subsigs[i], *b = &C->subsigs[j];
        d[p] = (a->N * a->log_const + b->N * b->log_const) - m->N * m->log_const;
      }
  };
  if (workers > 1)
    pool.run([&](int w) {
      if (w < workers) distances(w);
    });
  else
    distances(0);

  int best_i = 0, best_j = 1;
  double best = 0;
  int p = 0;
  for (int i = 0; i < ns - 1; i++)
    for (int j = i + 1; j < ns; j++, p++)
      if ((i == 0 && j == 1) || d[p] < best) {
        best = d[p];
        best_i = i;
        best_j = j;
      }
  *min_i = best_i;
  *min_j = best_j;

  SubSig *merged = E.workers[0]->candidate.reserve(nbands);
  add_SubSigs(&C->subsigs[best_i], &C->subsigs[best_j], merged, nbands);
  copy_SubSig(merged, &C->subsigs[best_i], nbands);
  // Only values move; every record keeps its own arrays.
  for (int k = best_j; k < ns - 1; k++) copy_SubSig(&C->subsigs[k + 1], &C->subsigs[k], nbands);
  C->nsubclasses = ns - 1;

  compute_constants(E, C, nbands);
  normalize_pi(C);
}

}  // namespace

void compute_constants(gmmsig_estimator &E, ClassSig *C, int nbands) {
  const int ns = C->nsubclasses;
  ThreadPool &pool = pool_of(E);
  const int workers =
      ns > 1 ? threads_for(E, pool, static_cast<double>(ns) * nbands * nbands * nbands) : 1;
  // Created on the first call even for a class without subclasses.
  for (int w = 0; w < workers; w++) E.workers[w]->inversion.reserve(nbands);
  if (workers == 1) {
    for (int k = 0; k < ns; k++) constants_of(&C->subsigs[k], nbands, E.workers[0]->inversion);
    return;
  }
  // Each subclass on its own: the split changes no value.
  pool.run([&](int w) {
    if (w >= workers) return;
    std::size_t begin, end;
    share_of(static_cast<std::size_t>(ns), workers, w, &begin, &end);
    for (std::size_t k = begin; k < end; k++)
      constants_of(&C->subsigs[k], nbands, E.workers[w]->inversion);
  });
}

void normalize_pi(ClassSig *C) {
  double sum = 0;
  for (int k = 0; k < C->nsubclasses; k++) sum = sum + C->subsigs[k].pi;
  // Not "sum != 0": a negative or not-a-number sum must not become a divisor.
  if (sum > 0) {
    for (int k = 0; k < C->nsubclasses; k++) C->subsigs[k].pi = C->subsigs[k].pi / sum;
  } else {
    for (int k = 0; k < C->nsubclasses; k++) C->subsigs[k].pi = 0;
  }
}

namespace {

// The class's own samples: its data's samples, weights and memberships.
class OwnSamples : public ClassSamples {
 public:
  // prepared: the counts and mean sums may be those that the last expectation step on the
  // context prepared for this class (see em_kernels.h).
  OwnSamples(ClassSig *C, bool prepared) : C_(C), prepared_(prepared) {}
  long long count() const override { return C_->data.nsamples; }
  double weight_sum() const override { return C_->data.weight_sum; }

  void seed_sums(gmmsig_estimator &E, int nbands, double *sums) override {
    seed_sums_of(E, C_, nbands, sums);
  }

  void rows(const long long *positions, int count, int nbands, double *out) override {
    for (int r = 0; r < count; r++)
      for (int i = 0; i < nbands; i++)
        out[static_cast<std::size_t>(r) * static_cast<std::size_t>(nbands) + i] =
            C_->data.samples[positions[r]][i];
  }

  double expectation(gmmsig_estimator &E, ClassSig *C, int nbands) override {
    // Each expectation step prepares the counts and mean sums of the maximisation step after it.
    return regroup(E, C, nbands, true);
  }

  void count_mean_sums(gmmsig_estimator &E, ClassSig *C, int nbands, double *counts,
                       double *mean_sums) override {
    em_kernels::count_mean_sums(E, C, nbands, prepared_, counts, mean_sums);
  }

  void covariance_sums(gmmsig_estimator &E, ClassSig *C, int nbands, CovarianceSums kind,
                       const double *counts, const double *mean_sums, double *sums) override {
    covariance_sums_about_new_means(E, C, nbands, kind, counts, mean_sums, sums);
  }

 private:
  ClassSig *C_;
  bool prepared_;
};

// Seeding from the samples' sums (see seed).
void seed_from(gmmsig_estimator &E, ClassSig *C, ClassSamples &samples, int nbands,
               double cov_floor, const CovarianceModel &model) {
  const long long n = samples.count();
  const int K = C->nsubclasses;
  const double weight_sum = samples.weight_sum();
  const std::size_t nb = nbands > 0 ? static_cast<std::size_t>(nbands) : 0;

  double *mean = E.seed_mean.reserve(nb);
  double *R = E.seed_covariance.reserve(nb * nb);  // R[i * nbands + j]
  double *sums = E.seed_sums.reserve(nb + nb * nb);
  samples.seed_sums(E, nbands, sums);

  for (int i = 0; i < nbands; i++) mean[i] = sums[i] / weight_sum;
  // Raw weighted second moment minus the product of the means.
  for (int i = 0; i < nbands; i++)
    for (int j = 0; j < nbands; j++) {
      const double r = sums[nb + static_cast<std::size_t>(i) * nb + j] / weight_sum;
      R[i * nb + j] = r - mean[i] * mean[j];
    }
  if (model.project_seed != nullptr) model.project_seed(R, nbands);

  // Seed positions depend on the sample order alone; the product is truncated without correction.
  const double period = K > 1 ? static_cast<double>(n - 1) / (K - 1) : 0;
  std::vector<long long> positions(static_cast<std::size_t>(K > 0 ? K : 0));
  for (int k = 0; k < K; k++)
    positions[static_cast<std::size_t>(k)] = static_cast<long long>(k * period);
  double *seed_rows = E.seed_rows.reserve(static_cast<std::size_t>(K > 0 ? K : 0) * nb);
  samples.rows(positions.data(), K, nbands, seed_rows);
  for (int k = 0; k < K; k++) {
    SubSig *Sp = &C->subsigs[k];
    for (int i = 0; i < nbands; i++) Sp->means[i] = seed_rows[static_cast<std::size_t>(k) * nb + i];
    for (int i = 0; i < nbands; i++)
      for (int j = 0; j < nbands; j++) Sp->covar[i][j] = R[i * nb + j];
    for (int i = 0; i < nbands; i++) Sp->covar[i][i] = Sp->covar[i][i] + cov_floor;
    Sp->pi = 1.0 / K;
  }

  compute_constants(E, C, nbands);
  normalize_pi(C);
}

// The maximisation step (see reestimate): two rounds over the samples, the counts and mean sums,
// then the covariance sums about the new means.
void reestimate_from(gmmsig_estimator &E, ClassSig *C, ClassSamples &samples, int nbands,
                     double cov_floor, const CovarianceModel &model) {
  const std::size_t ns = static_cast<std::size_t>(C->nsubclasses);
  const std::size_t n = nbands > 0 ? static_cast<std::size_t>(nbands) : 0;
  double *counts = E.step_counts.reserve(ns);
  double *mean_sums = E.step_mean_sums.reserve(ns * n);
  double *covariance_sums =
      E.step_covariance_sums.reserve(ns * covariance_sums_per_subclass(model.sums, nbands));
  samples.count_mean_sums(E, C, nbands, counts, mean_sums);
  samples.covariance_sums(E, C, nbands, model.sums, counts, mean_sums, covariance_sums);
  step_means(C, nbands, counts, mean_sums);
  step_covariances(C, nbands, model, counts, covariance_sums, cov_floor);
  finish_step(E, C, nbands);
}

// The refinement (see refine_clusters).
double refine_from(gmmsig_estimator &E, ClassSig *C, ClassSamples &samples, int nbands,
                   double cov_floor, const CovarianceModel &model) {
  const int K = static_cast<int>(model.parameters(nbands));
  const long long n = nbands * samples.count();
  const double epsilon = K * gmmsig_log(static_cast<double>(n)) * 0.01;

  double L = samples.expectation(E, C, nbands);
  double L_old;
  // Strict: a gain equal to epsilon, or one that is not a number, ends the loop.
  do {
    // A thread count set since the last pass takes effect here.
    refresh_pool(E);
    check_stop(E);
    E.passes++;
    L_old = L;
    reestimate_from(E, C, samples, nbands, cov_floor, model);
    L = samples.expectation(E, C, nbands);
  } while (L - L_old > epsilon);

  if (C->nsubclasses <= 0) return 0;
  return (K * C->nsubclasses - 1) * 0.5 * gmmsig_log(static_cast<double>(n)) - L;
}

}  // namespace

void seed(gmmsig_estimator &E, ClassSig *C, int nbands, double cov_floor,
          const CovarianceModel &model) {
  OwnSamples samples(C, false);
  seed_from(E, C, samples, nbands, cov_floor, model);
}

void seed_sums_of(gmmsig_estimator &E, const ClassSig *C, int nbands, double *sums) {
  const int n = C->data.nsamples;
  double **x = C->data.samples;
  const double *w = C->data.weights;
  const std::size_t nb = nbands > 0 ? static_cast<std::size_t>(nbands) : 0;
  // The n band sums, then the n * n second moments, each entry on its own. They are
  // independent, so the threads share them out, and each thread walks the samples once for up
  // to four of its sums.
  const std::size_t nsums = nb + nb * nb;
  auto add_sums = [&](std::size_t first, std::size_t last) {
    std::size_t q0 = first;
    while (q0 < last) {
      // Up to four sums of one kind: band sums, or second moments.
      std::size_t q1 = last - q0 < 4 ? last : q0 + 4;
      if (q0 < nb && q1 > nb) q1 = nb;
      const int count = static_cast<int>(q1 - q0);
      double r[4] = {0, 0, 0, 0};
      if (q0 < nb) {
        const int i0 = static_cast<int>(q0);
        for (int s = 0; s < n; s++)
          for (int c = 0; c < count; c++) r[c] = x[s][i0 + c] * w[s] + r[c];
      } else {
        int a[4], b[4];
        for (int c = 0; c < count; c++) {
          a[c] = static_cast<int>((q0 + static_cast<std::size_t>(c) - nb) / nb);
          b[c] = static_cast<int>((q0 + static_cast<std::size_t>(c) - nb) % nb);
        }
        for (int s = 0; s < n; s++) {
          const double *xs = x[s];
          for (int c = 0; c < count; c++) r[c] = (xs[a[c]] * xs[b[c]]) * w[s] + r[c];
        }
      }
      for (int c = 0; c < count; c++) sums[q0 + static_cast<std::size_t>(c)] = r[c];
      q0 = q1;
    }
  };
  ThreadPool &pool = pool_of(E);
  const int workers = threads_for(E, pool, static_cast<double>(n) * static_cast<double>(nsums));
  if (workers > 1)
    pool.run([&](int worker) {
      if (worker >= workers) return;
      std::size_t first, last;
      share_of(nsums, workers, worker, &first, &last);
      add_sums(first, last);
    });
  else
    add_sums(0, nsums);
}

void covariance_sums_about_new_means(gmmsig_estimator &E, const ClassSig *C, int nbands,
                                     CovarianceSums kind, const double *counts,
                                     const double *mean_sums, double *sums) {
  // C's samples and memberships with records of their own for the new means.
  const std::size_t ns = static_cast<std::size_t>(C->nsubclasses);
  const std::size_t n = nbands > 0 ? static_cast<std::size_t>(nbands) : 0;
  double *means = E.new_means.reserve(ns * n);
  E.new_mean_records.resize(ns);
  for (std::size_t k = 0; k < ns; k++) {
    E.new_mean_records[k] = SubSig{};
    E.new_mean_records[k].means = means + k * n;
    for (std::size_t i = 0; i < n; i++)
      means[k * n + i] = new_mean(mean_sums[k * n + i], counts[k], C->subsigs[k].means[i]);
  }
  ClassSig view = *C;
  view.subsigs = E.new_mean_records.data();
  em_kernels::covariance_sums(E, &view, nbands, kind, counts, sums);
}

// Both EM steps run in the kernels of em_kernels.h, which keep every sum of the plain loops (see
// tests/em_kernels_test.cpp for the transcriptions they are checked against) and only run
// independent sums side by side or on other threads.
double regroup(gmmsig_estimator &E, ClassSig *C, int nbands, bool prepare) {
  return em_kernels::expectation_step(E, C, nbands, prepare);
}

void step_means(ClassSig *C, int nbands, const double *counts, const double *mean_sums) {
  const int ns = C->nsubclasses;
  for (int k = 0; k < ns; k++) {
    C->subsigs[k].N = counts[k];
    C->subsigs[k].pi = counts[k];
  }
  // An empty subclass (N exactly 0) keeps its means and covariance, since dividing by its count
  // would only turn them into not-a-numbers; with pi 0 it receives no membership until it is
  // merged away.
  const std::size_t n = nbands > 0 ? static_cast<std::size_t>(nbands) : 0;
  for (int k = 0; k < ns; k++) {
    if (counts[k] == 0) continue;
    for (std::size_t i = 0; i < n; i++)
      C->subsigs[k].means[i] = new_mean(mean_sums[n * static_cast<std::size_t>(k) + i], counts[k],
                                        C->subsigs[k].means[i]);
  }
}

void step_covariances(ClassSig *C, int nbands, const CovarianceModel &model, const double *counts,
                      const double *covariance_sums, double cov_floor) {
  const std::size_t m = covariance_sums_per_subclass(model.sums, nbands);
  for (int k = 0; k < C->nsubclasses; k++) {
    if (counts[k] == 0) continue;
    double **covar = C->subsigs[k].covar;
    const double N = counts[k];
    const double *sums = covariance_sums + m * static_cast<std::size_t>(k);
    if (model.sums == CovarianceSums::kDiagonal) {
      for (int i = 0; i < nbands; i++)
        for (int j = 0; j < nbands; j++) covar[i][j] = i == j ? sums[i] / N + cov_floor : 0.0;
      continue;
    }
    for (int i = 0; i < nbands; i++) {
      for (int j = i; j < nbands; j++) {
        covar[i][j] = sums[covariance_sum_index(model.sums, nbands, i, j)] / N;
        covar[j][i] = covar[i][j];
      }
      // After the division and unscaled.
      covar[i][i] = covar[i][i] + cov_floor;
    }
  }
  if (model.project_step != nullptr) model.project_step(C, nbands);
}

void reestimate(gmmsig_estimator &E, ClassSig *C, int nbands, double cov_floor,
                const CovarianceModel &model, bool prepared) {
  OwnSamples samples(C, prepared);
  reestimate_from(E, C, samples, nbands, cov_floor, model);
}

void finish_step(gmmsig_estimator &E, ClassSig *C, int nbands) {
  normalize_pi(C);
  compute_constants(E, C, nbands);
  normalize_pi(C);
}

double refine_clusters(gmmsig_estimator &E, ClassSig *C, int nbands, double cov_floor,
                       const CovarianceModel &model) {
  OwnSamples samples(C, true);
  return refine_from(E, C, samples, nbands, cov_floor, model);
}

void add_SubSigs(const SubSig *a, const SubSig *b, SubSig *m, int nbands) {
  // Two empty subclasses merge with equal weights instead of 0 / 0.
  const double total = a->N + b->N;
  const double wa = total == 0 ? 0.5 : a->N / total;
  const double wb = 1 - wa;

  for (int i = 0; i < nbands; i++) m->means[i] = wa * a->means[i] + wb * b->means[i];
  for (int i = 0; i < nbands; i++)
    for (int j = i; j < nbands; j++) {
      m->covar[i][j] =
          wa * ((m->means[i] - a->means[i]) * (m->means[j] - a->means[j]) + a->covar[i][j]) +
          wb * ((m->means[i] - b->means[i]) * (m->means[j] - b->means[j]) + b->covar[i][j]);
      m->covar[j][i] = m->covar[i][j];
    }
  m->pi = a->pi + b->pi;
  m->N = a->N + b->N;
}

void reduce_order(gmmsig_estimator &E, ClassSig *C, int nbands, int *min_i, int *min_j) {
  if (C->nsubclasses <= 1) return;
  merge_closest(E, C, nbands, min_i, min_j);
  // The record left past the count is released here.
  C->nsubclasses++;
  I_DeallocSubSig(C);
}

void copy_SubSig(const SubSig *src, SubSig *dst, int nbands) {
  dst->N = src->N;
  dst->pi = src->pi;
  dst->log_const = src->log_const;
  dst->used = src->used;
  for (int i = 0; i < nbands; i++) dst->means[i] = src->means[i];
  for (int i = 0; i < nbands; i++)
    for (int j = 0; j < nbands; j++) {
      dst->covar[i][j] = src->covar[i][j];
      dst->covar_inv[i][j] = src->covar_inv[i][j];
    }
}

namespace {

// Why a call cannot run, or null when it can. Each of these would otherwise loop forever (no data
// values), index out of range, or divide by a weight sum that is not positive.
const char *rejection(const SigSet *S, int class_index, const ClassSamples *samples,
                      int desired_nsubclasses, const CovarianceModel *model) {
  if (S == nullptr) return "no signature set";
  if (model == nullptr) return "unknown covariance model";
  if (class_index < 0 || class_index >= S->nclasses) return "invalid class index";
  if (S->nbands <= 0) return "the signature set has no bands";
  if (samples == nullptr) return "the class has no samples";
  if (desired_nsubclasses < 0) return "negative number of subclasses requested";
  const double weight_sum = samples->weight_sum();
  if (!(weight_sum > 0) || !std::isfinite(weight_sum))
    return "weight_sum is not a positive finite number";
  return nullptr;
}

// The best model so far becomes a copy of C's subclasses.
void keep_best(BestModel &best, const ClassSig *C, int nbands) {
  best.count = C->nsubclasses;
  for (int k = 0; k < C->nsubclasses; k++) copy_SubSig(&C->subsigs[k], &best.subsigs[k], nbands);
}

}  // namespace

int estimate(gmmsig_estimator &E, SigSet *S, int class_index, int desired_nsubclasses,
             const CovarianceModel *model, double cov_floor, int *max_nsubclasses) {
  ClassSig *C = S != nullptr && class_index >= 0 && class_index < S->nclasses
                    ? &S->classes[class_index]
                    : nullptr;
  const bool has_samples = C != nullptr && C->data.nsamples > 0 && C->data.samples != nullptr;
  OwnSamples own(C, true);
  ClassSamples *samples = has_samples ? &own : nullptr;
  if (samples == nullptr) {
    // Refused; the text names the first reason in the order of rejection().
    tell(E, TextKind::kWarning, "subcluster: %s (class index %d); nothing estimated\n",
         rejection(S, class_index, nullptr, desired_nsubclasses, model), class_index);
    return GMMSIG_REJECTED;
  }
  return estimate_from(E, S, class_index, *samples, desired_nsubclasses, model, cov_floor,
                       max_nsubclasses);
}

int estimate_from(gmmsig_estimator &E, SigSet *S, int class_index, ClassSamples &samples,
                  int desired_nsubclasses, const CovarianceModel *model, double cov_floor,
                  int *max_nsubclasses) {
  if (const char *why = rejection(S, class_index, &samples, desired_nsubclasses, model)) {
    tell(E, TextKind::kWarning, "subcluster: %s (class index %d); nothing estimated\n", why,
         class_index);
    return GMMSIG_REJECTED;
  }

  ClassSig *C = &S->classes[class_index];
  const int nbands = S->nbands;
  const int entry_count = C->nsubclasses;
  int result = 0;

  // Records that leave the model (the surplus below and every merge's last one) stay allocated
  // past C->nsubclasses until the end, so that a failure can give the class back its entry count.
  try {
    const int B = gmmsig_data_bound(nbands, samples.count(), model->id);
    if (max_nsubclasses != nullptr) *max_nsubclasses = B;

    if (C->nsubclasses > B / 2) {
      C->nsubclasses = B / 2 > 0 ? B / 2 : 0;
      tell(E, TextKind::kWarning, "Too many subclasses for class index %d\n", class_index);
      tell(E, TextKind::kWarning, "         number of subclasses set to %d\n\n", C->nsubclasses);
      result = GMMSIG_COUNT_LOWERED;
    }

    refresh_pool(E);
    E.best.reserve(C->nsubclasses, nbands);
    seed_from(E, C, samples, nbands, cov_floor, *model);
    double rissanen = refine_from(E, C, samples, nbands, cov_floor, *model);
    report_model(E, C, rissanen);
    keep_best(E.best, C, nbands);

    int min_i = 0, min_j = 0;
    if (desired_nsubclasses == 0) {
      while (C->nsubclasses > 1) {
        check_stop(E);
        merge_closest(E, C, nbands, &min_i, &min_j);
        report_merge(E, C, min_i, min_j);
        const double r = refine_from(E, C, samples, nbands, cov_floor, *model);
        report_model(E, C, r);
        // Strict, and false for any not-a-number: on equal values the model with more subclasses
        // stays, and a not-a-number is never taken nor ever replaced.
        if (rissanen > r) {
          rissanen = r;
          keep_best(E.best, C, nbands);
        }
      }
    } else {
      while (C->nsubclasses > desired_nsubclasses && C->nsubclasses > 0) {
        check_stop(E);
        merge_closest(E, C, nbands, &min_i, &min_j);
        report_merge(E, C, min_i, min_j);
        const double r = refine_from(E, C, samples, nbands, cov_floor, *model);
        report_model(E, C, r);
        keep_best(E.best, C, nbands);
      }
    }
  } catch (...) {
    C->nsubclasses = entry_count;
    E.best.release();
    throw;
  }

  // Hand-over: the class's own records (all it had on entry) are released and it takes the best
  // model's array; records of that array past the kept count are released.
  BestModel &best = E.best;
  release_records(C->subsigs, entry_count);
  for (int k = best.count; k < best.capacity; k++) {
    G_free_matrix(best.subsigs[k].covar);
    G_free_matrix(best.subsigs[k].covar_inv);
    G_free_vector(best.subsigs[k].means);
  }
  C->subsigs = best.count > 0 ? best.subsigs : nullptr;
  C->nsubclasses = best.count;
  if (best.count == 0) G_dealloc(best.subsigs);
  best.subsigs = nullptr;
  best.capacity = 0;
  best.count = 0;
  return result;
}

}  // namespace subcluster_detail
}  // namespace gmmsig
