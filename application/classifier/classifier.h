// The decision of classification for windows of samples: which label every sample gets from a
// prepared signature set (the class of largest posterior with priors, or the most probable
// component in segmentation), its rejection by distance or by posterior, and what a front end
// writes beside the labels (class log-likelihoods, decision scores, posteriors, confidence). It
// owns the label rule (class numbers, positions or names; the label of nodata and of rejected
// samples), the label raster's type and its colour and category table, so that gmmclassify, the
// Python package and any other front end decide and describe alike. C++ only; nothing here
// prints, exits or lets an exception out.
#ifndef GMMSIG_APPLICATION_CLASSIFIER_H
#define GMMSIG_APPLICATION_CLASSIFIER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "application/contextual/contextual.h"
#include "application/decision/decision.h"
#include "application/labels/labels.h"
#include "sigset/sigset.h"

namespace gmmsig {

class ThreadPool;

// How samples are labelled.
enum class Segmentation {
  none,      // by class: the class of largest posterior
  weighted,  // by the most probable component of the whole set: ln(prior) + ln(pi) + density
  // by the component of largest density, the weights dropped: exactly the decision on the set
  // split into one class per component (each a lone subclass, as splitting a mixture writes it)
  unweighted,
};

// The label rule: automatic is number when the class numbers can be labels (distinct and, for a
// raster, not 0 and within 32 bits), else position.
enum class LabelRule { automatic, number, position, name };

struct ClassifierOptions {
  LabelRule label = LabelRule::automatic;
  bool raster = false;  // labels of a raster: 0 is nodata, values within 32 bits, a label type
  Segmentation segment = Segmentation::none;
  // One relative prior per decision class (the set's classes, or its components in unweighted
  // segmentation), in order; empty: equal priors, which leave the log-likelihoods as they are.
  std::vector<double> priors;
  double reject_fraction = 0;  // chi-square fraction of the distance test, 0: no test
  double min_posterior = 0;    // smallest posterior a winner keeps, 0: no test
  // The label of rejected samples (rasters); not given: one above the largest label, at least 1.
  bool reject_value_given = false;
  long long reject_value = 0;
  // Contextual decision (application/contextual/contextual.h): the weight of the Potts prior over
  // the 8 neighbours, 0 to GMMSIG_CONTEXTUAL_MAX_WEIGHT; 0 decides every sample on its own. With a
  // weight above 0, decide() labels raster windows (a geometry and its place in the image) with
  // the prior acting on the scores that decide each sample alone: the class terms loglik +
  // ln(prior / sum), or in segmentation the component terms (with their weights when weighted).
  double smooth_weight = 0;
  int smooth_sweeps = 5;  // sweeps of the contextual decision, 1 to GMMSIG_CONTEXTUAL_MAX_SWEEPS
};

// Winners that are not a label position.
constexpr int kUnclassified = -1;  // no data, or nothing gives the sample a density above 0
constexpr int kRejected = -2;      // too far from its class, or its posterior too small

// Why a Classifier could not be made.
enum class ClassifierFault {
  none,
  options,        // an option is out of range or does not fit the set (priors, fractions)
  reject_value,   // the reject value: error() starts with the value and says what is wrong
  signature_set,  // the set cannot be labelled so (class numbers that cannot be raster labels)
  memory,
};

// The value type of a label raster: the smallest that holds 0, every label and the reject label.
enum class LabelType { byte, uint16, uint32, int16, int32 };

// A window of consecutive samples, nbands doubles each.
struct SampleWindow {
  const double *samples = nullptr;
  std::size_t count = 0;
  // 0 marks a sample without data (a pixel whose band is at nodata or not finite): it gets no
  // label (0), kUnclassified and not-a-number values. Null: every sample has data.
  const unsigned char *valid = nullptr;
  // Raster geometry of the window: rows x cols samples in row order (0 x 0: a plain run of
  // samples, as a table gives). The per-sample decision only checks it; a contextual decision
  // reads it with the halo, the rows and columns on every side that are context only. This is
  // where the contextual step plugs in: it takes the class scores of the whole window (halo
  // included) and chooses the winners in place of the per-sample choice.
  int rows = 0, cols = 0, halo = 0;
  // The window's place in its image (a contextual decision needs it: the colouring of its updates
  // follows the image's rows and columns, and a side at the image's edge needs no halo): its first
  // sample's row and column, and the image's size; and the core that a contextual decision
  // decides, its first row and column in the window and its size (core_rows 0: the whole window).
  // Around the core the window holds contextual_halo() rows and columns, or as many as the image
  // has on that side.
  long row0 = 0, col0 = 0, image_rows = 0, image_cols = 0;
  long core_row = 0, core_col = 0, core_rows = 0, core_cols = 0;
};

// What a call computes, each output null when not wanted; nothing that only an output not asked
// for needs is computed (no normaliser without posteriors, confidence or a minimum posterior; no
// component scores outside segmentation; no distance without the distance test). Per sample s:
struct Decisions {
  int *winners = nullptr;  // label position (from 0), kUnclassified or kRejected
  // label value; 0 for none, the reject label for rejected (checked to fit for a raster)
  std::int32_t *labels = nullptr;
  double *loglik = nullptr;      // nclasses() class log-likelihoods at s * nclasses()
  double *scores = nullptr;      // nclasses() terms loglik + ln(prior / sum of priors)
  double *posteriors = nullptr;  // nclasses() posterior probabilities (all 0: unclassified)
  double *confidence = nullptr;  // the largest posterior (0 for unclassified)
};

// One colour table entry of a label raster.
struct LabelCategory {
  long value;
  unsigned char rgb[3];
  std::string name;
};

// The decision for a prepared set (classify/prepare.h or ClassLogLikelihood_init). The set must
// outlive the classifier and not change while it is used; decide may be called from any number of
// threads at once. Neither copied nor moved.
class Classifier {
 public:
  // On a refused option or set, ok() is false, fault() says which kind and error() why.
  Classifier(const SigSet &set, const ClassifierOptions &options);
  ~Classifier();
  Classifier(const Classifier &) = delete;
  Classifier &operator=(const Classifier &) = delete;

  bool ok() const { return rule_ != nullptr; }
  ClassifierFault fault() const { return fault_; }
  const std::string &error() const { return error_; }
  const SigSet &set() const { return *set_; }
  const ClassifierOptions &options() const { return options_; }
  bool segment() const { return options_.segment != Segmentation::none; }

  // The decision classes, whose log-likelihoods and posteriors are reported: the set's classes,
  // or its components in unweighted segmentation. class_name(c) describes class c's band in an
  // output of one band per class: its title (its number when it has none), "component k".
  int nclasses() const { return decision_set_->nclasses; }
  std::string class_name(int c) const;
  // Decision class c under the label rule, as a table's column heading names it (its number,
  // position or title; a component's number).
  std::string class_heading(int c) const;
  // The decision classes as a signature set (the set itself, or its split into components, each
  // class numbered from 1 and titled "component k"): a priors table of the decision classes is
  // read against it. Valid while the classifier lives.
  const SigSet &decision_set() const { return *decision_set_; }

  // Labels a sample can get: the classes, or the components in segmentation.
  int nlabels() const;
  // The label of position w as a number (class number, position + 1, component + 1) and as text.
  long label_of(int w) const;
  std::string label_text(int w) const;
  // The name of label w in a raster's category table: the class's title, or "component k".
  std::string category_name(int w) const;
  // The label of rejected samples, or -1 when nothing is rejected.
  long reject_label() const { return reject_label_; }
  // The smallest and largest label values, 0 (nodata) and the reject label included.
  long lowest_label() const { return lowest_; }
  long highest_label() const { return highest_; }
  LabelType label_type() const { return label_type_; }
  // Whether a label raster carries a colour table and category names (Byte and UInt16 labels).
  bool has_colour_table() const {
    return label_type_ == LabelType::byte || label_type_ == LabelType::uint16;
  }
  // The mean of label w's class mixture (weights normalised), or of its component.
  std::vector<double> label_mean(int w) const;
  // Colours of the winners: entry w + 1 for label position w, entry 0 (no data, unclassified)
  // black, the last entry grey (rejected); 3 bytes each. mean_bands empty: label_colour of each
  // position; else three band numbers from 1, each label coloured by its mean in them, each band
  // stretched from the smallest to the largest label mean.
  std::vector<unsigned char> palette(const std::vector<int> &mean_bands) const;
  // The colour and category table, entries 0 to highest_label(): black and no name by default,
  // each label its palette colour and category name, the reject label grey and "rejected". Names
  // are valid UTF-8 (a side file such as .aux.xml must be): a title in another encoding, such as
  // Latin-1 from a shapefile without a .cpg file, is converted as io/textio/utf8.h says.
  std::vector<LabelCategory> categories(const std::vector<unsigned char> &palette) const;

  // Decides every sample of the window into the outputs asked for. pool: threads that share the
  // samples (null: the calling thread); the results are the same bits for every pool. The class
  // log-likelihoods are those of ClassLogLikelihood_batch, bit for bit. Returns GMMSIG_OK;
  // GMMSIG_REJECTED (nothing written) for a refused classifier, a null samples with count > 0,
  // or a geometry that does not hold count samples; GMMSIG_OUT_OF_MEMORY (outputs then partly
  // written).
  //
  // Contextual decision (options().smooth_weight > 0 and a window with rows and columns): the
  // outputs hold the window's core only, sample after sample in row order. Winners and labels are
  // the contextual labels (a rejected sample stays rejected and a sample without data or class
  // stays unclassified: neither votes for its neighbours); loglik and scores are the per-sample
  // values; posteriors and confidence describe the regularised decision: the posterior of each
  // class given the sample's data and the final labels of its 8 neighbours (in weighted
  // segmentation, whose labels are components, they stay the per-sample class posteriors). The
  // window needs a halo of contextual_halo() where it is not at the image's edge.
  int decide(const SampleWindow &window, const Decisions &out, ThreadPool *pool = nullptr) const;

  // The halo the windows of a contextual decision need (0 when the decision is per sample); its
  // labels are the nlabels() labels of the decision.
  int contextual_halo() const;
  // Adds the core of a raster window (halo 1 where not at the image's edge) to the exact counts
  // of the weight estimate (stats made by gmmsig_contextual_stats_init with nlabels()), from the
  // same scores and per-sample rejection as the decision: the first pass before a contextual
  // decision whose weight is estimated. Returns GMMSIG_OK, GMMSIG_REJECTED for a refused
  // classifier, a window without geometry or stats of another label count,
  // GMMSIG_OUT_OF_MEMORY.
  int count_context(const SampleWindow &window, gmmsig_contextual_stats *stats,
                    ThreadPool *pool = nullptr) const;

 private:
  struct Split;
  void decide_run(const SampleWindow &window, std::size_t first, std::size_t count,
                  const Decisions &out) const;
  bool contextual_window(const SampleWindow &window, gmmsig_contextual_window *cw) const;
  void label_scores(const SampleWindow &window, std::vector<double> *loglik,
                    std::vector<double> *scores, std::vector<unsigned char> *flags,
                    ThreadPool *pool) const;
  int decide_contextual(const SampleWindow &window, const Decisions &out, ThreadPool *pool) const;
  bool refuse(ClassifierFault fault, const std::string &why);

  const SigSet *set_;
  const SigSet *decision_set_;
  ClassifierOptions options_;
  LabelKind kind_ = LabelKind::position;
  gmmsig_decision_rule *rule_ = nullptr;
  Split *split_ = nullptr;
  std::vector<std::pair<int, int>> components_;  // (class, subclass) of each component
  long reject_label_ = -1, lowest_ = 0, highest_ = 0;
  LabelType label_type_ = LabelType::byte;
  ClassifierFault fault_ = ClassifierFault::none;
  std::string error_;
};

}  // namespace gmmsig

#endif  // GMMSIG_APPLICATION_CLASSIFIER_H
