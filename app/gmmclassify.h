// gmmclassify's pieces: the options built from the command line, the decision made for each
// sample, and the two run functions (text in, CSV out; raster in, rasters out) that take opened
// inputs and report progress through a callback. Private to the program and its tests.
#ifndef GMMSIG_APP_GMMCLASSIFY_H
#define GMMSIG_APP_GMMCLASSIFY_H

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "classify/labels.h"
#include "sigset/sigset.h"

namespace gmmsig {

class OutputFile;
class RasterInput;
struct SampleTable;

struct ClassifyOptions {
  std::string signatures, input, output;
  std::string input_format = "auto";  // text, raster or auto
  std::string label = "auto";         // auto, number (or classnum), position or name
  std::string class_column, weight_column;
  std::string bands, loglik, posterior, confidence, preview, preview_bands;
  std::string raster_format;                  // empty: from the output's extension
  std::vector<std::string> creation_options;  // NAME=VALUE, passed to GDAL
  std::string priors = "equal";               // equal, or a class,prior table
  bool all = false;      // text: every class's log-likelihood on each line
  bool posteriors = false;  // text: every class's posterior on each line
  bool segment = false;  // label by the most probable component of the whole set
  bool quiet = false;
  double reject_fraction = 0;  // 0: no rejection by distance
  double min_posterior = 0;    // 0: no rejection by posterior
  std::string reject_value;    // raster label of rejected samples; empty: the default
  int threads = 0;             // 0: all cores
};

// Progress of a run: the share of the work done, from 0 to 1, called in increasing order.
using ClassifyProgress = std::function<void(double done)>;

// Winners that are not a class or a component.
constexpr int kUnclassified = -1;  // nothing gives the sample a density above 0
constexpr int kRejected = -2;      // too far from its class, or its posterior too small

// What a run decides from the prepared set: the winner of each sample and its label. Holds views
// into the set, so it is neither copied nor moved; the set must outlive it.
class Classifier {
 public:
  // set: prepared for scoring. log_priors: one natural-log prior per class, or empty for equal
  // priors. reject_fraction: 0, or the share F of a class's own samples that rejection by
  // distance may lose (the squared Mahalanobis distance to the winner's most likely subclass is
  // compared with the chi-square quantile at 1 - F, nbands degrees of freedom).
  // min_posterior: 0, or the smallest posterior a winner must have.
  Classifier(const SigSet &set, LabelKind label_kind, bool segment, int threads,
             std::vector<double> log_priors, double reject_fraction, double min_posterior);
  Classifier(const Classifier &) = delete;
  Classifier &operator=(const Classifier &) = delete;

  const SigSet &set() const { return *set_; }
  LabelKind label_kind() const { return label_kind_; }
  bool segment() const { return segment_; }
  int threads() const { return threads_; }
  // The number of labels a sample can get: the classes, or the components in segmentation.
  int nlabels() const;
  // The label of winner position w (from 0) as a number, and as text.
  long label_of(int w) const;
  std::string label_text(int w) const;
  // The mean of the label's class mixture (weights normalised), or of its component.
  std::vector<double> label_mean(int w) const;

  // Scores count consecutive samples (nbands values each) into ll (nclasses per sample) and sets
  // winners[s]: the winning class's position, or in segmentation the position in the whole set
  // of the component with the largest weighted density (class prior times its weight in the
  // class), or kUnclassified, or kRejected. posteriors, when not null, receives nclasses
  // posterior probabilities per sample (all not-a-number for an unclassified one). On the
  // calling thread; ll holds the values ClassLogLikelihood gives, bit for bit.
  void decide(const double *samples, std::size_t count, double *ll, int *winners,
              double *posteriors) const;

 private:
  const SigSet *set_;
  LabelKind label_kind_;
  bool segment_;
  int threads_;
  std::vector<double> log_priors_;
  double max_distance_;  // squared distance beyond which a sample is rejected (infinity: none)
  double min_posterior_;
  // Every component as a class of its own, viewing the set's subclasses (for the component
  // densities of segmentation and rejection), and each one's class and log weight.
  std::vector<ClassSig> component_classes_;
  SigSet components_;
  std::vector<int> component_class_;
  std::vector<double> component_log_weight_;
};

// Where CSV text goes: returns false when it could not be written.
using TextSink = std::function<bool(const std::string &text)>;

// Text in, CSV out: scores the rows of table in parts of a bounded size and hands the CSV text to
// write part after part, in row order. Returns the exit status (kExitOutput when write failed).
int classify_text(const ClassifyOptions &o, const Classifier &classifier, const SampleTable &table,
                  const TextSink &write, std::ostream &err);

// Raster in, rasters out: the outputs of o (already opened, private to this run) are filled and
// committed together; progress is told by strips. Returns the exit status.
int classify_raster(const ClassifyOptions &o, const Classifier &classifier,
                    const RasterInput &image, const std::vector<int> &bands,
                    std::vector<OutputFile *> outputs, const ClassifyProgress &progress,
                    std::ostream &err);

// Runs body(begin, end) over [0, n) split into contiguous parts, at most threads of them; a
// thread that cannot be started has its part run on the calling thread.
void for_each_part(std::size_t n, int threads,
                   const std::function<void(std::size_t begin, std::size_t end)> &body);

}  // namespace gmmsig

#endif  // GMMSIG_APP_GMMCLASSIFY_H
