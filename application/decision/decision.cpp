// Classification decisions: posteriors with priors, the most probable component, rejection tests
// (the class,prior table is in priors.cpp). The sums follow the order written in the header, so
// results are reproducible to the bit.
#include "application/decision/decision.h"

#include "classify/scoring.h"
#include "numerics/elementary/elementary.h"
#include "storage/alloc_util.h"

#include <algorithm>
#include <cmath>
#include <cstdint>  // std::uint64_t
#include <cstring>  // std::memcpy
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void say(gmmsig_message_fn fn, void *user, const std::string &text) {
  if (fn != nullptr) fn(user, text.c_str());
}

bool valid_position(const SigSet *S, int c, int k) {
  return S != nullptr && c >= 0 && c < S->nclasses && k >= 0 && k < S->classes[c].nsubclasses;
}

// The subclass's log density, by the class likelihood's own formula (classify/scoring.h). The
// differences go to a buffer on the stack up to kStackBands bands, beyond that to one kept per
// thread, so that a decision allocates nothing per sample.
constexpr int kStackBands = 512;

double subclass_loglik(const SubSig &sub, int nb, const double *x) {
  if (nb <= kStackBands) {
    double diff[kStackBands];
    return gmmsig_subclass_log_density(&sub, nb, x, diff);
  }
  thread_local std::vector<double> diff;
  if (diff.size() < static_cast<std::size_t>(nb)) diff.resize(static_cast<std::size_t>(nb));
  return gmmsig_subclass_log_density(&sub, nb, x, diff.data());
}

double mahalanobis2(const SubSig &sub, int nb, const double *x) {
  double q = 0.0;
  for (int b = 0; b < nb; ++b) {
    const double d = x[b] - sub.means[b];
    q = q + d * d * sub.covar_inv[b][b];
  }
  for (int i = 0; i < nb; ++i) {
    const double di = x[i] - sub.means[i];
    for (int j = i + 1; j < nb; ++j)
      q = q + 2.0 * (di * (x[j] - sub.means[j]) * sub.covar_inv[i][j]);
  }
  return q;
}

// The weighted term of subclass k of a class: its log density plus ln pi (left out for a lone
// subclass, whose weight the class likelihood ignores).
// log_pi, when not null, holds ln(pi) of the class's subclasses, computed ahead.
double component_term(const ClassSig &cls, int k, int nb, const double *x,
                      const double *log_pi = nullptr) {
  const double s = subclass_loglik(cls.subsigs[k], nb, x);
  if (cls.nsubclasses == 1) return s;
  return (log_pi != nullptr ? log_pi[k] : gmmsig_log(cls.subsigs[k].pi)) + s;
}

// Best subclass of one class by the weighted term; -1 when none is above -infinity.
int best_subclass(const ClassSig &cls, int nb, const double *x, const double *log_pi) {
  int best = -1;
  double top = -kInf;
  for (int k = 0; k < cls.nsubclasses; ++k) {
    const double t = component_term(cls, k, nb, x, log_pi);
    if (std::isnan(t) || !(t > top)) continue;
    best = k;
    top = t;
  }
  return best;
}

// ln(prior / sum of priors) of one class. The sum is taken in class order; where it overflows
// (priors near the largest double), every prior is first divided by the largest, so that only
// their ratios, which are what counts, enter. Otherwise the divisor is 1 and the value is
// ln(prior / sum) exactly.
struct PriorScale {
  PriorScale() = default;
  PriorScale(const double *priors, int n) {
    for (int c = 0; c < n; ++c) sum += priors[c];
    if (std::isfinite(sum)) return;
    divisor = 0.0;
    for (int c = 0; c < n; ++c) divisor = std::max(divisor, priors[c]);
    sum = 0.0;
    for (int c = 0; c < n; ++c) sum += priors[c] / divisor;
  }
  double log_of(double prior) const { return gmmsig_log(prior / divisor / sum); }
  double divisor = 1.0, sum = 0.0;
};

// The posterior's terms t_c = loglik + ln(prior / sum of priors); a prior of 0 gives -infinity
// (never +infinity - infinity), equal priors add nothing.
struct Terms {
  // log_priors, when not null, holds ln(prior / sum of priors) of every class, computed ahead
  // exactly as below (so the terms are the same to the bit), with the scale *known.
  Terms(const double *loglik, int n, const double *priors, const double *log_priors = nullptr,
        const PriorScale *known = nullptr)
      : loglik(loglik),
        n(n),
        priors(priors),
        log_priors(log_priors),
        scale(known != nullptr    ? *known
              : priors != nullptr ? PriorScale(priors, n)
                                  : PriorScale()) {}
  double operator()(int c) const {
    if (priors == nullptr) return loglik[c];
    if (priors[c] == 0.0) return -kInf;
    return loglik[c] + (log_priors != nullptr ? log_priors[c] : scale.log_of(priors[c]));
  }
  // The share of a class at +infinity: its prior, divided as the sum's terms are.
  double weight(int c) const { return priors != nullptr ? priors[c] / scale.divisor : 1.0; }
  const double *loglik;
  int n;
  const double *priors;
  const double *log_priors;
  PriorScale scale;
};

// The largest term and the denominator of the posteriors: the sum of exp(t_c - M) in class order
// (at least 1, the winner's own exp(0)), or, when M is +infinity, the sum of the priors of the
// classes at +infinity, which then share the whole probability.
struct Normaliser {
  int winner = -1;
  double top = -kInf;
  double denominator = 0.0;
};

Normaliser normaliser(const Terms &t) {
  Normaliser z;
  for (int c = 0; c < t.n; ++c) {
    const double v = t(c);
    if (std::isnan(v) || !(v > z.top)) continue;
    z.winner = c;
    z.top = v;
  }
  if (z.winner < 0) return z;
  for (int c = 0; c < t.n; ++c) {
    const double v = t(c);
    if (z.top == kInf) {
      if (v == kInf) z.denominator += t.weight(c);
    } else if (!std::isnan(v)) {
      z.denominator += gmmsig_exp(v - z.top);
    }
  }
  return z;
}

double posterior_of(const Terms &t, const Normaliser &z, int c) {
  if (z.winner < 0) return 0.0;
  const double v = t(c);
  if (z.top == kInf) return v == kInf ? t.weight(c) / z.denominator : 0.0;
  return std::isnan(v) ? 0.0 : gmmsig_exp(v - z.top) / z.denominator;
}

}  // namespace

struct gmmsig_decision_rule {
  const SigSet *set = nullptr;
  std::vector<double> priors;       // empty for equal priors
  std::vector<double> log_priors;   // ln(prior / sum of priors), beside priors
  PriorScale prior_scale;           // how they were formed
  std::vector<double> log_pi;       // ln(pi) of every subclass, through the classes in order
  std::vector<int> first_subclass;  // position in log_pi of each class's first subclass
  double threshold = kInf;
  double min_posterior = 0.0;
};

extern "C" {

int gmmsig_check_priors(const double *priors, int nclasses) {
  if (priors == nullptr || nclasses < 1) return GMMSIG_REJECTED;
  bool positive = false;
  for (int c = 0; c < nclasses; ++c) {
    if (!std::isfinite(priors[c]) || priors[c] < 0.0) return GMMSIG_REJECTED;
    positive = positive || priors[c] > 0.0;
  }
  return positive ? GMMSIG_OK : GMMSIG_REJECTED;
}

int gmmsig_posteriors(const double *loglik, int nclasses, const double *priors, double *posterior,
                      int *winner) {
  if (loglik == nullptr || nclasses < 1) return GMMSIG_REJECTED;
  if (priors != nullptr && gmmsig_check_priors(priors, nclasses) != GMMSIG_OK)
    return GMMSIG_REJECTED;
  const Terms terms(loglik, nclasses, priors);
  const Normaliser norm = normaliser(terms);
  if (winner != nullptr) *winner = norm.winner;
  if (posterior != nullptr)
    for (int c = 0; c < nclasses; ++c) posterior[c] = posterior_of(terms, norm, c);
  return GMMSIG_OK;
}

double gmmsig_mahalanobis2(const SigSet *S, int class_index, int subclass_index, const double *x) {
  if (x == nullptr || !valid_position(S, class_index, subclass_index)) return kNaN;
  return mahalanobis2(S->classes[class_index].subsigs[subclass_index], S->nbands, x);
}

double gmmsig_subclass_loglik(const SigSet *S, int class_index, int subclass_index,
                              const double *x) {
  if (x == nullptr || !valid_position(S, class_index, subclass_index)) return kNaN;
  return subclass_loglik(S->classes[class_index].subsigs[subclass_index], S->nbands, x);
}

int gmmsig_most_probable_component(const SigSet *S, const double *x, const double *priors,
                                   int *class_index, int *subclass_index) {
  int best_c = -1, best_k = -1, best = -1;
  const bool ok = S != nullptr && x != nullptr && S->nclasses > 0 &&
                  (priors == nullptr || gmmsig_check_priors(priors, S->nclasses) == GMMSIG_OK);
  if (ok) {
    const PriorScale scale = priors != nullptr ? PriorScale(priors, S->nclasses) : PriorScale();
    double top = -kInf;
    int offset = 0;
    for (int c = 0; c < S->nclasses; ++c) {
      const ClassSig &cls = S->classes[c];
      if (priors == nullptr || priors[c] > 0.0) {
        const double lp = priors != nullptr ? scale.log_of(priors[c]) : 0.0;
        for (int k = 0; k < cls.nsubclasses; ++k) {
          const double t = lp + component_term(cls, k, S->nbands, x);
          if (std::isnan(t) || !(t > top)) continue;
          top = t;
          best_c = c;
          best_k = k;
          best = offset + k;
        }
      }
      offset += cls.nsubclasses;
    }
  }
  if (class_index != nullptr) *class_index = best_c;
  if (subclass_index != nullptr) *subclass_index = best_k;
  return best;
}

namespace {

// Samples scored per batch call: bounds the working storage of the component densities.
constexpr std::size_t kComponentRun = 1024;

// The components of a set as a scoring set of lone subclasses (sharing the set's subclasses, so
// the batch scoring gives each one's log density), with what the weighted terms need.
struct ComponentSet {
  ComponentSet(const SigSet &S, const double *priors, bool every_class) {
    const PriorScale scale = priors != nullptr ? PriorScale(priors, S.nclasses) : PriorScale();
    int offset = 0;
    for (int c = 0; c < S.nclasses; ++c) {
      const ClassSig &cls = S.classes[c];
      class_first.push_back(static_cast<int>(lone.size()));
      const bool takes_part = priors == nullptr || priors[c] > 0.0;
      if (takes_part || every_class) {
        const double lp = priors != nullptr && takes_part ? scale.log_of(priors[c]) : 0.0;
        for (int k = 0; k < cls.nsubclasses; ++k) {
          ClassSig one{};
          one.nsubclasses = 1;
          one.subsigs = &cls.subsigs[k];
          lone.push_back(one);
          // The term of gmmsig_most_probable_component: lp + ln(pi) + s, ln(pi) left out for a
          // lone subclass; a class without a share gets no term.
          class_of.push_back(takes_part ? c : -1);
          subclass_of.push_back(k);
          position_of.push_back(offset + k);
          class_log_prior.push_back(lp);
          log_pi.push_back(cls.nsubclasses == 1 ? 0.0 : gmmsig_log(cls.subsigs[k].pi));
        }
      }
      offset += cls.nsubclasses;
    }
    scoring.nbands = S.nbands;
    scoring.nclasses = static_cast<int>(lone.size());
    scoring.title = nullptr;
    scoring.classes = lone.empty() ? nullptr : lone.data();
  }
  std::vector<ClassSig> lone;
  std::vector<int> class_first, class_of, subclass_of, position_of;
  std::vector<double> class_log_prior, log_pi;
  SigSet scoring{};
};

}  // namespace

int gmmsig_most_probable_components(const SigSet *S, const double *samples, size_t nsamples,
                                    const double *priors, int *components, int *class_index,
                                    int *subclass_index, double *loglik) {
  if (S == nullptr || S->nclasses < 1 ||
      (priors != nullptr && gmmsig_check_priors(priors, S->nclasses) != GMMSIG_OK))
    return GMMSIG_REJECTED;
  if (nsamples == 0) return GMMSIG_OK;
  if (samples == nullptr || components == nullptr) return GMMSIG_REJECTED;
  try {
    gmmsig::RecoverableExhaustion recoverable;
    const ComponentSet set(*S, priors, loglik != nullptr);
    const std::size_t ncomp = set.lone.size();
    const std::size_t nb = S->nbands < 0 ? 0 : static_cast<std::size_t>(S->nbands);
    const std::size_t nc = static_cast<std::size_t>(S->nclasses);
    std::vector<double> density(kComponentRun * ncomp);
    for (std::size_t first = 0; first < nsamples; first += kComponentRun) {
      const std::size_t count = std::min(kComponentRun, nsamples - first);
      if (ncomp > 0)
        ClassLogLikelihood_batch(samples + first * nb, static_cast<int>(count), density.data(),
                                 &set.scoring, 1);
      for (std::size_t r = 0; r < count; ++r) {
        const double *s = density.data() + r * ncomp;
        const std::size_t i = first + r;
        int best = -1;
        double top = -kInf;
        for (std::size_t j = 0; j < ncomp; ++j) {
          if (set.class_of[j] < 0) continue;
          const double term =
              S->classes[set.class_of[j]].nsubclasses == 1 ? s[j] : set.log_pi[j] + s[j];
          const double t = set.class_log_prior[j] + term;
          if (std::isnan(t) || !(t > top)) continue;
          top = t;
          best = static_cast<int>(j);
        }
        components[i] = best < 0 ? -1 : set.position_of[best];
        if (class_index != nullptr) class_index[i] = best < 0 ? -1 : set.class_of[best];
        if (subclass_index != nullptr) subclass_index[i] = best < 0 ? -1 : set.subclass_of[best];
        if (loglik != nullptr)
          for (std::size_t c = 0; c < nc; ++c)
            loglik[i * nc + c] =
                gmmsig_class_log_likelihood(&S->classes[c], s + set.class_first[c]);
      }
    }
  } catch (const gmmsig::OutOfMemory &) {
    return GMMSIG_OUT_OF_MEMORY;
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  return GMMSIG_OK;
}

namespace {

// The chi-square quantile of the rejection test on the library's exp and log (numerics/elementary),
// so that the threshold is the same on every processor. The regularised upper incomplete gamma
// function Q(a, t) = Gamma(a, t) / Gamma(a) of a = nbands / 2 is evaluated as usual: below
// t = a + 1 by the series of the lower one, P(a, t) = e^-t t^a / Gamma(a) * sum t^n / (a (a + 1)
// ... (a + n)), and Q = 1 - P; from a + 1 on by the continued fraction of Q (modified Lentz's
// method), Q = e^-t t^a / Gamma(a) / (t + 1 - a - 1 (1 - a) / (t + 3 - a - 2 (2 - a) / ...)).
// Both stop where a term changes the value by less than a relative 2^-56. ln Gamma(nbands / 2)
// is a sum of logarithms: ln((m - 1)!) for a = m, ln(sqrt(pi)) + sum ln(i + 1/2) for a = m + 1/2.

double log_gamma_half(int nbands) {
  double sum = 0.0;
  if (nbands % 2 == 0) {
    for (int i = 2; i < nbands / 2; i++) sum = sum + gmmsig_log(static_cast<double>(i));
  } else {
    sum = 0.5 * gmmsig_log(3.141592653589793);
    for (int i = 0; i < nbands / 2; i++) sum = sum + gmmsig_log(i + 0.5);
  }
  return sum;
}

// Whether Q(a, t) < F, for t > 0 and 0 < F < 1. In the series' range Q is compared as 1 - P,
// or P with 1 - F where F >= 1/2 (1 - F is then exact), so that fractions near 1 keep their
// precision.
bool upper_tail_below(double a, double log_gamma, double t, double F) {
  const double eps = 0x1p-56, tiny = 1e-300;
  const double front = gmmsig_exp(a * gmmsig_log(t) - t - log_gamma);
  if (t < a + 1.0) {
    double term = 1.0 / a, sum = term, ap = a;
    for (int n = 0; n < 100000; n++) {
      ap = ap + 1.0;
      term = term * (t / ap);
      sum = sum + term;
      if (std::fabs(term) < std::fabs(sum) * eps) break;
    }
    const double P = sum * front;
    return F >= 0.5 ? P > 1.0 - F : 1.0 - P < F;
  }
  double b = t + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
  for (int i = 1; i < 100000; i++) {
    const double an = -i * (i - a);
    b = b + 2.0;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double step = d * c;
    h = h * step;
    if (std::fabs(step - 1.0) < eps) break;
  }
  return front * h < F;
}

std::uint64_t bits_of(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
double double_of(std::uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

}  // namespace

double gmmsig_chi_square_threshold(int nbands, double reject_fraction) {
  if (nbands < 1 || !(reject_fraction >= 0.0 && reject_fraction <= 1.0)) return kNaN;
  if (reject_fraction == 0.0) return kInf;
  if (reject_fraction == 1.0) return 0.0;
  // The point x with Q(nbands / 2, x / 2) = F: bisection over the doubles t = x / 2 (ordered as
  // their bit patterns) between a t whose upper tail is at least F and one whose tail is below
  // it, until they are neighbours; the result is 2 t for the first t whose tail is below F.
  const double a = 0.5 * nbands, log_gamma = log_gamma_half(nbands);
  double high = a + 1.0;
  while (!upper_tail_below(a, log_gamma, high, reject_fraction)) {
    high = high * 2.0;
    if (!(high < 1e300)) return kNaN;
  }
  std::uint64_t lo = 0, hi = bits_of(high);
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (upper_tail_below(a, log_gamma, double_of(mid), reject_fraction))
      hi = mid;
    else
      lo = mid;
  }
  return 2.0 * double_of(hi);
}

int gmmsig_decision_rule_new(const SigSet *S, const double *priors, double reject_fraction,
                             double min_posterior, gmmsig_decision_rule **rule,
                             gmmsig_message_fn fn, void *user) {
  if (rule == nullptr) return GMMSIG_REJECTED;
  *rule = nullptr;
  if (S == nullptr || S->nclasses < 1 || S->nbands < 1) {
    say(fn, user, "decision rule: the signature set has no classes or no bands");
    return GMMSIG_REJECTED;
  }
  if (priors != nullptr && gmmsig_check_priors(priors, S->nclasses) != GMMSIG_OK) {
    say(fn, user,
        "decision rule: priors must be finite numbers >= 0, at least one of them above 0");
    return GMMSIG_REJECTED;
  }
  if (!(reject_fraction >= 0.0 && reject_fraction < 1.0)) {
    say(fn, user, "decision rule: the reject fraction must be at least 0 and below 1");
    return GMMSIG_REJECTED;
  }
  if (!(min_posterior >= 0.0 && min_posterior <= 1.0)) {
    say(fn, user, "decision rule: the minimum posterior must lie between 0 and 1");
    return GMMSIG_REJECTED;
  }
  gmmsig_decision_rule *r = new (std::nothrow) gmmsig_decision_rule;
  if (r == nullptr) return GMMSIG_OUT_OF_MEMORY;
  try {
    if (priors != nullptr) {
      r->priors.assign(priors, priors + S->nclasses);
      r->prior_scale = PriorScale(priors, S->nclasses);
      for (int c = 0; c < S->nclasses; ++c)
        r->log_priors.push_back(priors[c] == 0.0 ? -kInf : r->prior_scale.log_of(priors[c]));
    }
    for (int c = 0; c < S->nclasses; ++c) {
      r->first_subclass.push_back(static_cast<int>(r->log_pi.size()));
      for (int k = 0; k < S->classes[c].nsubclasses; ++k)
        r->log_pi.push_back(gmmsig_log(S->classes[c].subsigs[k].pi));
    }
  } catch (const std::bad_alloc &) {
    delete r;
    return GMMSIG_OUT_OF_MEMORY;
  }
  r->set = S;
  r->threshold = gmmsig_chi_square_threshold(S->nbands, reject_fraction);
  r->min_posterior = min_posterior;
  if (std::isnan(r->threshold)) {
    delete r;
    say(fn, user, "decision rule: the chi-square quantile cannot be computed");
    return GMMSIG_REJECTED;
  }
  *rule = r;
  return GMMSIG_OK;
}

void gmmsig_decision_rule_free(gmmsig_decision_rule *rule) { delete rule; }

double gmmsig_decision_rule_threshold(const gmmsig_decision_rule *rule) {
  return rule != nullptr ? rule->threshold : kNaN;
}

}  // extern "C"

namespace {

Terms rule_terms(const gmmsig_decision_rule *rule, const double *loglik) {
  const double *priors = rule->priors.empty() ? nullptr : rule->priors.data();
  return Terms(loglik, rule->set->nclasses, priors,
               rule->log_priors.empty() ? nullptr : rule->log_priors.data(), &rule->prior_scale);
}

// The winner alone: the first loop of the normaliser, without its sum.
int rule_winner(const Terms &t) {
  int winner = -1;
  double top = -kInf;
  for (int c = 0; c < t.n; ++c) {
    const double v = t(c);
    if (std::isnan(v) || !(v > top)) continue;
    winner = c;
    top = v;
  }
  return winner;
}

}  // namespace

extern "C" {

int gmmsig_decide_parts(const gmmsig_decision_rule *rule, const double *x, const double *loglik,
                        unsigned parts, double *posterior, gmmsig_decision *out) {
  if (rule == nullptr || loglik == nullptr || out == nullptr) return GMMSIG_REJECTED;
  // The rule's own tests always get what they read.
  if (rule->threshold != kInf) parts |= GMMSIG_DECIDE_DISTANCE;
  if (rule->min_posterior > 0.0) parts |= GMMSIG_DECIDE_POSTERIOR;
  if (posterior != nullptr) parts |= GMMSIG_DECIDE_POSTERIOR;
  if ((parts & GMMSIG_DECIDE_DISTANCE) != 0 && x == nullptr) return GMMSIG_REJECTED;
  const SigSet *S = rule->set;
  const Terms terms = rule_terms(rule, loglik);
  out->class_index = -1;
  out->subclass_index = -1;
  out->posterior = kNaN;
  out->distance2 = kNaN;
  out->rejected = 0;
  int winner;
  if ((parts & GMMSIG_DECIDE_POSTERIOR) != 0) {
    const Normaliser norm = normaliser(terms);
    winner = norm.winner;
    if (posterior != nullptr)
      for (int c = 0; c < S->nclasses; ++c) posterior[c] = posterior_of(terms, norm, c);
    out->posterior = winner >= 0 ? posterior_of(terms, norm, winner) : 0.0;
  } else {
    winner = rule_winner(terms);
  }
  out->class_index = winner;
  if (winner < 0) return GMMSIG_OK;
  if ((parts & GMMSIG_DECIDE_DISTANCE) != 0) {
    const ClassSig &cls = S->classes[winner];
    const int k =
        best_subclass(cls, S->nbands, x, rule->log_pi.data() + rule->first_subclass[winner]);
    out->subclass_index = k;
    if (k >= 0) out->distance2 = mahalanobis2(cls.subsigs[k], S->nbands, x);
    if (rule->threshold != kInf && !(out->distance2 <= rule->threshold))
      out->rejected |= GMMSIG_REJECT_DISTANCE;
  }
  if (out->posterior < rule->min_posterior) out->rejected |= GMMSIG_REJECT_POSTERIOR;
  return GMMSIG_OK;
}

int gmmsig_decide(const gmmsig_decision_rule *rule, const double *x, const double *loglik,
                  double *posterior, gmmsig_decision *out) {
  if (x == nullptr) return GMMSIG_REJECTED;
  return gmmsig_decide_parts(rule, x, loglik, GMMSIG_DECIDE_POSTERIOR | GMMSIG_DECIDE_DISTANCE,
                             posterior, out);
}

int gmmsig_decision_scores(const gmmsig_decision_rule *rule, const double *loglik, double *scores) {
  if (rule == nullptr || loglik == nullptr || scores == nullptr) return GMMSIG_REJECTED;
  const Terms terms = rule_terms(rule, loglik);
  for (int c = 0; c < rule->set->nclasses; ++c) scores[c] = terms(c);
  return GMMSIG_OK;
}

}  // extern "C"
