// The samples of the class under estimation as the estimation's steps see them: the class's own
// data (ClassData), or samples the caller holds elsewhere and hands over as sums of passes
// (em_statistics.h). Private to the estimation module and its tests (not installed).
#ifndef GMMSIG_ESTIMATE_CLASS_SAMPLES_H
#define GMMSIG_ESTIMATE_CLASS_SAMPLES_H

#include "estimate/covariance_models.h"
#include "estimate/estimator.h"
#include "sigset/sigset.h"

namespace gmmsig {
namespace subcluster_detail {

class ClassSamples {
 public:
  virtual ~ClassSamples() = default;
  // How many samples there are (at least 1 for an estimation) and the sum of their weights.
  virtual long long count() const = 0;
  virtual double weight_sum() const = 0;
  // The seeding's raw sums over all samples: sums[i] = sum of x_i * w (nbands of them), then
  // sums[nbands + i * nbands + j] = sum of (x_i * x_j) * w (every entry of both triangles), each
  // from 0 in sample order.
  virtual void seed_sums(gmmsig_estimator &E, int nbands, double *sums) = 0;
  // The samples at positions[0 .. count) (increasing) into rows (count x nbands).
  virtual void rows(const long long *positions, int count, int nbands, double *rows) = 0;
  // The expectation step for C's parameters: returns the total log-likelihood.
  virtual double expectation(gmmsig_estimator &E, ClassSig *C, int nbands) = 0;
  // The counts and mean sums (nbands a subclass) of the memberships of the last expectation.
  virtual void count_mean_sums(gmmsig_estimator &E, ClassSig *C, int nbands, double *counts,
                               double *mean_sums) = 0;
  // The covariance sums of the model's kind about the new means (see new_mean), with the
  // memberships of the last expectation; C still holds the parameters that it used.
  virtual void covariance_sums(gmmsig_estimator &E, ClassSig *C, int nbands, CovarianceSums kind,
                               const double *counts, const double *mean_sums, double *sums) = 0;
};

// The seeding's raw sums (see ClassSamples::seed_sums) over C's own samples and weights, the sums
// shared out among E's threads.
void seed_sums_of(gmmsig_estimator &E, const ClassSig *C, int nbands, double *sums);

// A subclass's new mean of one band: its mean sum divided by its count, or its old mean when the
// count is exactly 0 (the quotient would be 0 / 0).
inline double new_mean(double mean_sum, double count, double old) {
  return count == 0 ? old : mean_sum / count;
}

// The covariance sums of C's samples (its data's samples, weights and memberships) about the new
// means of counts and mean_sums; C's own means are not changed.
void covariance_sums_about_new_means(gmmsig_estimator &E, const ClassSig *C, int nbands,
                                     CovarianceSums kind, const double *counts,
                                     const double *mean_sums, double *sums);

// The estimation of gmmsig_estimate_class on E with the samples of `samples` (C's own data is not
// read), its texts to E's sink; a null model is refused. Exhaustion throws (OutOfMemory in an
// exhaustion scope, std::bad_alloc from the context's containers), as does whatever `samples`
// throws, after giving the class back its entry count of records.
int estimate_from(gmmsig_estimator &E, SigSet *S, int class_index, ClassSamples &samples,
                  int desired_nsubclasses, const CovarianceModel *model, double cov_floor,
                  int *max_nsubclasses);

}  // namespace subcluster_detail
}  // namespace gmmsig

#endif  // GMMSIG_ESTIMATE_CLASS_SAMPLES_H
