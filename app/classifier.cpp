// gmmclassify's decision for each sample: scores, winner (by class, or by component in
// segmentation), posteriors with priors, and rejection.
#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/math/distributions/chi_squared.hpp>

#include "app/gmmclassify.h"
#include "classify/scoring.h"

namespace gmmsig {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Scores count samples against S on the calling thread, through the batch entry (bit for bit the
// single-sample values).
void score(const SigSet &S, const double *samples, std::size_t count, double *ll) {
  if (ClassLogLikelihood_batch(samples, static_cast<int>(count), ll, &S, 1) != 0)
    for (std::size_t s = 0; s < count; ++s)
      ClassLogLikelihood(samples + s * static_cast<std::size_t>(S.nbands),
                         ll + s * static_cast<std::size_t>(S.nclasses), &S);
}

}  // namespace

void for_each_part(std::size_t n, int threads,
                   const std::function<void(std::size_t begin, std::size_t end)> &body) {
  const std::size_t parts = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), n / 256 + 1));
  if (parts == 1) {
    body(0, n);
    return;
  }
  std::vector<std::thread> pool;
  std::vector<std::size_t> own;  // parts whose thread could not be started
  for (std::size_t t = 1; t < parts; ++t) {
    try {
      pool.emplace_back(body, n * t / parts, n * (t + 1) / parts);
    } catch (const std::system_error &) {
      own.push_back(t);
    }
  }
  body(0, n / parts);
  for (std::size_t t : own) body(n * t / parts, n * (t + 1) / parts);
  for (std::thread &th : pool) th.join();
}

Classifier::Classifier(const SigSet &set, LabelKind label_kind, bool segment, int threads,
                       std::vector<double> log_priors, double reject_fraction,
                       double min_posterior)
    : set_(&set),
      label_kind_(label_kind),
      segment_(segment),
      threads_(threads),
      log_priors_(std::move(log_priors)),
      max_distance_(kInf),
      min_posterior_(min_posterior) {
  if (reject_fraction > 0) {
    const boost::math::chi_squared_distribution<double> chi2(set.nbands);
    max_distance_ = boost::math::quantile(chi2, 1.0 - reject_fraction);
  }
  I_InitSigSet(&components_);
  for (int c = 0; c < set.nclasses; ++c) {
    const ClassSig &cls = set.classes[c];
    double wsum = 0;
    for (int k = 0; k < cls.nsubclasses; ++k) wsum += cls.subsigs[k].pi;
    for (int k = 0; k < cls.nsubclasses; ++k) {
      ClassSig view = cls;
      view.nsubclasses = 1;
      view.subsigs = &cls.subsigs[k];
      component_classes_.push_back(view);
      component_class_.push_back(c);
      const double prior = log_priors_.empty() ? 0.0 : log_priors_[static_cast<std::size_t>(c)];
      component_log_weight_.push_back(std::log(cls.subsigs[k].pi / wsum) + prior);
    }
  }
  components_.nbands = set.nbands;
  components_.nclasses = static_cast<int>(component_classes_.size());
  components_.classes = component_classes_.empty() ? nullptr : component_classes_.data();
}

int Classifier::nlabels() const { return segment_ ? components_.nclasses : set_->nclasses; }

long Classifier::label_of(int w) const {
  return segment_ ? w + 1L : class_label(*set_, w, label_kind_);
}

std::string Classifier::label_text(int w) const {
  return segment_ ? std::to_string(w + 1) : class_label_text(*set_, w, label_kind_);
}

std::vector<double> Classifier::label_mean(int w) const {
  const int nb = set_->nbands;
  std::vector<double> mean(static_cast<std::size_t>(nb), 0.0);
  if (segment_) {
    const SubSig &sub = components_.classes[w].subsigs[0];
    std::copy(sub.means, sub.means + nb, mean.begin());
    return mean;
  }
  const ClassSig &cls = set_->classes[w];
  double wsum = 0.0;
  for (int s = 0; s < cls.nsubclasses; ++s) wsum += cls.subsigs[s].pi;
  for (int s = 0; s < cls.nsubclasses; ++s) {
    const double weight = wsum > 0.0 ? cls.subsigs[s].pi / wsum : 1.0 / cls.nsubclasses;
    for (int b = 0; b < nb; ++b) mean[static_cast<std::size_t>(b)] += weight * cls.subsigs[s].means[b];
  }
  return mean;
}

void Classifier::decide(const double *samples, std::size_t count, double *ll, int *winners,
                        double *posteriors) const {
  const std::size_t nc = static_cast<std::size_t>(set_->nclasses);
  const std::size_t nk = static_cast<std::size_t>(components_.nclasses);
  score(*set_, samples, count, ll);
  const bool by_component = segment_ || max_distance_ < kInf;
  std::vector<double> comp(by_component ? count * nk : 0);
  if (by_component) score(components_, samples, count, comp.data());
  std::vector<double> weighted(nc);
  for (std::size_t s = 0; s < count; ++s) {
    const double *l = ll + s * nc;
    // Class values with their priors; with equal priors the values themselves, so that the
    // winner is exactly the class with the largest log-likelihood.
    for (std::size_t c = 0; c < nc; ++c)
      weighted[c] = log_priors_.empty() ? l[c] : l[c] + log_priors_[c];
    int w = winning_class(weighted.data(), static_cast<int>(nc));
    // Posteriors: exp(v_c - M) / sum over classes of exp(v - M), M the largest value; a class
    // whose value is not a number takes no part and gets 0.
    double winner_posterior = kNaN;
    if (posteriors != nullptr || min_posterior_ > 0) {
      double *p = posteriors != nullptr ? posteriors + s * nc : nullptr;
      double sum = 0.0;
      if (w >= 0) {
        const double m = weighted[static_cast<std::size_t>(w)];
        for (std::size_t c = 0; c < nc; ++c)
          if (!std::isnan(weighted[c])) sum += std::exp(weighted[c] - m);
      }
      for (std::size_t c = 0; c < nc; ++c) {
        const double value = w < 0 ? kNaN
                             : std::isnan(weighted[c])
                                 ? 0.0
                                 : std::exp(weighted[c] - weighted[static_cast<std::size_t>(w)]) / sum;
        if (p != nullptr) p[c] = value;
        if (static_cast<int>(c) == w) winner_posterior = value;
      }
    }
    const double *k = by_component ? comp.data() + s * nk : nullptr;
    if (w >= 0 && max_distance_ < kInf) {
      // The winner's most likely subclass is the one with the largest weighted density; its
      // squared Mahalanobis distance d'A d is 2 (log_const - s_k).
      int best = -1;
      double best_value = -kInf;
      for (std::size_t j = 0; j < nk; ++j) {
        if (component_class_[j] != w) continue;
        const double v = k[j] + component_log_weight_[j];
        if (best < 0 || v > best_value) best = static_cast<int>(j), best_value = v;
      }
      const double distance =
          best < 0 ? kInf : 2.0 * (components_.classes[best].subsigs[0].log_const - k[best]);
      if (!(distance <= max_distance_)) w = kRejected;
    }
    if (w >= 0 && min_posterior_ > 0 && !(winner_posterior >= min_posterior_)) w = kRejected;
    if (w >= 0 && segment_) {
      int best = -1;
      double best_value = -kInf;
      for (std::size_t j = 0; j < nk; ++j) {
        const double v = k[j] + component_log_weight_[j];
        if (std::isnan(v)) continue;
        if (best < 0 || v > best_value) best = static_cast<int>(j), best_value = v;
      }
      w = best < 0 || best_value == -kInf ? kUnclassified : best;
    }
    winners[s] = w;
  }
}

}  // namespace gmmsig
