// Private steps of fit_classes that its tests call one by one: the frame in which the estimations
// run and its covariance floor, the seeds' spreading, the single Gaussian of a small class and the
// check of a kept model.
#ifndef GMMSIG_APPLICATION_FITTING_FITTING_DETAIL_H
#define GMMSIG_APPLICATION_FITTING_FITTING_DETAIL_H

#include <cstddef>
#include <string>
#include <vector>

#include "application/fitting/fitting.h"
#include "sigset/sigset.h"

namespace gmmsig {

// The floor of cov_floor auto for data that is not all integers, relative to each band's
// variance: the estimation runs on bands scaled to a standard deviation in [1, 2), where this floor
// bounds every covariance's condition number by about 4 / floor, far inside what the double
// inversion resolves, while lifting a within-class variance by at most a millionth of the band's
// total variance (so fits of well-posed data do not change).
constexpr double kRelativeCovFloor = 1.0 / (1 << 20);

// The floor of cov_floor auto for all-integer data: the variance of rounding to integers.
constexpr double kIntegerCovFloor = 1.0 / 12.0;

// Sample values seen by the estimation: y = (x - offset[b]) * 2^-exponent[b], band by band.
struct BandFrame {
  std::vector<double> offset;
  std::vector<int> exponent;
  double cov_floor = 0.0;  // added to every diagonal, in the frame's units
};

// Chooses the frame for all classes' samples together (see docs/gmmfit.md), every sum in class
// order and sample order, unweighted:
// - offset: the band's mean over every sample, rounded to an integer for all-integer data, else
//   to a multiple of the power of two at or below the band's standard deviation (a band without
//   variance: its value);
// - exponent: 0 for all-integer data and with an explicit floor; otherwise the power of two at or
//   below the band's standard deviation (0 for a band without variance, whose floor is then
//   kRelativeCovFloor in the data's own units);
// - cov_floor: explicit_floor (>= 0) as given, else kIntegerCovFloor or kRelativeCovFloor.
BandFrame choose_frame(const TrainingSet &samples, double explicit_floor);

// Moves every sample into the frame (in place), each value rounded as ldexp rounds it.
void to_frame(const BandFrame &frame, TrainingSet *samples);

// Moves a kept model back to the data's units: means and covariances of every subclass (the
// scaling by powers of two is exact). covar_inv and log_const are left as they are.
void from_frame(const BandFrame &frame, int nbands, ClassSig *cls);

// "" when every subclass of cls can be scored: a weight that is a positive normal number, finite
// means, a symmetric positive-definite covariance with a finite log normalising constant. Else
// why not, naming the first subclass that fails (from 1). With covariances_first, the
// covariance of every subclass with finite means is judged first: an estimation in which one
// covariance became singular leaves the others without weight or means, and it is the cause.
std::string degenerate_model(const ClassSig &cls, int nbands, bool covariances_first = false);

// Where the evenly spaced seeding of an estimation of data's class with nsubclasses starting
// subclasses holds the same vector more than once, and the samples hold enough other vectors,
// moves samples with other vectors (with their weights) into the repeated seeds' positions,
// picked evenly among the first occurrences of the vectors no seed holds, so that every seed is
// distinct. Seeds that are already distinct, or data with fewer distinct vectors than seeds,
// leave the order untouched. Returns whether it changed the order. Deterministic.
bool spread_seeds(ClassData *data, int nbands, int nsubclasses);

// spread_seeds' steps, for samples that are not in one place (chunks on other processes):
// - seed_positions: the evenly spaced seeding's positions among n samples for nsubclasses
//   starting subclasses, sample (int)(k * period) for k < nsubclasses; empty where the order is
//   never changed (fewer than 2 subclasses or samples);
// - repeated_seeds: the seeds (by k) whose vector, byte for byte, an earlier seed holds;
// - spread_candidate: the candidate (by index among the first occurrences, in sample order, of
//   the vectors no seed holds, outside the seeded positions) that the i-th of nrepeated repeated
//   seeds swaps with (with its weight), in order i = 0, 1, ...; used only when ncandidates >=
//   nrepeated (else nothing moves).
std::vector<std::size_t> seed_positions(std::size_t n, int nsubclasses);
std::vector<std::size_t> repeated_seeds(const double *const *seed_rows, int nbands,
                                        std::size_t nseeds);
std::size_t spread_candidate(std::size_t i, std::size_t ncandidates, std::size_t nrepeated);

// The weighted maximum-likelihood Gaussian of n rows of nbands values (rows[i]) with weights w
// (weight_sum their sum in row order, > 0), cov_floor added to the diagonal, into mean (nbands)
// and covar (nbands x nbands, row pointers): mean_b = (sum of w_i x_ib) / weight_sum and
// covar_ab = (sum of (w_i (x_ia - mean_a)) (x_ib - mean_b)) / weight_sum, every sum in row
// order. Only a >= b is computed and mirrored, so covar is symmetric by construction; with
// diagonal the off-diagonal entries are 0.
void weighted_gaussian(const double *const *rows, const double *w, std::size_t n, int nbands,
                       double weight_sum, double cov_floor, bool diagonal, double *mean,
                       double **covar);

// The fewest samples whose data bound lets the estimation start from one subclass (fewer get the
// single Gaussian).
std::size_t fewest_estimated_samples(int nbands, bool diagonal);

}  // namespace gmmsig

#endif  // GMMSIG_APPLICATION_FITTING_FITTING_DETAIL_H
