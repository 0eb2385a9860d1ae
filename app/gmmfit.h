// gmmfit in three steps, as its main runs them: options built from the command line, inputs
// opened, and the fit run on the opened inputs, reporting its progress through callbacks. Tests and
// other programs call the steps one by one; gmmfit_run (cli_common.h) chains them.
#ifndef GMMSIG_APP_GMMFIT_H
#define GMMSIG_APP_GMMFIT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli_common.h"
#include "io/rasterio/raster.h"
#include "io/rasterio/vector_training.h"

namespace gmmsig {

// Everything the command line says.
struct FitOptions {
  InputOptions input;
  std::string output;        // the signature-set file
  std::string training;      // raster of class numbers on the image's grid, or vector areas
  std::string class_field;   // vector training: the field of the class
  std::string layer;         // vector training: the layer (empty: the only one)
  bool all_touched = false;  // vector training: polygons claim every pixel they touch
  std::string priors;        // where to write the training proportions as a class,prior table
  long long max_samples = 50000;
  long long max_classes = 10000;  // --max-classes; 0: no limit
  std::uint64_t seed = 1;
  int subclasses = 12;
  int order = 0;
  bool diagonal = false;
  double cov_floor = -1.0;  // --cov-floor; negative for auto (see choose_frame)
  std::string title = "gmmfit signature set";
  bool verbose = false;
  bool quiet = false;
  int threads = -1;  // --threads; -1 when not given (see program_threads)
};

// Builds *options from args (without the program name). Returns -1 when the fit should go on,
// else the status to exit with: 0 after --help or --version (their text on out), kExitUsage after
// a command-line error (its text on err).
int parse_fit_options(const std::vector<std::string> &args, FitOptions *options, std::ostream &out,
                      std::ostream &err);

// The opened inputs of a fit.
struct FitInputs {
  FitInputs() = default;
  FitInputs(const FitInputs &) = delete;
  FitInputs &operator=(const FitInputs &) = delete;
  ~FitInputs();  // closes the text stream unless it is standard input
  // Text input: the stream, read from its current position to its end.
  std::FILE *text = nullptr;
  // Raster input: the image, the training raster (or null), and the image's bands to use.
  std::unique_ptr<RasterInput> image;
  std::unique_ptr<RasterInput> training;
  // Vector training areas burnt onto the image's grid (when --training is a vector source).
  std::unique_ptr<VectorTraining> areas;
  std::vector<int> bands;
};

// Opens what options name. Returns kExitOk, or the status with *error (kExitInput for an input
// that cannot be opened, kExitUsage for a band list that does not fit the image).
int open_fit_inputs(const FitOptions &options, FitInputs *inputs, std::string *error);

// What a fit tells while it runs. Events of one class arrive in order. The callbacks are never
// called from two threads at the same time, but may be called from threads other than the caller's.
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

// Each callback may be empty.
struct FitCallbacks {
  // One line of text (ending in "\n") for standard error: warnings and refusals, in class order.
  std::function<void(const std::string &)> message;
  // The estimation's own texts (--verbose), for standard output, in class order.
  std::function<void(const std::string &)> estimation_text;
  // Every event as it happens (classes fitted at once interleave).
  std::function<void(const FitEvent &)> progress;
  // The same events in class order: a class's events come once the classes before it are done,
  // so what this callback prints is the same whatever the thread count.
  std::function<void(const FitEvent &)> ordered_progress;
};

// Fits every class of the opened inputs and writes the signature set to options.output, which
// appears whole or not at all. Returns the exit status; every failure has been told through
// callbacks.message.
int fit_signatures(const FitOptions &options, FitInputs &inputs, const FitCallbacks &callbacks);

}  // namespace gmmsig

#endif  // GMMSIG_APP_GMMFIT_H
