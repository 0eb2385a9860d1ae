// gmmclassify's decision for each sample: batch scores, then the decision rule of the library
// (winner with priors, posteriors, rejection) and, in segmentation, the most probable component.
#include <algorithm>
#include <utility>
#include <vector>

#include "app/gmmclassify.h"
#include "classify/scoring.h"

namespace gmmsig {

Classifier::Classifier(const SigSet &set, LabelKind label_kind, bool segment, ThreadPool &pool,
                       std::vector<double> priors, double reject_fraction, double min_posterior)
    : set_(&set),
      label_kind_(label_kind),
      segment_(segment),
      pool_(&pool),
      priors_(std::move(priors)) {
  const int status = gmmsig_decision_rule_new(
      &set, priors_.empty() ? nullptr : priors_.data(), reject_fraction, min_posterior, &rule_,
      [](void *user, const char *text) { *static_cast<std::string *>(user) += text; }, &error_);
  if (status != GMMSIG_OK) {
    rule_ = nullptr;
    if (error_.empty()) error_ = status == GMMSIG_OUT_OF_MEMORY ? "out of memory" : "refused";
  }
  for (int c = 0; c < set.nclasses; ++c)
    for (int k = 0; k < set.classes[c].nsubclasses; ++k) components_.emplace_back(c, k);
}

Classifier::~Classifier() { gmmsig_decision_rule_free(rule_); }

int Classifier::nlabels() const {
  return segment_ ? static_cast<int>(components_.size()) : set_->nclasses;
}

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
    const auto ck = components_[static_cast<std::size_t>(w)];
    const SubSig &sub = set_->classes[ck.first].subsigs[ck.second];
    std::copy(sub.means, sub.means + nb, mean.begin());
    return mean;
  }
  const ClassSig &cls = set_->classes[w];
  double wsum = 0.0;
  for (int s = 0; s < cls.nsubclasses; ++s) wsum += cls.subsigs[s].pi;
  for (int s = 0; s < cls.nsubclasses; ++s) {
    const double weight = wsum > 0.0 ? cls.subsigs[s].pi / wsum : 1.0 / cls.nsubclasses;
    for (int b = 0; b < nb; ++b)
      mean[static_cast<std::size_t>(b)] += weight * cls.subsigs[s].means[b];
  }
  return mean;
}

void Classifier::decide(const double *samples, std::size_t count, double *ll, int *winners,
                        double *posteriors) const {
  const std::size_t nb = static_cast<std::size_t>(set_->nbands);
  const std::size_t nc = static_cast<std::size_t>(set_->nclasses);
  const double *priors = priors_.empty() ? nullptr : priors_.data();
  // In segmentation every component is scored once, in batch: the component decisions and the
  // class log-likelihoods both come from those densities. When that cannot be done (memory),
  // the classes are scored in batch and the components one sample at a time, to the same bits.
  std::vector<int> components;
  bool scored = false;
  if (segment_) {
    components.resize(count);
    scored = gmmsig_most_probable_components(set_, samples, count, priors, components.data(),
                                             nullptr, nullptr, ll) == GMMSIG_OK;
  }
  if (!scored && ClassLogLikelihood_batch(samples, static_cast<int>(count), ll, set_, 1) != 0)
    for (std::size_t s = 0; s < count; ++s) ClassLogLikelihood(samples + s * nb, ll + s * nc, set_);
  for (std::size_t s = 0; s < count; ++s) {
    const double *x = samples + s * nb;
    gmmsig_decision d;
    gmmsig_decide(rule_, x, ll + s * nc, posteriors != nullptr ? posteriors + s * nc : nullptr, &d);
    int w = d.class_index < 0 ? kUnclassified : d.rejected != 0 ? kRejected : d.class_index;
    if (w >= 0 && segment_) {
      const int component = scored
                                ? components[s]
                                : gmmsig_most_probable_component(set_, x, priors, nullptr, nullptr);
      w = component < 0 ? kUnclassified : component;
    }
    winners[s] = w;
  }
}

}  // namespace gmmsig
