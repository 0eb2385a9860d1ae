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

#include "app/cli_common.h"  // InputOptions
#include "application/labels/labels.h"
#include "application/decision/decision.h"
#include "sigset/sigset.h"

namespace gmmsig {

class OutputFile;
class RasterInput;
class ThreadPool;
class SampleReader;

struct ClassifyOptions {
  std::string signatures, output;
  InputOptions input;          // INPUT and its options, shared with gmmfit
  std::string label = "auto";  // auto, number (or classnum), position or name
  std::string loglik, posterior, confidence, preview, preview_bands;
  std::string raster_format;                  // empty: from the output's extension
  std::vector<std::string> creation_options;  // NAME=VALUE, passed to GDAL
  std::string priors = "equal";               // equal, or a class,prior table
  bool all = false;                           // text: every class's log-likelihood on each line
  bool posteriors = false;                    // text: every class's posterior on each line
  bool segment = false;  // label by the most probable component of the whole set
  bool quiet = false;
  double reject_fraction = 0;  // 0: no rejection by distance
  double min_posterior = 0;    // 0: no rejection by posterior
  std::string reject_value;    // raster label of rejected samples; empty: the default
  int threads = -1;            // 0: all cores; -1 (not given): GMMSIG_NUM_THREADS, else all
};

// Progress of a run: the share of the work done, from 0 to 1, called in increasing order.
using ClassifyProgress = std::function<void(double done)>;

// Winners that are not a class or a component.
constexpr int kUnclassified = -1;  // nothing gives the sample a density above 0
constexpr int kRejected = -2;      // too far from its class, or its posterior too small

// What a run decides from the prepared set: the winner of each sample and its label, through
// the decision rule of application/decision/decision.h. Neither copied nor moved; the set and the
// pool must outlive it.
class Classifier {
 public:
  // set: prepared for scoring. priors: one relative prior per class, or empty for equal priors.
  // reject_fraction and min_posterior: as gmmsig_decision_rule_new takes them (0: no test).
  // On a refused argument ok() is false and error() says why.
  Classifier(const SigSet &set, LabelKind label_kind, bool segment, ThreadPool &pool,
             std::vector<double> priors, double reject_fraction, double min_posterior);
  ~Classifier();
  Classifier(const Classifier &) = delete;
  Classifier &operator=(const Classifier &) = delete;

  bool ok() const { return rule_ != nullptr; }
  const std::string &error() const { return error_; }
  const SigSet &set() const { return *set_; }
  LabelKind label_kind() const { return label_kind_; }
  bool segment() const { return segment_; }
  ThreadPool &pool() const { return *pool_; }
  // The number of labels a sample can get: the classes, or the components in segmentation.
  int nlabels() const;
  // The label of winner position w (from 0) as a number, and as text.
  long label_of(int w) const;
  std::string label_text(int w) const;
  // The mean of the label's class mixture (weights normalised), or of its component.
  std::vector<double> label_mean(int w) const;

  // Scores count consecutive samples (nbands values each) into ll (nclasses per sample) and sets
  // winners[s]: the winning class's position, or in segmentation the position in the whole set
  // of the most probable component (gmmsig_most_probable_component), or kUnclassified, or
  // kRejected. posteriors, when not null, receives nclasses posterior probabilities per sample
  // (all 0 for an unclassified one). On the calling thread; ll holds the values
  // ClassLogLikelihood gives, bit for bit.
  void decide(const double *samples, std::size_t count, double *ll, int *winners,
              double *posteriors) const;

 private:
  const SigSet *set_;
  LabelKind label_kind_;
  bool segment_;
  ThreadPool *pool_;
  std::vector<double> priors_;
  gmmsig_decision_rule *rule_ = nullptr;
  std::string error_;
  std::vector<std::pair<int, int>> components_;  // (class, subclass) of each component
};

// Where CSV text goes: returns false when it could not be written.
using TextSink = std::function<bool(const std::string &text)>;

// Text in, CSV out: reads the rows of reader (opened, with the set's band count) in blocks of a
// bounded size, scores them and hands the CSV text to write block after block, in row order, so
// neither the input nor the output is ever held whole. Returns the exit status: kExitInput when
// a row is refused (what was written before stays written), kExitOutput when write failed.
int classify_text(const ClassifyOptions &o, const Classifier &classifier, SampleReader &reader,
                  const TextSink &write, std::ostream &err);

// Raster in, rasters out: the outputs of o (already opened, private to this run) are filled and
// committed together; progress is told by strips. Returns the exit status.
int classify_raster(const ClassifyOptions &o, const Classifier &classifier,
                    const RasterInput &image, const std::vector<int> &bands,
                    std::vector<OutputFile *> outputs, const ClassifyProgress &progress,
                    std::ostream &err);

}  // namespace gmmsig

#endif  // GMMSIG_APP_GMMCLASSIFY_H
