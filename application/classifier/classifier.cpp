// The decision of classification for windows of samples, and the labels, label type and colour
// table it gives. The per-sample rule is application/decision's; the class log-likelihoods are
// classify/'s. Each output is computed only when asked for.
#include "application/classifier/classifier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>  // INT32_MIN, INT32_MAX
#include <limits>
#include <map>
#include <new>  // std::bad_alloc
#include <utility>

#include "classify/scoring.h"
#include "io/textio/utf8.h"  // utf8_text: category names for side files
#include "numerics/elementary/elementary.h"
#include "numerics/parallel/thread_pool.h"

namespace gmmsig {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Samples decided together: bounds the working storage of a call.
constexpr std::size_t kRun = 256;

LabelType label_type_of(long lowest, long highest) {
  lowest = std::min(lowest, 0L);
  if (lowest >= 0)
    return highest <= 255     ? LabelType::byte
           : highest <= 65535 ? LabelType::uint16
                              : LabelType::uint32;
  return lowest >= -32768 && highest <= 32767 ? LabelType::int16 : LabelType::int32;
}

// Either test alone can reject a sample, so either one makes a reject label necessary.
bool rejects(const ClassifierOptions &o) { return o.reject_fraction > 0 || o.min_posterior > 0; }

}  // namespace

// The set split into one class per component: each a lone subclass sharing the set's subclass,
// numbered from 1 and titled "component k".
struct Classifier::Split {
  // Builds titles, then classes, then the set, because each later part points into the storage of
  // the earlier one. The vectors must not grow afterwards, and a copy of a Split would still point
  // into the original, which is why the classifier holds it by pointer.
  explicit Split(const SigSet &S) {
    // All titles are made before any address is taken: growing the vector moves its strings and
    // would leave classtitle dangling.
    for (int c = 0; c < S.nclasses; ++c)
      for (int k = 0; k < S.classes[c].nsubclasses; ++k)
        titles.push_back("component " + std::to_string(titles.size() + 1));
    classes.resize(titles.size());
    std::size_t j = 0;
    for (int c = 0; c < S.nclasses; ++c) {
      // j runs on across classes, so it is the component's position in the whole set. With classes
      // of 2 and 3 subclasses, the first subclass of the second class has j = 2 and becomes number
      // 3, "component 3".
      for (int k = 0; k < S.classes[c].nsubclasses; ++k, ++j) {
        ClassSig &one = classes[j];
        one = ClassSig{};
        one.classnum = static_cast<long>(j + 1);
        one.classtitle = &titles[j][0];
        one.used = 1;
        one.nsubclasses = 1;
        // The subclass is borrowed, not copied: its means and other arrays stay in the caller's
        // set, which must therefore outlive the split.
        one.subsigs = &S.classes[c].subsigs[k];
      }
    }
    set = SigSet{};
    set.nbands = S.nbands;
    set.nclasses = static_cast<int>(classes.size());
    set.classes = classes.empty() ? nullptr : classes.data();
  }
  std::vector<std::string> titles;
  std::vector<ClassSig> classes;
  SigSet set;
};

// Settles the label rule first, then the label range, the reject label, the raster type and last
// the decision rule. Since ok() tests rule_, and rule_ is made only after every check has passed,
// an early return leaves a refused classifier. The options are copied but the set is kept by
// address.
Classifier::Classifier(const SigSet &set, const ClassifierOptions &options)
    : set_(&set), decision_set_(&set), options_(options) {
  try {
    // This order, class by class and subclass by subclass, is the one Split numbers by, so
    // position w means the same component in both kinds of segmentation.
    for (int c = 0; c < set.nclasses; ++c)
      for (int k = 0; k < set.classes[c].nsubclasses; ++k) components_.emplace_back(c, k);
    // With the split as decision set each component is a class of its own, so the ordinary class
    // decision already yields components. Weighted segmentation keeps the original set and looks
    // for the component in a separate step.
    if (options_.segment == Segmentation::unweighted) {
      split_ = new Split(set);
      decision_set_ = &split_->set;
    }
    // The label rule.
    switch (options_.label) {
      case LabelRule::number: kind_ = LabelKind::number; break;
      case LabelRule::position: kind_ = LabelKind::position; break;
      case LabelRule::name: kind_ = LabelKind::name; break;
      case LabelRule::automatic: kind_ = default_label_kind(set, options_.raster); break;
    }
    // Tests kind_ and not the option, so a number rule reached through automatic is checked too.
    // Segmentation is exempt because its labels are component positions, not class numbers.
    if (options_.raster && kind_ == LabelKind::number && !segment()) {
      for (int c = 0; c < set.nclasses; ++c) {
        const long num = set.classes[c].classnum;
        if (!is_raster_label(num)) {
          refuse(ClassifierFault::signature_set,
                 "class " + std::to_string(c + 1) + " has class number " + std::to_string(num) +
                     "; number labels on a raster need class numbers other than 0 (the label of "
                     "nodata) that fit in 32 bits");
          return;
        }
      }
    }
    // Titles as labels of a table: two classes with one title would be one label and two columns
    // of one name, which no reader can tell apart.
    if (!options_.raster && kind_ == LabelKind::name && !segment()) {
      // Maps each title to the first class that has it. For titles a, b, a the third emplace
      // inserts nothing and returns the entry of class 0, so the message names classes 1 and 3.
      // The raw text is compared; the UTF-8 conversion serves the message.
      std::map<std::string, int> first_of;
      for (int c = 0; c < set.nclasses; ++c) {
        const std::string text = class_label_text(set, c, LabelKind::name);
        const auto seen = first_of.emplace(text, c);
        if (!seen.second) {
          refuse(ClassifierFault::signature_set,
                 "classes " + std::to_string(seen.first->second + 1) + " and " +
                     std::to_string(c + 1) + " are both labelled \"" + utf8_text(text) +
                     "\" by name, so name labels cannot tell them apart; label by number or "
                     "position, or give the classes distinct titles");
          return;
        }
      }
    }
    if (segment()) {
      lowest_ = 1;
      highest_ = nlabels();
    } else {
      label_range(set, kind_, &lowest_, &highest_);
    }
    // Without a rejection test no sample could ever get this value, so it is refused rather than
    // silently ignored.
    if (options_.reject_value_given && !rejects(options_)) {
      refuse(ClassifierFault::reject_value,
             std::to_string(options_.reject_value) +
                 ": a reject value needs a reject fraction or a minimum posterior");
      return;
    }
    if (rejects(options_)) {
      if (options_.reject_value_given) {
        // The range is tested on the long long before it is narrowed, as long has just 32 bits on
        // some platforms and the cast could otherwise change the value.
        if (options_.reject_value < INT32_MIN || options_.reject_value > INT32_MAX) {
          refuse(ClassifierFault::reject_value,
                 std::to_string(options_.reject_value) + ": not a whole number within 32 bits");
          return;
        }
        reject_label_ = static_cast<long>(options_.reject_value);
      } else {
        // One above the largest label and at least 1: neither 0 (no data) nor any class's.
        reject_label_ = std::max(1L, highest_ + 1);
      }
      // A given value may lie between class labels: with classes 1 and 5, 3 is accepted, while 0,
      // 1 and 5 are refused. A clash would make rejected samples indistinguishable from nodata or
      // from a class.
      bool taken = reject_label_ == 0;
      for (int w = 0; w < nlabels() && !taken; ++w) taken = label_of(w) == reject_label_;
      if (taken) {
        refuse(ClassifierFault::reject_value,
               std::to_string(reject_label_) +
                   ": the label of no data or of a class; give another value");
        return;
      }
      // The range must take in the reject label before the label type is chosen and the category
      // table is sized, since both rely on lowest_ and highest_.
      lowest_ = std::min(lowest_, reject_label_);
      highest_ = std::max(highest_, reject_label_);
    }
    // Samples without data are labelled 0, so the range has to reach it even when the class labels
    // start higher.
    lowest_ = std::min(lowest_, 0L);
    // Decisions hands labels out as std::int32_t, so a raster label beyond that range would be
    // changed by the cast.
    if (options_.raster && (lowest_ < INT32_MIN || highest_ > INT32_MAX)) {
      refuse(ClassifierFault::signature_set, "labels from " + std::to_string(lowest_) + " to " +
                                                 std::to_string(highest_) +
                                                 " do not fit in a 32-bit label raster");
      return;
    }
    label_type_ = label_type_of(lowest_, highest_);
    // Written as a negated range so that not-a-number is refused as well: every comparison with it
    // is false, and a plain test for below 0 or above the maximum would let it through.
    if (!(options_.smooth_weight >= 0 && options_.smooth_weight <= GMMSIG_CONTEXTUAL_MAX_WEIGHT)) {
      refuse(ClassifierFault::options, "smoothing weight " +
                                           std::to_string(options_.smooth_weight) +
                                           ": must be a number from 0 to 16 (0: no smoothing)");
      return;
    }
    if (options_.smooth_sweeps < 1 || options_.smooth_sweeps > GMMSIG_CONTEXTUAL_MAX_SWEEPS) {
      refuse(
          ClassifierFault::options,
          "smoothing sweeps " + std::to_string(options_.smooth_sweeps) + ": must be from 1 to 64");
      return;
    }
    // Priors go with decision classes, not labels. For 3 classes of 2 subclasses each, weighted
    // segmentation takes 3 priors and unweighted takes 6.
    if (!options_.priors.empty() &&
        options_.priors.size() != static_cast<std::size_t>(decision_set_->nclasses)) {
      refuse(ClassifierFault::options,
             "priors: " + std::to_string(options_.priors.size()) + " given for " +
                 std::to_string(decision_set_->nclasses) +
                 (options_.segment == Segmentation::unweighted ? " components" : " classes"));
      return;
    }
    std::string message;
    // The callback captures nothing, so that it can convert to a plain function pointer; the
    // string it appends to travels through the user argument instead.
    const int status = gmmsig_decision_rule_new(
        decision_set_, options_.priors.empty() ? nullptr : options_.priors.data(),
        options_.reject_fraction, options_.min_posterior, &rule_,
        [](void *user, const char *text) { *static_cast<std::string *>(user) += text; }, &message);
    if (status != GMMSIG_OK) {
      // Cleared before refuse(), which frees rule_, so that nothing a failed call may have left
      // there is used or freed.
      rule_ = nullptr;
      if (status == GMMSIG_OUT_OF_MEMORY)
        refuse(ClassifierFault::memory, "out of memory");
      else
        refuse(ClassifierFault::options, message.empty() ? "refused" : message);
    }
  } catch (const std::bad_alloc &) {
    // As the exception stops here, the constructor still completes and the destructor will run
    // later. A split that was already made is therefore left for the destructor to delete.
    gmmsig_decision_rule_free(rule_);
    rule_ = nullptr;
    fault_ = ClassifierFault::memory;
    error_ = "out of memory";
  }
}

// The rule goes before the split, whose set it may have been made from.
Classifier::~Classifier() {
  gmmsig_decision_rule_free(rule_);
  delete split_;
}

// Leaves rule_ null, which is what makes ok() false. It does not end construction, so the
// constructor must return straight after calling it.
bool Classifier::refuse(ClassifierFault fault, const std::string &why) {
  gmmsig_decision_rule_free(rule_);
  rule_ = nullptr;
  fault_ = fault;
  error_ = why;
  return false;
}

// Reads the decision set, not the original one: in unweighted segmentation the titles found are
// those Split wrote, and in weighted segmentation they are still the class titles.
std::string Classifier::class_name(int c) const {
  return class_label_text(*decision_set_, c, LabelKind::name);
}

std::string Classifier::class_heading(int c) const {
  return class_label_text(*decision_set_, c, kind_);
}

// This can differ from nclasses(). With classes of 2 and 3 subclasses, weighted segmentation has 5
// labels but 2 decision classes; unweighted has 5 of both. Arrays per label and arrays per class
// therefore need their own strides.
int Classifier::nlabels() const {
  return segment() ? static_cast<int>(components_.size()) : set_->nclasses;
}

// Takes a position from 0 to nlabels() - 1. kUnclassified and kRejected are negative and must be
// handled by the caller first. In segmentation the label rule plays no part.
long Classifier::label_of(int w) const { return segment() ? w + 1L : class_label(*set_, w, kind_); }

std::string Classifier::label_text(int w) const {
  return segment() ? std::to_string(w + 1) : class_label_text(*set_, w, kind_);
}

std::string Classifier::category_name(int w) const {
  return segment() ? "component " + std::to_string(w + 1)
                   : class_label_text(*set_, w, LabelKind::name);
}

// For a class, the subclass means are averaged by their pi; for a component, its own mean is
// returned unchanged.
std::vector<double> Classifier::label_mean(int w) const {
  const int nb = set_->nbands;
  std::vector<double> mean(static_cast<std::size_t>(nb), 0.0);
  if (segment()) {
    const auto ck = components_[static_cast<std::size_t>(w)];
    const SubSig &sub = set_->classes[ck.first].subsigs[ck.second];
    std::copy(sub.means, sub.means + nb, mean.begin());
    return mean;
  }
  const ClassSig &cls = set_->classes[w];
  double wsum = 0.0;
  for (int s = 0; s < cls.nsubclasses; ++s) wsum += cls.subsigs[s].pi;
  for (int s = 0; s < cls.nsubclasses; ++s) {
    // Dividing by the sum lets the weights have any scale: pi of 2 and 6 count as 0.25 and 0.75.
    // When the sum is not above 0 the subclasses count equally, which avoids a division by zero.
    const double weight = wsum > 0.0 ? cls.subsigs[s].pi / wsum : 1.0 / cls.nsubclasses;
    for (int b = 0; b < nb; ++b)
      mean[static_cast<std::size_t>(b)] += weight * cls.subsigs[s].means[b];
  }
  return mean;
}

std::vector<unsigned char> Classifier::palette(const std::vector<int> &mean_bands) const {
  const int n = nlabels();
  // Two entries more than labels: black in front and grey behind. For 3 labels that is 15 bytes,
  // with the labels at bytes 3 to 11 and the grey at 12 to 14.
  std::vector<unsigned char> rgb(3 * static_cast<std::size_t>(n + 2), 0);
  std::fill(rgb.end() - 3, rgb.end(), 128);
  if (mean_bands.empty()) {
    for (int c = 0; c < n; ++c) label_colour(c, &rgb[3 * (static_cast<std::size_t>(c) + 1)]);
    return rgb;
  }
  // From here mean_bands must hold at least three band numbers, each from 1 to the set's band
  // count; they index the mean vector without a check.
  std::vector<double> means(3 * static_cast<std::size_t>(n), 0.0);
  for (int c = 0; c < n; ++c) {
    const std::vector<double> mean = label_mean(c);
    for (int k = 0; k < 3; ++k)
      means[3 * c + k] = mean[static_cast<std::size_t>(mean_bands[k] - 1)];
  }
  for (int k = 0; k < 3; ++k) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int c = 0; c < n; ++c) {
      lo = std::min(lo, means[3 * c + k]);
      hi = std::max(hi, means[3 * c + k]);
    }
    for (int c = 0; c < n; ++c) {
      // Label means of 10, 20 and 30 give 0, 0.5 and 1, stored as 0, 128 and 255. If all labels
      // share one mean there is no range to divide by, and each gets the middle value 128. The
      // stretch depends on the labels present, so colours do not compare between sets.
      const double t = hi > lo ? (means[3 * c + k] - lo) / (hi - lo) : 0.5;
      rgb[3 * (c + 1) + k] = static_cast<unsigned char>(std::lround(255.0 * t));
    }
  }
  return rgb;
}

// The table is dense, with the index equal to the label value, so its size follows the largest
// label and not the number of labels. The palette must have the layout palette() gives for this
// classifier.
std::vector<LabelCategory> Classifier::categories(const std::vector<unsigned char> &palette) const {
  std::vector<LabelCategory> table;
  // With negative labels alone and nothing above them there is no index to fill, and the size
  // computed below would make no sense.
  if (highest_ < 0) return table;
  table.resize(static_cast<std::size_t>(highest_) + 1, LabelCategory{0, {0, 0, 0}, ""});
  for (std::size_t v = 0; v < table.size(); ++v) table[v].value = static_cast<long>(v);
  for (int w = 0; w < nlabels(); ++w) {
    const long v = label_of(w);
    // A negative label cannot index the table, so it goes without a colour or name.
    if (v < 0) continue;
    LabelCategory &entry = table[static_cast<std::size_t>(v)];
    std::copy_n(&palette[3 * (static_cast<std::size_t>(w) + 1)], 3, entry.rgb);
    entry.name = utf8_text(category_name(w));
  }
  // Skips the -1 that stands for no rejection. Any other value from 0 up is inside the table,
  // because the constructor raised highest_ to it.
  if (reject_label_ >= 0) {
    LabelCategory &entry = table[static_cast<std::size_t>(reject_label_)];
    std::fill_n(entry.rgb, 3, 128);
    entry.name = "rejected";
  }
  return table;
}

int Classifier::contextual_halo() const {
  return options_.smooth_weight > 0 ? gmmsig_contextual_halo(options_.smooth_sweeps) : 0;
}

// The contextual window of a raster window: its place in the image and its core. False when the
// geometry does not hold (gmmsig::contextual_labels checks the rest: the core inside the window,
// the window inside the image, the halo).
bool Classifier::contextual_window(const SampleWindow &window, gmmsig_contextual_window *cw) const {
  // The product is formed in std::size_t so that large int dimensions do not overflow before the
  // comparison with count.
  if (window.rows < 1 || window.cols < 1 || window.halo < 0 || window.samples == nullptr ||
      static_cast<std::size_t>(window.rows) * static_cast<std::size_t>(window.cols) != window.count)
    return false;
  cw->image_rows = window.image_rows;
  cw->image_cols = window.image_cols;
  cw->row0 = window.row0;
  cw->col0 = window.col0;
  cw->rows = window.rows;
  cw->cols = window.cols;
  // A core_rows of 0 means the whole window, so the other core fields are then ignored and
  // replaced.
  if (window.core_rows > 0) {
    cw->core_row = window.core_row;
    cw->core_col = window.core_col;
    cw->core_rows = window.core_rows;
    cw->core_cols = window.core_cols;
  } else {
    cw->core_row = cw->core_col = 0;
    cw->core_rows = window.rows;
    cw->core_cols = window.cols;
  }
  // The scores and flags pointers are not set here; the caller must fill them in before passing
  // the window on.
  cw->nlabels = nlabels();
  return true;
}

// Per sample of the window: the class log-likelihoods, the label scores the decision compares
// (class terms, or component terms ln(prior / sum) + ln(pi) + log density in weighted
// segmentation, ln(pi) left out for a lone subclass as the per-sample rule does) and the flags of
// the contextual step (no data; rejected by the per-sample tests).
void Classifier::label_scores(const SampleWindow &window, std::vector<double> *loglik,
                              std::vector<double> *scores, std::vector<unsigned char> *flags,
                              ThreadPool *pool) const {
  // Three strides are in use: nb for samples, nc for log-likelihoods and nl for scores. nc and nl
  // differ in weighted segmentation, so the two result arrays cannot share an offset.
  const std::size_t nb = static_cast<std::size_t>(set_->nbands);
  const std::size_t nc = static_cast<std::size_t>(decision_set_->nclasses);
  const std::size_t nl = static_cast<std::size_t>(nlabels());
  const bool weighted = options_.segment == Segmentation::weighted;
  loglik->resize(window.count * nc);
  scores->resize(window.count * nl);
  flags->assign(window.count, 0);
  const bool tests = options_.reject_fraction > 0 || options_.min_posterior > 0;
  std::vector<double> log_prior(nc, 0.0), zero(nc, 0.0);
  // A score is the log-likelihood plus the prior term, so scoring all zeros leaves the prior term
  // alone.
  gmmsig_decision_scores(rule_, zero.data(), log_prior.data());  // ln(prior / sum) per class
  // Each range writes just the rows of its own samples, so threads need no lock. A range of 600
  // samples is worked in runs of 256, 256 and 88.
  const auto runs = [&](std::size_t begin, std::size_t end) {
    std::vector<double> class_terms(nc);
    for (std::size_t first = begin; first < end; first += kRun) {
      const std::size_t count = std::min(kRun, end - first);
      ClassLogLikelihood_batch(window.samples + first * nb, static_cast<int>(count),
                               loglik->data() + first * nc, decision_set_, 1);
      for (std::size_t i = first; i < first + count; ++i) {
        double *ls = loglik->data() + i * nc;
        double *t = scores->data() + i * nl;
        // The batch call above has already scored this sample along with its run, so those values
        // are overwritten here.
        if (window.valid != nullptr && window.valid[i] == 0) {
          std::fill(ls, ls + nc, kNaN);
          std::fill(t, t + nl, kNaN);
          (*flags)[i] = GMMSIG_CONTEXTUAL_NODATA;
          continue;
        }
        const double *xs = window.samples + i * nb;
        if (tests) {  // without rejection tests nothing is rejected
          gmmsig_decision d;
          // Asks for no posteriors, as just the rejection flag is needed. A sample without any
          // class has a negative class_index and is not flagged as rejected.
          gmmsig_decide_parts(rule_, xs, ls, 0, nullptr, &d);
          if (d.class_index >= 0 && d.rejected != 0) (*flags)[i] = GMMSIG_CONTEXTUAL_REJECTED;
        }
        if (!weighted) {
          gmmsig_decision_scores(rule_, ls, t);
          continue;
        }
        // In weighted segmentation the decision set is the original set, so log_prior can be
        // indexed by the component's class c.
        for (std::size_t w = 0; w < nl; ++w) {
          const int c = components_[w].first, k = components_[w].second;
          const SubSig &sub = set_->classes[c].subsigs[k];
          double v = log_prior[static_cast<std::size_t>(c)];
          if (set_->classes[c].nsubclasses > 1) v = v + gmmsig_log(sub.pi);
          t[w] = v + gmmsig_subclass_loglik(set_, c, k, xs);
        }
      }
    }
  };
  if (pool != nullptr && pool->size() > 1)
    parallel_for(*pool, window.count, runs);
  else
    runs(0, window.count);
}

// Uses the same scores and flags as decide_contextual, so the counts match the decision they
// prepare. Allocation failures become a status here because no caller within the class catches
// them.
int Classifier::count_context(const SampleWindow &window, gmmsig_contextual_stats *stats,
                              ThreadPool *pool) const {
  gmmsig_contextual_window cw;
  if (!ok() || stats == nullptr || !contextual_window(window, &cw)) return GMMSIG_REJECTED;
  try {
    std::vector<double> loglik, scores;
    std::vector<unsigned char> flags;
    label_scores(window, &loglik, &scores, &flags, pool);
    cw.scores = scores.data();
    cw.flags = flags.data();
    return contextual_stats_add(stats, &cw, pool);
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
}

// Scores the whole window but writes the core alone. It may throw std::bad_alloc, which decide()
// turns into a status.
int Classifier::decide_contextual(const SampleWindow &window, const Decisions &out,
                                  ThreadPool *pool) const {
  gmmsig_contextual_window cw;
  if (!contextual_window(window, &cw)) return GMMSIG_REJECTED;
  std::vector<double> loglik, scores;
  std::vector<unsigned char> flags;
  label_scores(window, &loglik, &scores, &flags, pool);
  cw.scores = scores.data();
  cw.flags = flags.data();
  const std::size_t core = static_cast<std::size_t>(cw.core_rows * cw.core_cols);
  const std::size_t nc = static_cast<std::size_t>(decision_set_->nclasses);
  const std::size_t nl = static_cast<std::size_t>(nlabels());
  const bool weighted = options_.segment == Segmentation::weighted;
  const bool want_posterior = out.posteriors != nullptr || out.confidence != nullptr;
  std::vector<int> winners(core);
  // Left empty in weighted segmentation, where the labels are components but the posteriors
  // reported are per class; those are formed from the log-likelihoods further down.
  std::vector<double> posterior(want_posterior && !weighted ? core * nl : 0);
  const int status =
      contextual_labels(&cw, options_.smooth_weight, options_.smooth_sweeps, pool, winners.data(),
                        posterior.empty() ? nullptr : posterior.data());
  // Up to this point no output has been touched, so a refused window leaves the caller's arrays as
  // they were.
  if (status != GMMSIG_OK) return status;
  for (std::size_t o = 0; o < core; ++o) {
    // Two indexes run side by side: o counts core samples for the outputs, winners and posterior,
    // and i is the same sample in the window, for flags and loglik. In a window 10 columns wide
    // with a core 8 wide starting at row 1, column 1, o = 9 is core row 1, column 1, hence window
    // row 2, column 2 and i = 22.
    const std::size_t i =
        static_cast<std::size_t>(cw.core_row + static_cast<long>(o) / cw.core_cols) *
            static_cast<std::size_t>(cw.cols) +
        static_cast<std::size_t>(cw.core_col + static_cast<long>(o) % cw.core_cols);
    const int w = winners[o];
    const bool valid = flags[i] != GMMSIG_CONTEXTUAL_NODATA;
    if (out.winners != nullptr) out.winners[o] = w;
    if (out.labels != nullptr)
      out.labels[o] = static_cast<std::int32_t>(w >= 0           ? label_of(w)
                                                : w == kRejected ? reject_label_
                                                                 : 0);
    if (out.loglik != nullptr) std::copy_n(&loglik[i * nc], nc, out.loglik + o * nc);
    if (out.scores != nullptr) {
      // Computed again from loglik rather than copied from scores, which in weighted segmentation
      // holds one term per component where the output wants one per class.
      if (valid)
        gmmsig_decision_scores(rule_, &loglik[i * nc], out.scores + o * nc);
      else
        std::fill(out.scores + o * nc, out.scores + (o + 1) * nc, kNaN);
    }
    if (!want_posterior) continue;
    // Stands in for the output when confidence is wanted without posteriors.
    std::vector<double> own(nc);
    double *ps = out.posteriors != nullptr ? out.posteriors + o * nc : own.data();
    if (!valid)
      std::fill(ps, ps + nc, kNaN);
    else if (weighted)
      gmmsig_posteriors(&loglik[i * nc], static_cast<int>(nc),
                        options_.priors.empty() ? nullptr : options_.priors.data(), ps, nullptr);
    else
      std::copy_n(&posterior[o * nl], nl, ps);
    if (out.confidence != nullptr) {
      double top = ps[0];
      for (std::size_t c = 1; c < nc; ++c) top = std::max(top, ps[c]);
      out.confidence[o] = valid ? top : kNaN;
    }
  }
  return GMMSIG_OK;
}

// Checks the window, then hands it to the contextual or the per-sample path. No exception for lack
// of memory leaves it.
int Classifier::decide(const SampleWindow &window, const Decisions &out, ThreadPool *pool) const {
  if (!ok()) return GMMSIG_REJECTED;
  if (window.count > 0 && window.samples == nullptr) return GMMSIG_REJECTED;
  // A geometry of 0 x 0 passes as a plain run of samples; if either dimension is set, the product
  // must equal count.
  if (window.rows < 0 || window.cols < 0 || window.halo < 0 ||
      ((window.rows != 0 || window.cols != 0) &&
       static_cast<std::size_t>(window.rows) * static_cast<std::size_t>(window.cols) !=
           window.count))
    return GMMSIG_REJECTED;
  // This path needs real rows and columns: contextual_window() refuses a plain run of samples once
  // smoothing is on.
  if (options_.smooth_weight > 0) {
    try {
      return decide_contextual(window, out, pool);
    } catch (const std::bad_alloc &) {
      return GMMSIG_OUT_OF_MEMORY;
    }
  }
  // The per-sample decision: each run of samples scored and decided on its own, so the split
  // among threads changes no bit. A contextual decision takes this step's place: it scores the
  // whole window (halo included) into class scores first, then chooses every winner from those
  // scores and the window's geometry, and forms the other outputs from the same scores.
  try {
    const auto runs = [&](std::size_t begin, std::size_t end) {
      for (std::size_t first = begin; first < end; first += kRun)
        decide_run(window, first, std::min(kRun, end - first), out);
    };
    if (pool != nullptr && pool->size() > 1)
      parallel_for(*pool, window.count, runs);
    else
      runs(0, window.count);
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  return GMMSIG_OK;
}

void Classifier::decide_run(const SampleWindow &window, std::size_t first, std::size_t count,
                            const Decisions &out) const {
  const std::size_t nb = static_cast<std::size_t>(set_->nbands);
  const std::size_t nc = static_cast<std::size_t>(decision_set_->nclasses);
  const double *x = window.samples + first * nb;
  // A label is derived from the winner, so asking for labels alone still requires the decision.
  const bool want_winner = out.winners != nullptr || out.labels != nullptr;
  const bool want_posterior = out.posteriors != nullptr || out.confidence != nullptr;
  const double *priors = options_.priors.empty() ? nullptr : options_.priors.data();

  std::vector<double> own_loglik(out.loglik != nullptr ? 0 : count * nc);
  std::vector<double> own_posterior(out.posteriors == nullptr && want_posterior ? count * nc : 0);
  // ll and post already point at the run's first sample, whether in the caller's array or in local
  // storage, and are indexed by s. The other outputs are whole arrays indexed by i = first + s.
  double *ll = out.loglik != nullptr ? out.loglik + first * nc : own_loglik.data();
  double *post = out.posteriors != nullptr ? out.posteriors + first * nc
                 : want_posterior          ? own_posterior.data()
                                           : nullptr;

  // Class log-likelihoods; in weighted segmentation with winners wanted, every component is
  // scored once and the class values formed from those densities (the same bits). When that
  // cannot be done (memory), the components are found one sample at a time below.
  const bool weighted = options_.segment == Segmentation::weighted;
  std::vector<int> components;
  bool scored = false;
  if (weighted && want_winner) {
    components.resize(count);
    scored = gmmsig_most_probable_components(set_, x, count, priors, components.data(), nullptr,
                                             nullptr, ll) == GMMSIG_OK;
  }
  // Also the route when no component is needed, and it fills ll afresh if the joint scoring above
  // did not succeed.
  if (!scored) ClassLogLikelihood_batch(x, static_cast<int>(count), ll, decision_set_, 1);

  const unsigned parts = want_posterior ? GMMSIG_DECIDE_POSTERIOR : 0u;
  // When log-likelihoods or scores are all that is wanted, the decision is skipped for each
  // sample.
  const bool decides = want_winner || want_posterior;
  for (std::size_t s = 0; s < count; ++s) {
    const std::size_t i = first + s;
    const double *xs = x + s * nb;
    double *ls = ll + s * nc;
    double *ps = post != nullptr ? post + s * nc : nullptr;
    const bool valid = window.valid == nullptr || window.valid[i] != 0;
    int w = kUnclassified;
    if (!valid) {
      // The run was scored without looking at the valid mask, so whatever came out for this sample
      // is replaced. The winner stays kUnclassified, which gives label 0.
      std::fill(ls, ls + nc, kNaN);
      if (ps != nullptr) std::fill(ps, ps + nc, kNaN);
      if (out.scores != nullptr) std::fill(out.scores + i * nc, out.scores + (i + 1) * nc, kNaN);
      if (out.confidence != nullptr) out.confidence[i] = kNaN;
    } else {
      if (decides) {
        gmmsig_decision d;
        gmmsig_decide_parts(rule_, xs, ls, parts, ps, &d);
        // The missing class is tested first, so a sample no class explains is unclassified even if
        // the rejection flag is set.
        w = d.class_index < 0 ? kUnclassified : d.rejected != 0 ? kRejected : d.class_index;
        // Rejection is judged on the class; a sample that passes then gets the best component of
        // the whole set, which need not belong to the winning class. If class A has components
        // worth 0.3 and 0.3 and class B one worth 0.4, A wins as a class with 0.6, but the label
        // is B's component.
        if (w >= 0 && weighted) {
          const int component =
              scored ? components[s]
                     : gmmsig_most_probable_component(set_, xs, priors, nullptr, nullptr);
          w = component < 0 ? kUnclassified : component;
        }
      }
      if (out.scores != nullptr) gmmsig_decision_scores(rule_, ls, out.scores + i * nc);
      if (out.confidence != nullptr) {
        // The largest posterior: the winner's by the arithmetic, rejected or not.
        double top = ps[0];
        for (std::size_t c = 1; c < nc; ++c) top = std::max(top, ps[c]);
        out.confidence[i] = top;
      }
    }
    if (out.winners != nullptr) out.winners[i] = w;
    if (out.labels != nullptr)
      out.labels[i] = static_cast<std::int32_t>(w >= 0           ? label_of(w)
                                                : w == kRejected ? reject_label_
                                                                 : 0);
  }
}

}  // namespace gmmsig
