// gmmfit in three steps, as its main runs them: options built from the command line, inputs
// opened, and the samples read and handed to the fitting library (application/fitting), its
// progress reported through callbacks. Tests and other programs call the steps one by one;
// gmmfit_run chains them.
#ifndef GMMSIG_APP_GMMFIT_H
#define GMMSIG_APP_GMMFIT_H

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli_common.h"
#include "application/fitting/fitting.h"
#include "application/training/training.h"

namespace gmmsig {

// gmmfit in-process: args without the program name; out and err take what the program prints on
// standard output and standard error. Returns the exit status. Chains the three steps below.
int gmmfit_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// The fitting library's options as gmmfit's defaults have them.
FittingOptions gmmfit_fitting_defaults();

// Everything the command line says.
struct FitOptions {
  InputOptions input;
  std::string output;          // the signature-set file
  std::string training;        // raster of class numbers on the image's grid, or vector areas
  std::string class_field;     // vector training: the field of the class
  std::string layer;           // vector training: the layer (empty: the only one)
  bool all_touched = false;    // vector training: polygons claim every pixel they touch
  std::string priors;          // where to write the training proportions as a class,prior table
  std::string rissanen_table;  // where to write every class's Rissanen path as a table
  // The fit's own options: gmmfit draws at most 50000 samples a class and takes at most 10000
  // classes; fit.threads is set from threads when the fit starts.
  FittingOptions fit = gmmfit_fitting_defaults();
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
  // Raster input: the image and its training data, opened.
  RasterTraining raster;
};

// Opens what options name. Returns kExitOk, or the status with *error (kExitInput for an input
// that cannot be opened, kExitUsage for a band list that does not fit the image).
int open_fit_inputs(const FitOptions &options, FitInputs *inputs, std::string *error);

// Reads the samples of the opened inputs, fits every class with fit_classes and writes the
// signature set to options.output (and the priors and the Rissanen table where asked), which
// appear whole and together or not at all. Returns the exit status; every failure has been told
// through callbacks.message (gmmfit's own notes of the inputs as warnings, whatever --quiet says).
int fit_signatures(const FitOptions &options, FitInputs &inputs, const FitCallbacks &callbacks);

}  // namespace gmmsig

#endif  // GMMSIG_APP_GMMFIT_H
