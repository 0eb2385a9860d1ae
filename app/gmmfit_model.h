// gmmfit's numeric frame and model checks: the per-band offset and power-of-two scale in which
// the estimation runs, the covariance floor that goes with them, undoing both on a kept model, and
// the check that a kept model can be scored.
#ifndef GMMSIG_APP_GMMFIT_MODEL_H
#define GMMSIG_APP_GMMFIT_MODEL_H

#include <string>
#include <vector>

#include "app/gmmfit_samples.h"
#include "sigset/sigset.h"

namespace gmmsig {

// The floor of --cov-floor auto for data that is not all integers, relative to each band's
// variance: the estimation runs on bands scaled to a standard deviation in [1, 2), where this floor
// bounds every covariance's condition number by about 4 / floor, far inside what the double
// inversion resolves, while lifting a within-class variance by at most a millionth of the band's
// total variance (so fits of well-posed data do not change).
constexpr double kRelativeCovFloor = 1.0 / (1 << 20);

// The floor of --cov-floor auto for all-integer data: the variance of rounding to integers.
constexpr double kIntegerCovFloor = 1.0 / 12.0;

// Sample values seen by the estimation: y = (x - offset[b]) * 2^-exponent[b], band by band.
struct BandFrame {
  std::vector<double> offset;
  std::vector<int> exponent;
  double cov_floor = 0.0;  // added to every diagonal, in the frame's units
};

// Chooses the frame for all classes' samples together (see docs/gmmfit.md):
// - offset: the band's mean over every kept sample, rounded to an integer for all-integer data,
//   else to a multiple of the power of two at or below the band's standard deviation (a band
//   without variance: its value);
// - exponent: 0 for all-integer data and with an explicit floor; otherwise the power of two at or
//   below the band's standard deviation (0 for a band without variance, whose floor is then
//   kRelativeCovFloor in the data's own units);
// - cov_floor: explicit_floor (>= 0) as given, else kIntegerCovFloor or kRelativeCovFloor.
BandFrame choose_frame(const FitSamples &samples, double explicit_floor);

// Moves every kept sample into the frame (in place).
void to_frame(const BandFrame &frame, FitSamples *samples);

// Moves a kept model back to the data's units: means and covariances of every subclass (the
// scaling by powers of two is exact). covar_inv and log_const are left as they are.
void from_frame(const BandFrame &frame, int nbands, ClassSig *cls);

// "" when every subclass of cls can be scored: a weight that is a positive normal number, finite
// means, a symmetric positive-definite covariance with a finite log normalising constant. Else
// why not, naming the first subclass that fails (from 1).
std::string degenerate_model(const ClassSig &cls, int nbands);

}  // namespace gmmsig

#endif  // GMMSIG_APP_GMMFIT_MODEL_H
