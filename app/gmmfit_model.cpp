// The frame in which gmmfit's estimations run, and the check of their kept models.
#include "app/gmmfit_model.h"

#include <cfloat>  // DBL_MIN, DBL_MIN_EXP, DBL_MAX_EXP
#include <cmath>

namespace gmmsig {

BandFrame choose_frame(const FitSamples &samples, double explicit_floor) {
  const int nb = samples.nbands;
  BandFrame frame;
  frame.offset.assign(nb, 0.0);
  frame.exponent.assign(nb, 0);
  frame.cov_floor = explicit_floor >= 0.0 ? explicit_floor
                    : samples.integers    ? kIntegerCovFloor
                                          : kRelativeCovFloor;
  const bool scale = explicit_floor < 0.0 && !samples.integers;
  for (int b = 0; b < nb; ++b) {
    // Two passes (mean, then centred squares): the spread of data far from zero survives.
    double first = 0.0, sum = 0.0;
    bool constant = true, any = false;
    long double count = 0;
    for (const auto &kv : samples.classes) {
      const Reservoir &r = kv.second;
      for (std::size_t i = 0; i < r.size(); ++i) {
        const double v = r.row(i)[b];
        if (!any) first = v, any = true;
        constant = constant && v == first;
        sum += v;
        count += 1;
      }
    }
    if (!any || constant) {
      frame.offset[b] = first;
      continue;
    }
    const double mean = sum / static_cast<double>(count);
    double squares = 0.0;
    for (const auto &kv : samples.classes) {
      const Reservoir &r = kv.second;
      for (std::size_t i = 0; i < r.size(); ++i) {
        const double d = r.row(i)[b] - mean;
        squares += d * d;
      }
    }
    const double sd = std::sqrt(squares / static_cast<double>(count));
    if (samples.integers) {
      frame.offset[b] = std::nearbyint(mean);
      continue;
    }
    // A standard deviation that is 0 or underflows (values that differ by a few ulps) leaves the
    // band unscaled.
    const int e = sd > 0.0 && std::isfinite(sd) ? std::ilogb(sd) : 0;
    frame.offset[b] = std::ldexp(std::nearbyint(std::ldexp(mean, -e)), e);
    if (scale) frame.exponent[b] = e;
  }
  return frame;
}

void to_frame(const BandFrame &frame, FitSamples *samples) {
  const int nb = samples->nbands;
  // Scaling by 2^-e is one multiplication by that power when it is a normal double: both that
  // product and ldexp are the correctly rounded x * 2^-e.
  std::vector<double> factor(static_cast<std::size_t>(nb), 0.0);
  for (int b = 0; b < nb; ++b) {
    const int e = -frame.exponent[b];
    if (e >= DBL_MIN_EXP - 1 && e <= DBL_MAX_EXP - 1) factor[b] = std::ldexp(1.0, e);
  }
  for (auto &kv : samples->classes) {
    Reservoir &r = kv.second;
    for (std::size_t i = 0; i < r.size(); ++i) {
      double *row = r.row(i);
      for (int b = 0; b < nb; ++b) {
        const double d = row[b] - frame.offset[b];
        row[b] = factor[b] != 0.0 ? d * factor[b] : std::ldexp(d, -frame.exponent[b]);
      }
    }
  }
}

void from_frame(const BandFrame &frame, int nbands, ClassSig *cls) {
  for (int k = 0; k < cls->nsubclasses; ++k) {
    SubSig &sub = cls->subsigs[k];
    for (int i = 0; i < nbands; ++i) {
      sub.means[i] = std::ldexp(sub.means[i], frame.exponent[i]) + frame.offset[i];
      for (int j = 0; j < nbands; ++j)
        sub.covar[i][j] = std::ldexp(sub.covar[i][j], frame.exponent[i] + frame.exponent[j]);
    }
  }
}

std::string degenerate_model(const ClassSig &cls, int nbands) {
  std::vector<double> l(static_cast<std::size_t>(nbands) * nbands);
  for (int k = 0; k < cls.nsubclasses; ++k) {
    const SubSig &sub = cls.subsigs[k];
    const std::string which = "subclass " + std::to_string(k + 1) + " ";
    if (!(std::isfinite(sub.pi) && sub.pi >= DBL_MIN))
      return which + "has a weight that is not a positive normal number";
    for (int i = 0; i < nbands; ++i)
      if (!std::isfinite(sub.means[i])) return which + "has a mean that is not a finite number";
    // Cholesky factor, row by row; a pivot that is not positive means not positive definite.
    double log_det = 0.0;
    for (int i = 0; i < nbands; ++i) {
      for (int j = 0; j <= i; ++j) {
        const double a = sub.covar[i][j];
        if (!std::isfinite(a)) return which + "has a covariance value that is not a finite number";
        double s = a;
        for (int m = 0; m < j; ++m) s -= l[i * nbands + m] * l[j * nbands + m];
        if (i == j) {
          if (!(s > 0.0) || !std::isfinite(s))
            return which + "has a covariance that is not positive definite";
          l[i * nbands + i] = std::sqrt(s);
          log_det += std::log(s);
        } else {
          l[i * nbands + j] = s / l[j * nbands + j];
        }
      }
    }
    if (!std::isfinite(log_det))
      return which + "has a covariance whose determinant is 0 or too large for a double";
  }
  return "";
}

}  // namespace gmmsig
