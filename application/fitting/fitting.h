// Fitting a set of classes: the one entry that gmmfit and the Python estimators call to turn the
// training samples of every class into a signature set. It owns every rule between the samples
// and the estimation: the sample draw and its caps, the frame (centring and power-of-two band
// scaling) and the "auto" covariance floor, the seeds and their spreading over constant areas,
// the rule for classes too small for the estimation, the check of each kept model, the training
// shares (priors), and the scheduling of the classes on the threads. Nothing here prints or ends
// the process: texts and events go to callbacks, exhaustion is a status. C++ only (like the sample
// draws it builds on), so it is not part of the installed C library.
#ifndef GMMSIG_APPLICATION_FITTING_FITTING_H
#define GMMSIG_APPLICATION_FITTING_FITTING_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "application/sampling/reservoir.h"
#include "numerics/parallel/threads.h"  // GMMSIG_THREADS_DEFAULT
#include "sigset/sigset.h"

struct gmmsig_estimator;  // estimate/estimator.h

namespace gmmsig {

// What the front end calls its options, for the advice in messages ("give a larger --cov-floor").
// An empty name leaves that advice out.
struct FitOptionNames {
  std::string subclasses = "--subclasses";
  std::string order = "--order";
  std::string cov_floor = "--cov-floor";
  std::string diagonal = "--diagonal";
  std::string max_samples = "--max-samples";
};

// The caps of a fit of raster training samples, which gmmfit and gmmsig.training_samples take as
// their defaults: a class's fit stays to seconds while its estimate barely moves; far beyond any
// classification, a column of identifiers taken for the classes is refused at once instead of
// filling memory with a draw per value. (In-memory callers keep every sample.)
constexpr std::size_t kRasterMaxSamples = 50000;
constexpr std::size_t kRasterMaxClasses = 10000;

// The library's options of a fit. The defaults are those of every front end (the raster caps
// above are set by gmmfit and training_samples; in-memory callers keep every sample).
struct FittingOptions {
  int subclasses = 12;      // starting subclasses per class (lowered to what the samples support)
  int order = 0;            // 0: the order of least Rissanen value; else the count kept
  bool diagonal = false;    // diagonal covariances instead of full ones
  double cov_floor = -1.0;  // negative: auto (see choose_frame); else a variance in data units
  std::size_t max_samples = 0;  // the draw: at most this many samples a class; 0 keeps all
  std::uint64_t seed = 1;       // the draw's seed
  std::size_t max_classes = 0;  // at most this many distinct classes; 0: no limit
  // Threads in all, resolved by gmmsig_threads: 0 every CPU, the default GMMSIG_NUM_THREADS
  // else every CPU.
  int threads = GMMSIG_THREADS_DEFAULT;
  bool verbose = false;  // the estimation's progress lines to estimation_text
  std::string title;     // the signature set's title
  FitOptionNames names;
};

// One class's training samples, in the order the estimation sees them.
struct TrainingClass {
  long number = 0;
  std::string name;    // the class's name (its title in the set); empty: "class <number>"
  std::string label;   // how messages name it; empty: "class 5" or "class 5 (oak)"
  std::string origin;  // where its samples came from, put before refusals ("table.txt:12")
  Reservoir samples{0, 0};
  double seen_weight = 0.0;  // the weights of every sample offered, added in the order offered
};

// Every class's samples; the classes are fitted and written in this order.
struct TrainingSet {
  int nbands = 0;
  bool integers = true;  // every value is an integer (chooses the integer floor)
  std::vector<TrainingClass> classes;
};

// The draw of a source's samples: every sample offered with its class key in source order, each
// class capped at options.max_samples by the seeded reservoir of application/sampling/.
class TrainingDraw {
 public:
  TrainingDraw(int nbands, const FittingOptions &options);
  // Whether a sample of key may be offered: false when key is new and options.max_classes
  // classes exist already (the caller refuses the source, naming where the class is).
  bool accepts(long key) const;
  // Offers one sample: nbands values (copied), its weight and its index in the source (indices
  // increasing). std::bad_alloc when memory runs out.
  void add(long key, const double *values, double weight, std::uint64_t index);
  std::size_t size() const { return draw_.size(); }
  // Ends the draw: one class per key in increasing key order, number = key, samples back in
  // source order, integers from the kept values. Leaves the draw empty.
  TrainingSet finish();

 private:
  int nbands_;
  std::size_t max_classes_;
  ClassReservoirs draw_;
  std::map<long, double> seen_weight_;
  long last_key_ = 0;
  double *last_weight_ = nullptr;
};

// One event of a fit. Events of one class arrive in order.
struct FitEvent {
  enum Kind { class_started, refined, merged, class_finished };
  Kind kind;
  int position;          // of the class in the set, from 0
  int nclasses;          // classes in the set
  long classnum;         // the class's number
  std::size_t samples;   // samples kept for the estimation
  std::uint64_t seen;    // samples the class had before the draw
  int start_subclasses;  // subclasses the estimation starts from
  int nsubclasses;       // after the refinement or merge; kept (class_finished)
  double rissanen;       // of the refined model (refined, merged)
  double seconds;        // since the class started
  int merges_done;       // merges so far
  int merges_total;      // merges the estimation makes in all
  std::string name;      // the class's name; empty when it has none
};

enum class FitMessageLevel {
  note,     // what was adjusted (a lowered start count); a quiet front end may drop it
  warning,  // what the user should know of the result (a small class, an order at the start)
  error,    // why the fit was refused
};

// Each callback may be empty. They are never called from two threads at the same time, but may be
// called from threads other than the caller's.
struct FitCallbacks {
  // One text (one line, no line break, no program name) of a class or of the whole set, in class
  // order.
  std::function<void(FitMessageLevel, const std::string &)> message;
  // The estimation's own texts (options.verbose), line breaks included, in class order.
  std::function<void(const std::string &)> estimation_text;
  // Every event as it happens (classes fitted at once interleave).
  std::function<void(const FitEvent &)> progress;
  // The same events in class order: a class's events come once the classes before it are done,
  // so what this callback shows is the same whatever the thread count.
  std::function<void(const FitEvent &)> ordered_progress;
};

// What a fit found for one class.
struct ClassReport {
  long number = 0;
  std::size_t samples = 0;     // kept for the estimation
  std::uint64_t seen = 0;      // offered to the draw
  int start = 0;               // starting subclasses
  bool start_lowered = false;  // the samples supported fewer than options asked
  int kept = 0;                // subclasses kept
  // Too few samples for the estimation: the single weighted maximum-likelihood Gaussian.
  bool single_gaussian = false;
  // The order of least Rissanen value was the starting count: a larger start may do better.
  bool kept_start = false;
  // (subclasses, Rissanen value) of every refined model, in the order refined.
  std::vector<std::pair<int, double>> rissanen_path;
  double seconds = 0.0;
};

// The outcome of a fit: the set (owned; released by the destructor), one report per class and
// each class's share of the training weights.
struct FitResult {
  FitResult();
  ~FitResult();
  FitResult(const FitResult &) = delete;
  FitResult &operator=(const FitResult &) = delete;
  SigSet set;
  std::vector<ClassReport> classes;
  std::vector<double> priors;  // seen_weight of each class over their sum (in class order)
};

// Writes every class's Rissanen path (ClassReport::rissanen_path) to out as the table of the
// header "class,subclasses,rissanen": one line per refined model, in class order, the class by its
// number and the value in its shortest round-trip form. false when a write failed (errno kept).
bool write_rissanen_table(std::FILE *out, const FitResult &result);

enum class FitStatus {
  ok,
  refused,        // a class cannot be fitted or its kept model is degenerate (told as an error)
  out_of_memory,  // memory ran out (told as an error)
  stopped,        // the caller asked the fit to stop (FitStop::request); no error is told
};

// A stop request for a fit in progress, made from any thread (a front end's interrupt: Ctrl-C in
// the Python package). The fit stops within one EM pass of every running estimation (or before
// the next class starts) and returns FitStatus::stopped with no set. A request made before the fit
// starts stops it before its first estimation. One FitStop serves one fit at a time.
class FitStop {
 public:
  FitStop() = default;
  FitStop(const FitStop &) = delete;
  FitStop &operator=(const FitStop &) = delete;
  void request();
  bool requested() const;

 private:
  friend class FitStopScope;
  mutable std::mutex mutex_;
  bool requested_ = false;
  std::vector<gmmsig_estimator *> running_;
};

// Fits every class of *samples into *result, in class order, several classes at once when
// options.threads allows (each on an estimation context of its own with its share of the
// threads; a class that finishes gives its threads to those still running, so that the fit never
// holds more than gmmsig_threads(options.threads) threads at a time). Before any
// estimation every class is checked (at least 2 samples, a positive finite weight sum, at most
// INT32_MAX / nbands samples): a class that fails is refused. Then, in order:
//   - the frame (choose_frame) is chosen over all classes' samples and the samples are moved into
//     it in place (*samples is left in the frame's units);
//   - a class whose samples support no estimation (the estimation's data bound) gets the single
//     weighted maximum-likelihood Gaussian with the floor, with a warning that names it;
//   - otherwise it starts from options.subclasses (or options.order when larger), lowered with a
//     note to half the data bound, seeds spread over distinct vectors (spread_seeds), and the
//     estimation keeps options.order subclasses or, for 0, the model of least Rissanen value; a
//     class that keeps its start count gets a warning that suggests a larger start;
//   - the kept model is moved back to the data's units and checked (degenerate_model).
// Results do not depend on options.threads, nor do the messages or the ordered events. On a
// status other than ok, *result holds no set (nbands 0) and error messages said why.
// stop (may be null) lets another thread end the fit early: FitStatus::stopped, *result empty.
FitStatus fit_classes(const FittingOptions &options, TrainingSet *samples,
                      const FitCallbacks &callbacks, FitResult *result, FitStop *stop = nullptr);

}  // namespace gmmsig

#endif  // GMMSIG_APPLICATION_FITTING_FITTING_H
