// Mixture estimation of one class: subclass constants and weights, seeding, EM refinement,
// pairwise merging and the driver with its order selection. Every sum runs from 0 in index order
// (samples in sample order) and every product is grouped as written below: results are compared bit
// for bit with other builds, so no expression may be regrouped, reordered or fused.
#include "estimate/subcluster.h"

#include <cmath>   // std::log, std::exp, std::isfinite
#include <cstdio>  // progress lines and messages

#include "estimate/em_kernels.h"
#include "estimate/estimator.h"
#include "estimate/subcluster_detail.h"
#include "linalg/lu_reciprocal.h"
#include "storage/alloc_util.h"

extern "C" {
int clusterMessageVerboseLevel = 0;
}

namespace {

// State kept across calls, all of it here. Each workspace remembers the band count it was built
// for and is rebuilt larger when a call brings more bands, so it can never be overrun.

// Inversion workspace of compute_constants.
struct InversionWorkspace {
  int nbands = -1;  // -1: not created yet
  int *indx = nullptr;
  double **y = nullptr;
  double *col = nullptr;
} inversion;

// One scratch class with one subclass. reduce_order and distance each own one: distance
// overwrites its own for every candidate pair, while reduce_order needs the chosen merge once the
// search is over.
struct ScratchClass {
  int nbands = -1;  // -1: not created yet
  SigSet set{};     // private set holding the one class
  ClassSig *sig = nullptr;
};
ScratchClass merge_scratch;     // reduce_order
ScratchClass distance_scratch;  // distance

// The best model kept so far in a call; after the hand-over its class record is released (the
// subclass array it referred to then belongs to the estimated class).
SigSet Smin{};

// 2 pi as the ten-digit constant of the log normalising constant; ln(6.283185308) is slightly
// larger than ln(2 pi).
constexpr double kTwoPi = 6.283185308;

void ensure_inversion_workspace(int nbands) {
  if (nbands <= inversion.nbands) return;
  G_free_ivector(inversion.indx);
  G_free_matrix(inversion.y);
  G_free_vector(inversion.col);
  inversion.indx = G_alloc_ivector(nbands);
  inversion.y = G_alloc_matrix(nbands, nbands);
  inversion.col = G_alloc_vector(nbands);
  inversion.nbands = nbands;
}

SubSig *scratch_subsig(ScratchClass *scratch, int nbands) {
  if (nbands > scratch->nbands) {
    // Only the scratch's own records are released; the set never shares a title.
    I_DeallocSigSet(&scratch->set);
    I_InitSigSet(&scratch->set);
    I_SigSetNBands(&scratch->set, nbands);
    scratch->sig = I_NewClassSig(&scratch->set);
    I_NewSubSig(&scratch->set, scratch->sig);
    scratch->nbands = nbands;
  }
  return &scratch->sig->subsigs[0];
}

// Free parameters of one subclass: mean, weight and the covariance (its upper triangle when full,
// its diagonal otherwise). The full count is formed in floating point and truncated.
int parameters_per_subclass(int nbands, int full_covariance) {
  if (full_covariance) return static_cast<int>((nbands + 1) + (nbands + 1) * 0.5 * nbands);
  return 2 * nbands + 1;
}

}  // namespace

namespace subcluster_detail {

void compute_constants(ClassSig *C, int nbands) {
  ensure_inversion_workspace(nbands);
  for (int k = 0; k < C->nsubclasses; k++) {
    SubSig *Sp = &C->subsigs[k];
    for (int i = 0; i < nbands; i++)
      for (int j = 0; j < nbands; j++) Sp->covar_inv[i][j] = Sp->covar[i][j];
    double det_mantissa;
    int det_exponent;
    // A singular covariance is not reported here: its log_const comes out not finite.
    lu_reciprocal(Sp->covar_inv, nbands, &det_mantissa, &det_exponent, inversion.indx,
                  inversion.y, inversion.col);
    Sp->log_const = ((-nbands) * 0.5) * std::log(kTwoPi) - 0.5 * std::log(det_mantissa) -
                    (0.5 * det_exponent) * std::log(10.0);
  }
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

double loglike(const double *x, const SubSig *Sp, int nbands) {
  double q = 0;
  for (int i = 0; i < nbands; i++)
    for (int j = 0; j < nbands; j++)
      q = q + (x[i] - Sp->means[i]) * (x[j] - Sp->means[j]) * Sp->covar_inv[i][j];
  return q * (-0.5) + Sp->log_const;
}

void DiagonalizeMatrix(double **R, int nbands) {
  for (int i = 0; i < nbands; i++)
    for (int j = 0; j < nbands; j++)
      if (i != j) R[i][j] = 0.0;
}

void seed(ClassSig *C, int nbands, double cov_floor, int full_covariance) {
  const int n = C->data.nsamples;
  const int K = C->nsubclasses;
  double **x = C->data.samples;
  const double *w = C->data.weights;
  const double weight_sum = C->data.weight_sum;

  double *mean = G_alloc_vector(nbands);
  double **R = G_alloc_matrix(nbands, nbands);

  for (int i = 0; i < nbands; i++) {
    mean[i] = 0;
    for (int s = 0; s < n; s++) mean[i] = x[s][i] * w[s] + mean[i];
    mean[i] = mean[i] / weight_sum;
  }
  // Raw weighted second moment minus the product of the means; both triangles are accumulated,
  // each entry on its own.
  for (int i = 0; i < nbands; i++)
    for (int j = 0; j < nbands; j++) {
      R[i][j] = 0;
      for (int s = 0; s < n; s++) R[i][j] = (x[s][i] * x[s][j]) * w[s] + R[i][j];
      R[i][j] = R[i][j] / weight_sum;
      R[i][j] = R[i][j] - mean[i] * mean[j];
    }
  if (!full_covariance) DiagonalizeMatrix(R, nbands);

  // Seed positions depend on the sample order alone; the product is truncated without correction.
  const double period = K > 1 ? static_cast<double>(n - 1) / (K - 1) : 0;
  for (int k = 0; k < K; k++) {
    SubSig *Sp = &C->subsigs[k];
    const int s = static_cast<int>(k * period);
    for (int i = 0; i < nbands; i++) Sp->means[i] = x[s][i];
    for (int i = 0; i < nbands; i++)
      for (int j = 0; j < nbands; j++) Sp->covar[i][j] = R[i][j];
    for (int i = 0; i < nbands; i++) Sp->covar[i][i] = Sp->covar[i][i] + cov_floor;
    Sp->pi = 1.0 / K;
  }

  G_free_vector(mean);
  G_free_matrix(R);

  compute_constants(C, nbands);
  normalize_pi(C);
}

// Both EM steps run in the kernels of em_kernels.h, which keep every sum of the plain loops (see
// tests/kernels_test.cpp for the transcriptions they are checked against) and only run independent
// sums side by side.
double regroup(ClassSig *C, int nbands) { return em_kernels::regroup(C, nbands); }

void reestimate(ClassSig *C, int nbands, double cov_floor, int full_covariance) {
  // Counts before any mean; an empty subclass (N exactly 0) keeps its means and covariance, since
  // dividing by its count would only turn them into not-a-numbers; with pi 0 it receives no
  // membership until it is merged away.
  em_kernels::reestimate_sums(C, nbands, cov_floor, full_covariance);
  normalize_pi(C);
  compute_constants(C, nbands);
  normalize_pi(C);
}

double refine_clusters(ClassSig *C, int nbands, double cov_floor, int full_covariance) {
  const int K = parameters_per_subclass(nbands, full_covariance);
  const int n = nbands * C->data.nsamples;
  const double epsilon = K * std::log(static_cast<double>(n)) * 0.01;

  double L = regroup(C, nbands);
  double L_old;
  // Strict: a gain equal to epsilon, or one that is not a number, ends the loop.
  do {
    L_old = L;
    reestimate(C, nbands, cov_floor, full_covariance);
    L = regroup(C, nbands);
  } while (L - L_old > epsilon);

  if (C->nsubclasses <= 0) return 0;
  return (K * C->nsubclasses - 1) * 0.5 * std::log(static_cast<double>(n)) - L;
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

double distance(const SubSig *a, const SubSig *b, int nbands) {
  SubSig *m = scratch_subsig(&distance_scratch, nbands);
  add_SubSigs(a, b, m, nbands);
  compute_constants(distance_scratch.sig, nbands);
  return (a->N * a->log_const + b->N * b->log_const) - m->N * m->log_const;
}

void reduce_order(ClassSig *C, int nbands, int *min_i, int *min_j) {
  SubSig *merged = scratch_subsig(&merge_scratch, nbands);
  if (C->nsubclasses <= 1) return;

  // Strictly smaller replaces: ties keep the earliest pair, and a not-a-number never wins nor,
  // once chosen as the first pair, is ever replaced.
  int best_i = 0, best_j = 1;
  double best = 0;
  for (int i = 0; i < C->nsubclasses - 1; i++)
    for (int j = i + 1; j < C->nsubclasses; j++) {
      const double d = distance(&C->subsigs[i], &C->subsigs[j], nbands);
      if ((i == 0 && j == 1) || d < best) {
        best = d;
        best_i = i;
        best_j = j;
      }
    }
  *min_i = best_i;
  *min_j = best_j;

  add_SubSigs(&C->subsigs[best_i], &C->subsigs[best_j], merged, nbands);
  copy_SubSig(merged, &C->subsigs[best_i], nbands);
  // Only values move; every record keeps its own arrays.
  for (int k = best_j; k < C->nsubclasses - 1; k++)
    copy_SubSig(&C->subsigs[k + 1], &C->subsigs[k], nbands);
  I_DeallocSubSig(C);

  compute_constants(C, nbands);
  normalize_pi(C);
}

void save_ClassSig(const ClassSig *C, SigSet *S, int nbands) {
  I_InitSigSet(S);
  I_SigSetNBands(S, nbands);
  ClassSig *copy = I_NewClassSig(S);
  while (copy->nsubclasses < C->nsubclasses) I_NewSubSig(S, copy);
  copy_ClassSig(C, copy, nbands);
}

void copy_ClassSig(const ClassSig *src, ClassSig *dst, int nbands) {
  dst->classnum = src->classnum;
  dst->classtitle = src->classtitle;  // shared: removal never releases titles
  dst->used = src->used;
  dst->classtype = src->classtype;
  dst->nsubclasses = src->nsubclasses;
  for (int k = 0; k < src->nsubclasses; k++)
    copy_SubSig(&src->subsigs[k], &dst->subsigs[k], nbands);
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

}  // namespace subcluster_detail

namespace {

using namespace subcluster_detail;

// Why a call cannot run, or null when it can. Each of these would otherwise loop forever (no data
// values), index out of range, or divide by a weight sum that is not positive.
const char *rejection(const SigSet *S, int class_index, int desired_nsubclasses) {
  if (S == nullptr) return "no signature set";
  if (class_index < 0 || class_index >= S->nclasses) return "invalid class index";
  if (S->nbands <= 0) return "the signature set has no bands";
  const ClassData &data = S->classes[class_index].data;
  if (data.nsamples <= 0 || data.samples == nullptr) return "the class has no samples";
  if (desired_nsubclasses < 0) return "negative number of subclasses requested";
  if (!(data.weight_sum > 0) || !std::isfinite(data.weight_sum))
    return "weight_sum is not a positive finite number";
  return nullptr;
}

void report_model(const ClassSig *C, double rissanen) {
  if (clusterMessageVerboseLevel > 1)
    std::printf("Subclasses = %d; Rissanen = %f; \n", C->nsubclasses, rissanen);
}

}  // namespace

extern "C" int subcluster(SigSet *S, int class_index, int desired_nsubclasses,
                          int full_covariance, double cov_floor, int *max_nsubclasses) {
  if (const char *why = rejection(S, class_index, desired_nsubclasses)) {
    std::fprintf(stderr, "subcluster: %s (class index %d); nothing estimated\n", why, class_index);
    return SUBCLUSTER_REJECTED;
  }

  ClassSig *C = &S->classes[class_index];
  const int nbands = S->nbands;
  int result = 0;

  const int B = gmmsig_data_bound(nbands, C->data.nsamples, full_covariance);
  if (max_nsubclasses != nullptr) *max_nsubclasses = B;

  if (C->nsubclasses > B / 2) {
    // The surplus records take no further part; release them now rather than losing them.
    while (C->nsubclasses > B / 2) I_DeallocSubSig(C);
    std::fprintf(stderr, "Too many subclasses for class index %d\n", class_index);
    std::fprintf(stderr, "         number of subclasses set to %d\n\n", C->nsubclasses);
    result = -2;
  }

  seed(C, nbands, cov_floor, full_covariance);
  double rissanen = refine_clusters(C, nbands, cov_floor, full_covariance);
  report_model(C, rissanen);
  // The previous call released Smin's records at its hand-over, so resetting loses nothing.
  save_ClassSig(C, &Smin, nbands);

  int min_i = 0, min_j = 0;
  if (desired_nsubclasses == 0) {
    while (C->nsubclasses > 1) {
      reduce_order(C, nbands, &min_i, &min_j);
      if (clusterMessageVerboseLevel > 1)
        std::printf("Combining Subclasses (%d,%d)\n", min_i, min_j);
      const double r = refine_clusters(C, nbands, cov_floor, full_covariance);
      report_model(C, r);
      // Strict, and false for any not-a-number: on equal values the model with more subclasses
      // stays, and a not-a-number is never taken nor ever replaced.
      if (rissanen > r) {
        rissanen = r;
        I_DeallocSigSet(&Smin);
        save_ClassSig(C, &Smin, nbands);
      }
    }
  } else {
    while (C->nsubclasses > desired_nsubclasses && C->nsubclasses > 0) {
      reduce_order(C, nbands, &min_i, &min_j);
      if (clusterMessageVerboseLevel > 1)
        std::printf("Combining Subclasses (%d,%d)\n", min_i, min_j);
      const double r = refine_clusters(C, nbands, cov_floor, full_covariance);
      report_model(C, r);
      I_DeallocSigSet(&Smin);
      save_ClassSig(C, &Smin, nbands);
    }
  }

  // Hand-over: the class takes Smin's subclass array; Smin's own class record is then released
  // without touching that array.
  while (C->nsubclasses > 0) I_DeallocSubSig(C);
  ClassSig *kept = &Smin.classes[0];
  C->subsigs = kept->subsigs;
  C->nsubclasses = kept->nsubclasses;
  kept->subsigs = nullptr;
  kept->nsubclasses = 0;
  I_DeallocSigSet(&Smin);
  return result;
}
