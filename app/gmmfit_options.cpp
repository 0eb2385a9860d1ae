// gmmfit's command line: every option, its default and its help text, parsed into FitOptions.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdlib>  // strtod

#include "app/gmmfit.h"

namespace gmmsig {

// Sets up gmmfit's command line and turns it into a FitOptions. The fitting defaults come from one
// function and the parsing from the other, which registers every option against a field of the
// caller's FitOptions, lets CLI11 fill them in, and then checks what no single option can check
// alone: combinations of training options, output paths, the title and the covariance floor. The
// caller must have the defaults in place before parsing, because the help text shows the values
// found at registration.
FittingOptions gmmfit_fitting_defaults() {
  FittingOptions o;
  o.max_samples = kRasterMaxSamples;
  o.max_classes = kRasterMaxClasses;
  o.title = "gmmfit signature set";
  return o;
}

// Returns -1 when the run should go on, otherwise the exit status to end with. The fields are
// written while parsing, before the later checks, so after a refusal *options can be partly filled
// and should not be used.
int parse_fit_options(const std::vector<std::string> &args, FitOptions *options, std::ostream &out,
                      std::ostream &err) {
  // CLI11 keeps references into this object, so the options bound below write straight into the
  // caller's struct when the arguments are parsed.
  FitOptions &o = *options;
  CLI::App app{
      "Estimates the Gaussian-mixture signature of every class of the samples in INPUT\n"
      "(delimited text or a raster) and writes them as a signature-set file.",
      "gmmfit"};
  app.footer(std::string("Text input: one sample per line, values separated by blanks or commas "
                         "(or --separator),\n'#' comments, an optional header line (--header, "
                         "--skip-lines); every column that is not\nthe class or the weight is a "
                         "band. See docs/textio.md.\nRaster input: any format GDAL reads; a "
                         "pixel is valid when no band used is at nodata.\n") +
             kExitStatusHelp);
  app.set_version_flag("--version", std::string("gmmfit ") + GMMSIG_VERSION);
  // The returned handles go to resolve_input after parsing, which needs them to see how the input
  // was described.
  const InputOptionSet input =
      add_input_options(app, &o.input,
                        "text: column (number from 1, or header name) of the class: integer class "
                        "numbers, or names numbered in order of first appearance (default: all "
                        "samples are class 1)",
                        "text: column of sample weights >= 0 (default: weight 1)");
  app.add_option("OUTPUT", o.output, "signature-set file to write (a file: - is refused)")
      ->required();
  // The handles of the four training options are kept because the checks after parsing ask whether
  // an option was given, which a field's value alone may not tell.
  CLI::Option *training = app.add_option(
      "--training", o.training,
      "raster: training raster of integer class numbers, same size (0 and nodata are unlabelled), "
      "or an OGR vector source of training polygons or points (with --class-field); one class "
      "per number or name (default: all valid pixels form class 1)");
  CLI::Option *class_field = app.add_option(
      "--class-field", o.class_field,
      "vector training: the field of each feature's class (integer numbers, or names numbered "
      "in order of first appearance)");
  CLI::Option *layer =
      app.add_option("--layer", o.layer, "vector training: the layer (default: the only one)");
  CLI::Option *all_touched = app.add_flag(
      "--all-touched", o.all_touched,
      "vector training: a polygon claims every pixel it touches, not only those whose centre it "
      "holds");
  app.add_option("--write-priors", o.priors,
                 "also write each class's share of the training samples (their weights) as a "
                 "class,prior table for gmmclassify --priors");
  app.add_option("--rissanen-table", o.rissanen_table,
                 "also write the Rissanen value of every model each class's estimation refined "
                 "as a class,subclasses,rissanen table (CSV), in class order");
  app.add_option("--max-samples", o.fit.max_samples,
                 "at most this many samples per class, drawn at random with --seed; 0 = all")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  // The upper bound is 2^31 - 1, so every accepted limit fits a 32-bit signed integer.
  app.add_option("--max-classes", o.fit.max_classes,
                 "at most this many distinct classes (text class column, training raster or "
                 "vectors); one more is refused at once, naming where it is; 0 = no limit")
      ->check(CLI::Range(0LL, 2147483647LL))
      ->capture_default_str();
  app.add_option("--seed", o.fit.seed, "seed of the sample draw")->capture_default_str();
  // The range starts at 1, since the estimation needs a subclass to start from; the cap 1 << 20 is
  // 1048576. --order below shares that cap but also admits 0, its value for an automatic choice.
  app.add_option("--subclasses", o.fit.subclasses,
                 "starting subclasses per class (lowered to what the samples support)")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  app.add_option("--order", o.fit.order,
                 "fixed number of subclasses per class; 0 = chosen by the Rissanen value")
      ->check(CLI::Range(0, 1 << 20))
      ->capture_default_str();
  app.add_flag("--diagonal", o.fit.diagonal, "diagonal covariances instead of full ones");
  // Held as text because the option takes either a word or a number. It is converted only after
  // parsing, so CLI11 itself accepts any string here.
  std::string cov_floor = "auto";
  app.add_option("--cov-floor", cov_floor,
                 "auto, or a variance X >= 0 in the data's units added to every covariance "
                 "diagonal; auto: 1/12 for all-integer data (the variance of rounding), otherwise "
                 "bands scaled to unit spread and a floor of 2^-20 of each band's variance")
      ->capture_default_str();
  app.add_option("--title", o.fit.title, "title of the signature set")->capture_default_str();
  add_threads_option(app, &o.threads);
  app.add_flag("--verbose", o.fit.verbose,
               "print the estimation's progress lines on standard output");
  app.add_flag("--quiet", o.quiet, "no progress lines on standard error");
  // Zero or more means the run ends here with that status, so none of the checks below may run
  // before this return: the fields are not settled yet.
  const int parsed = parse_command_line(app, args, out, err);
  if (parsed >= 0) return parsed;
  std::string error;
  if (!resolve_input(&o.input, input, {}, {training, class_field, layer, all_touched}, &error)) {
    err << "gmmfit: " << error << "\n";
    return kExitUsage;
  }
  // These three only describe a vector training source, so without one they would be silently
  // ignored; refusing them shows the user that --training was forgotten. An empty --training path
  // counts as none.
  if ((option_given(class_field) || option_given(layer) || option_given(all_touched)) &&
      o.training.empty()) {
    err << "gmmfit: --class-field, --layer and --all-touched need --training\n";
    return kExitUsage;
  }
  // Each path is paired with the name the user knows it by, so one loop can check all three and
  // still name the option at fault.
  const std::vector<NamedPath> outputs = {
      {"OUTPUT", o.output}, {"--write-priors", o.priors}, {"--rissanen-table", o.rissanen_table}};
  for (const NamedPath &output : outputs) {
    // gmmclassify reads "-" as standard output; a file of that name would surprise its user.
    if (output.second == "-") {
      // Only the exact string - is refused, so ./- passes and names an ordinary file.
      err << "gmmfit: " << output.first
          << " -: the signature set, the priors and the Rissanen table are written to "
             "files, not to standard output; give a file name (./- for a file named -)\n";
      return kExitUsage;
    }
  }
  // Compares the files read with the files written, so that an output cannot overwrite the samples
  // or the training data, nor two outputs land in one file.
  if (!distinct_files({{"INPUT", o.input.path}, {"--training", o.training}}, outputs, &error)) {
    err << "gmmfit: " << error << "\n";
    return kExitUsage;
  }
  // Progress lines are part of what --verbose promises, so a closed standard output ends the run
  // before any estimation, with the output status rather than the usage one.
  if (o.fit.verbose && standard_output_closed()) {
    err << "gmmfit: --verbose: standard output is closed\n";
    return kExitOutput;
  }
  // Either character alone is enough to refuse the title, so a lone carriage return is caught as
  // well as a newline.
  if (o.fit.title.find_first_of("\r\n") != std::string::npos) {
    err << "gmmfit: --title: a title is one line; it cannot hold a line break\n";
    return kExitUsage;
  }
  // With auto the field keeps the value the caller put there; only an explicit number replaces it.
  if (cov_floor != "auto") {
    char *end = nullptr;
    // strtod leaves end at the first character it did not use, which is how trailing text is
    // found: for 0.5x it returns 0.5 and end points at the x, so the value is refused.
    o.fit.cov_floor = std::strtod(cov_floor.c_str(), &end);
    // The empty string needs its own test, since strtod then leaves end on the terminator and
    // returns 0, which would pass as a floor of zero. isfinite turns away nan, inf and overflow
    // such as 1e999, while 0 itself is accepted.
    if (cov_floor.empty() || *end != '\0' || !std::isfinite(o.fit.cov_floor) ||
        o.fit.cov_floor < 0.0) {
      err << "gmmfit: --cov-floor: '" << cov_floor
          << "' is neither auto nor a finite number >= 0\n";
      return kExitUsage;
    }
  }
  return -1;
}

}  // namespace gmmsig
