// The frame in which the estimations run, the seeds, the single Gaussian of a small class and the
// check of the kept models.
#include <algorithm>
#include <cfloat>  // DBL_MIN, DBL_MIN_EXP, DBL_MAX_EXP
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "application/fitting/fitting_detail.h"
#include "estimate/estimator.h"  // gmmsig_data_bound
#include "numerics/elementary/elementary.h"

namespace gmmsig {

BandFrame choose_frame(const TrainingSet &samples, double explicit_floor) {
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
    for (const TrainingClass &c : samples.classes) {
      const Reservoir &r = c.samples;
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
    for (const TrainingClass &c : samples.classes) {
      const Reservoir &r = c.samples;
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

void to_frame(const BandFrame &frame, TrainingSet *samples) {
  const int nb = samples->nbands;
  // Scaling by 2^-e is one multiplication by that power when it is a normal double: both that
  // product and ldexp are the correctly rounded x * 2^-e.
  std::vector<double> factor(static_cast<std::size_t>(nb), 0.0);
  for (int b = 0; b < nb; ++b) {
    const int e = -frame.exponent[b];
    if (e >= DBL_MIN_EXP - 1 && e <= DBL_MAX_EXP - 1) factor[b] = std::ldexp(1.0, e);
  }
  for (TrainingClass &c : samples->classes) {
    Reservoir &r = c.samples;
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

std::string degenerate_model(const ClassSig &cls, int nbands, bool covariances_first) {
  if (covariances_first) {
    for (int k = 0; k < cls.nsubclasses; ++k) {
      ClassSig one = cls;  // the subclass alone, with a weight that passes
      SubSig sub = cls.subsigs[k];
      // The estimation only yields a weight that is not a number once a covariance was singular.
      if (std::isnan(sub.pi))
        return "subclass " + std::to_string(k + 1) +
               " has no weight: its covariance became singular during the estimation (it "
               "gathered identical samples, or samples on a flat subspace of the bands)";
      if (sub.pi >= 0.0 && sub.pi < DBL_MIN)
        return "subclass " + std::to_string(k + 1) +
               " has a weight of 0: the estimation left it no samples";
      bool finite_mean = true;
      for (int i = 0; i < nbands; ++i) finite_mean = finite_mean && std::isfinite(sub.means[i]);
      if (!finite_mean) continue;  // a consequence, judged below
      sub.pi = 1.0;
      one.subsigs = &sub;
      one.nsubclasses = 1;
      const std::string why = degenerate_model(one, nbands);
      if (!why.empty()) return "subclass " + std::to_string(k + 1) + why.substr(why.find(' ', 9));
    }
  }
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
          log_det += gmmsig_log(s);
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

std::vector<std::size_t> seed_positions(std::size_t n, int nsubclasses) {
  std::vector<std::size_t> seeds;
  if (nsubclasses < 2 || n < 2) return seeds;
  // As the seeding computes them: sample (int)(k * period).
  const double period = static_cast<double>(n - 1) / (nsubclasses - 1);
  seeds.resize(static_cast<std::size_t>(nsubclasses));
  for (int k = 0; k < nsubclasses; ++k)
    seeds[k] = static_cast<std::size_t>(static_cast<int>(k * period));
  return seeds;
}

std::vector<std::size_t> repeated_seeds(const double *const *seed_rows, int nbands,
                                        std::size_t nseeds) {
  const std::size_t bytes = static_cast<std::size_t>(nbands) * sizeof(double);
  std::unordered_set<std::string_view> held;
  std::vector<std::size_t> repeated;
  for (std::size_t k = 0; k < nseeds; ++k)
    if (!held.insert(std::string_view(reinterpret_cast<const char *>(seed_rows[k]), bytes)).second)
      repeated.push_back(k);
  return repeated;
}

std::size_t spread_candidate(std::size_t i, std::size_t ncandidates, std::size_t nrepeated) {
  return i * ncandidates / nrepeated;
}

bool spread_seeds(ClassData *data, int nbands, int nsubclasses) {
  const std::size_t n = static_cast<std::size_t>(data->nsamples);
  const std::vector<std::size_t> seeds = seed_positions(n, nsubclasses);
  if (seeds.empty()) return false;
  const std::size_t bytes = static_cast<std::size_t>(nbands) * sizeof(double);
  const auto vector_of = [&](std::size_t i) {
    return std::string_view(reinterpret_cast<const char *>(data->samples[i]), bytes);
  };
  std::vector<const double *> seed_rows(seeds.size());
  std::vector<unsigned char> seeded(n, 0);
  std::unordered_set<std::string_view> held;
  for (std::size_t k = 0; k < seeds.size(); ++k) {
    seed_rows[k] = data->samples[seeds[k]];
    seeded[seeds[k]] = 1;
    held.insert(vector_of(seeds[k]));
  }
  // The seeds (by k) whose vector an earlier seed holds.
  const std::vector<std::size_t> repeated = repeated_seeds(seed_rows.data(), nbands, seeds.size());
  if (repeated.empty()) return false;
  std::vector<std::size_t> candidates;  // first occurrences of the vectors no seed holds
  for (std::size_t j = 0; j < n; ++j)
    if (!seeded[j] && held.insert(vector_of(j)).second) candidates.push_back(j);
  if (candidates.size() < repeated.size()) return false;
  // The views above point into the rows; they are not used once rows move.
  const std::size_t d = repeated.size();
  for (std::size_t i = 0; i < d; ++i) {
    const std::size_t a = seeds[repeated[i]],
                      b = candidates[spread_candidate(i, candidates.size(), d)];
    std::swap_ranges(data->samples[a], data->samples[a] + nbands, data->samples[b]);
    std::swap(data->weights[a], data->weights[b]);
  }
  return true;
}

void weighted_gaussian(const double *const *rows, const double *w, std::size_t n, int nbands,
                       double weight_sum, double cov_floor, bool diagonal, double *mean,
                       double **covar) {
  for (int a = 0; a < nbands; ++a) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += w[i] * rows[i][a];
    mean[a] = sum / weight_sum;
  }
  for (int a = 0; a < nbands; ++a) {
    for (int b = 0; b <= a; ++b) {
      double sum = 0.0;
      if (a == b || !diagonal)
        for (std::size_t i = 0; i < n; ++i)
          sum += (w[i] * (rows[i][a] - mean[a])) * (rows[i][b] - mean[b]);
      const double v = a == b || !diagonal ? sum / weight_sum : 0.0;
      covar[a][b] = v;
      covar[b][a] = v;
    }
    covar[a][a] += cov_floor;
  }
}

std::size_t fewest_estimated_samples(int nbands, bool diagonal) {
  // The bound grows with the samples: the first count at which half of it reaches 1.
  std::size_t n = 1;
  while (gmmsig_data_bound(nbands, static_cast<long long>(n), diagonal ? 0 : 1) / 2 < 1) ++n;
  return n;
}

}  // namespace gmmsig
