// gmmclassify: scores samples against a signature set. Text in gives CSV out; a raster in gives a
// label raster out (optionally every class's log-likelihood, posteriors, the winner's posterior
// and a colour preview). This file builds the options from the command line, checks them and the
// outputs before any work, opens the inputs and hands them to the run functions.
#include "app/gmmclassify.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>  // std::bad_alloc
#include <sstream>
#include <string>

#include "app/cli_common.h"
#include "io/output_file/output_file.h"
#include "app/raster_formats.h"
#include "application/classifier/set_check.h"
#include "application/pipeline/strip_pipeline.h"  // AsyncSignalsBlocked
#include "numerics/parallel/thread_pool.h"
#include "io/rasterio/raster.h"
#include "sigset/sigset.h"
#include "io/textio/sample_reader.h"

namespace gmmsig {

namespace {

// Progress in the style of GDAL's terminal progress: "0...10...20 ... 90...100 - done." with a
// dot for every 2.5 %.
class TermProgress {
 public:
  // Keeps a reference, so the stream must outlive the bar.
  explicit TermProgress(std::ostream &err) : err_(err) {}
  // Prints the marks between the last call and this one, at 40 ticks for the whole. A first call
  // with 0.26 gives floor(10.4) = 10 ticks and prints "0...10...20..". A value lower than an
  // earlier one prints nothing.
  void operator()(double done) {
    // The clamp keeps tick within 0 to 40, so a value slightly above 1 cannot run past the end. A
    // done that is not a number becomes 0, since std::max then returns its first argument.
    const int tick = static_cast<int>(std::floor(std::min(1.0, std::max(0.0, done)) * 40.0));
    // The first call prints the starting "0" even when nothing is done yet.
    if (ticks_ < 0) {
      err_ << "0";
      ticks_ = 0;
    }
    while (ticks_ < tick) {
      ++ticks_;
      // Tested before the multiples of 4, because 40 is one of them and would otherwise print
      // "100" without the ending.
      if (ticks_ == 40)
        err_ << "100 - done.\n";
      else if (ticks_ % 4 == 0)
        err_ << ticks_ / 4 * 10;
      else
        err_ << ".";
    }
    // The line has no newline until the end, so without the flush a buffered stream would show
    // nothing while the work runs.
    err_.flush();
  }

 private:
  std::ostream &err_;
  // The last tick printed; -1 until the first call. It only grows, and at 40 the bar is finished
  // and prints no more.
  int ticks_ = -1;
};

// The command line, into *o. Returns -1 to go on, or the exit status (help, version, errors).
int parse_options(const std::vector<std::string> &args, ClassifyOptions *o, std::ostream &out,
                  std::ostream &err) {
  // The options write straight into *o while the line is parsed. The app and the option pointers
  // taken from it live only as long as this function, so whatever needs them, such as
  // resolve_input, has to run here.
  CLI::App app{
      "Scores every sample of INPUT against the classes of the signature set SIGNATURES\n"
      "and writes the winning class of each: text in gives CSV out, a raster in gives a\n"
      "label raster out.",
      "gmmclassify"};
  std::string formats;
  for (const std::string &f : allowed_raster_formats())
    formats += (formats.empty() ? "" : ", ") + f;
  app.footer(std::string(
                 "CSV output: a header line, then per sample 'label,loglik' (the winner and the "
                 "largest class\nlog-likelihood), with --all followed by every class's "
                 "log-likelihood and with\n--posteriors by every class's posterior. A sample that "
                 "no class can score, or that is\nrejected, has an empty label. Label rasters have "
                 "the input's size, geotransform and\nprojection; nodata pixels (a band at nodata "
                 "or not finite) get label 0, rejected ones\nthe --reject-value. See "
                 "docs/gmmclassify.md.\n") +
             kExitStatusHelp);
  app.set_version_flag("--version", std::string("gmmclassify ") + GMMSIG_VERSION);
  app.add_option("SIGNATURES", o->signatures, "signature-set file")->required();
  // The handles of the input options, kept for resolve_input, which needs them after parsing.
  const InputOptionSet input = add_input_options(
      app, &o->input,
      "text: a column that is not a band (so a training file can be classified as is)",
      "text: another column that is not a band");
  app.add_option("OUTPUT", o->output, "CSV file (- for standard output), or label raster")
      ->required();
  // "classnum" is accepted as another word for "number"; label_rule_of maps both to the same rule.
  // A word added here needs its case there, or it falls through to the automatic rule.
  app.add_option("--label", o->label,
                 "number: the class number; position: the class's position in the set, from 1; "
                 "name: the class title (rasters: positions, titles in the category names); "
                 "auto: number when the class numbers are distinct (and, for rasters, not 0), "
                 "else position")
      ->check(CLI::IsMember({"auto", "number", "classnum", "position", "name"}))
      ->capture_default_str();
  app.add_flag("--segment", o->segment,
               "label by the most probable component of the whole set (its weight times its "
               "density), numbered from 1 in set order");
  app.add_flag("--unweighted", o->unweighted,
               "with --segment: drop the components' weights, labelling by the component of "
               "largest density; the same decision as classifying the set split into one class "
               "per component (as mixsep writes it), from the exact set; priors, posteriors and "
               "log-likelihoods are then per component");
  // "equal" is a reserved word and anything else is a path, so a file of that name has to be given
  // as ./equal.
  app.add_option("--priors", o->priors,
                 "equal, or a CSV file of class,prior lines (class number or title)")
      ->capture_default_str();
  // With F = 0.05 and 4 bands the limit is the 0.95 quantile for 4 degrees of freedom, about 9.49.
  // The range includes 1, which check_options refuses with a message that explains why.
  app.add_option("--reject-fraction", o->reject_fraction,
                 "reject a sample whose squared Mahalanobis distance to its class's most likely "
                 "subclass exceeds the chi-square quantile at 1 - F (bands as degrees of freedom)")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--min-posterior", o->min_posterior,
                 "reject a sample whose winning class has a posterior below P")
      ->check(CLI::Range(0.0, 1.0));
  // The pointers are collected so that resolve_input learns which options belong to one kind of
  // input. A new option for text or raster only must go into the matching list.
  const std::vector<const CLI::Option *> text_only = {
      app.add_flag("--all", o->all, "text: add every class's log-likelihood to each line"),
      app.add_flag("--posteriors", o->posteriors,
                   "text: add every class's posterior to each line")};
  const std::vector<const CLI::Option *> raster_only = {
      app.add_option("--reject-value", o->reject_value,
                     "raster: label of rejected pixels (default: one above the largest label)"),
      app.add_option("--loglik", o->loglik,
                     "raster: also write one Float32 band of log-likelihood per class, each "
                     "described by its class title (nodata NaN)"),
      app.add_option("--posterior", o->posterior,
                     "raster: also write one Float32 band of posterior probability per class, "
                     "each described by its class title"),
      app.add_option("--confidence", o->confidence,
                     "raster: also write the winning class's posterior as one Float32 band"),
      app.add_option("--preview", o->preview,
                     "raster: also write the labels as a colour PNG picture"),
      app.add_flag("--smooth", o->smooth,
                   "raster: contextual labels: a Potts prior over the 8 neighbours pulls each "
                   "pixel towards its neighbours' labels, its weight estimated from the image "
                   "(printed); --posterior and --confidence then give the posterior given the "
                   "neighbours' final labels. See docs/contextual.md"),
      app.add_option("--smooth-weight", o->smooth_weight,
                     "raster: the weight of --smooth fixed instead of estimated, from 0 (the "
                     "per-pixel labels) to 16")
          ->check(CLI::Range(0.0, 16.0)),
      app.add_option("--preview-bands", o->preview_bands,
                     "raster: colour each label by its mean in these three bands (red,green,blue) "
                     "instead of a distinct colour"),
      app.add_option("--format", o->raster_format,
                     "raster: GDAL format of the label and other rasters, one of " + formats +
                         " (default: by the output's extension, else GTiff)"),
      app.add_option("--co", o->creation_options,
                     "raster: a GDAL creation option NAME=VALUE (repeatable), replacing the "
                     "default of that NAME")
          ->allow_extra_args(false)};
  add_threads_option(app, &o->threads);
  app.add_flag("--quiet", o->quiet, "no progress and no summary on standard error");
  const int parsed = parse_command_line(app, args, out, err);
  // 0 or more is the exit status of a run that ends here; a negative value means go on.
  if (parsed >= 0) return parsed;
  std::string error;
  // Has to succeed before check_options and the rest of the run, which rely on o->input.kind.
  if (!resolve_input(&o->input, input, text_only, raster_only, &error)) {
    err << "gmmclassify: " << error << "\n";
    return kExitUsage;
  }
  return -1;
}

// The checks that need no file: options that do not go together. false with the message on err.
bool check_options(const ClassifyOptions &o, std::ostream &err) {
  // Uses the kind of input settled by parse_options, so it must run after it.
  const bool raster = o.input.kind == InputKind::raster;
  if (!o.preview_bands.empty() && o.preview.empty()) {
    err << "gmmclassify: --preview-bands needs --preview\n";
    return false;
  }
  // Rasters are written to regular files only, because GDAL seeks in them. Later code relies on
  // this test: an OUTPUT of "-" is text from here on.
  if (raster && o.output == "-") {
    err << "gmmclassify: a label raster cannot go to standard output\n";
    return false;
  }
  if (o.unweighted && !o.segment) {
    err << "gmmclassify: --unweighted needs --segment\n";
    return false;
  }
  // At F = 1 the limit would be the chi-square quantile at 0, which is 0, and a sample at a
  // positive distance from its subclass mean would be rejected.
  if (o.reject_fraction >= 1.0) {
    err << "gmmclassify: --reject-fraction must be below 1 (1 would reject every sample)\n";
    return false;
  }
  // Judges the form of the number and drops the value; gmmclassify_run converts the same text
  // again without a test and depends on this one. The classifier has a refusal of its own for a
  // reject value.
  if (!o.reject_value.empty()) {
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would be
    // taken for an error.
    errno = 0;
    std::strtoll(o.reject_value.c_str(), &end, 10);
    // The three tests catch text without a number ("abc"), text after it ("12x") and a value too
    // large for long long.
    if (end == o.reject_value.c_str() || *end != '\0' || errno != 0) {
      err << "gmmclassify: --reject-value " << o.reject_value
          << ": not a whole number within 32 bits\n";
      return false;
    }
  }
  return true;
}

// The raster outputs of o in the order classify_raster expects, with the option naming each.
std::vector<NamedPath> raster_outputs(const ClassifyOptions &o) {
  // The order is a contract: OUTPUT comes first and the preview last. gmmclassify_run leaves out
  // the last entry when it chooses GDAL formats, and opens the files in this order for
  // classify_raster.
  std::vector<NamedPath> list = {{"OUTPUT", o.output}};
  if (!o.loglik.empty()) list.push_back({"--loglik", o.loglik});
  if (!o.posterior.empty()) list.push_back({"--posterior", o.posterior});
  if (!o.confidence.empty()) list.push_back({"--confidence", o.confidence});
  if (!o.preview.empty()) list.push_back({"--preview", o.preview});
  return list;
}

// Prepares the set on threads and judges it (prepare_scorable_set): its warnings, then the
// refusal of a class that can never be scored, on err. false when the set is refused.
bool prepare_and_check(const ClassifyOptions &o, SigSet *set, int threads, std::ostream &err) {
  // The warnings are printed whether or not the set is accepted, so a refusal is seen together
  // with what led up to it.
  std::vector<std::string> warnings;
  std::string error;
  const bool ok = prepare_scorable_set(set, threads, &warnings, &error);
  for (const std::string &w : warnings)
    err << "gmmclassify: warning: " << o.signatures << ": " << w << "\n";
  if (!ok) err << "gmmclassify: " << o.signatures << ": " << error << "\n";
  return ok;
}

// The command line admits only the listed words, so what a user can give beyond the three rules
// tested here is "auto".
LabelRule label_rule_of(const ClassifyOptions &o) {
  if (o.label == "number" || o.label == "classnum") return LabelRule::number;
  if (o.label == "position") return LabelRule::position;
  if (o.label == "name") return LabelRule::name;
  return LabelRule::automatic;
}

// file: the opened CSV output, or null for standard output.
int run_text(const ClassifyOptions &o, const Classifier &classifier, ThreadPool &pool,
             OutputFile *file, std::ostream &out, std::ostream &err) {
  // The class and weight columns are neither bands nor read: a training table is classified as
  // it is, whatever its class column holds.
  TextReadOptions options = text_read_options(o.input);
  // An empty name means that no such column was given. The others are set aside as columns that
  // are not bands, so that they do not count towards the bands of the sample.
  for (const std::string *column : {&o.input.class_column, &o.input.weight_column})
    if (!column->empty()) options.other_columns.push_back(*column);
  SampleReader reader;
  if (!reader.open(o.input.path, options)) {
    err << "gmmclassify: " << format_text_error(o.input.path, reader.error()) << "\n";
    return kExitInput;
  }
  // Standard output has nothing to commit, so the status of classify_text is the result. The state
  // of the stream is returned after each piece, which tells classify_text when a write has failed.
  if (file == nullptr) {
    return classify_text(
        o, classifier, pool, reader,
        [&](const std::string &text) {
          out << text;
          return static_cast<bool>(out);
        },
        err);
  }
  const int status = classify_text(
      o, classifier, pool, reader,
      [&](const std::string &text) {
        // A short count from fwrite, as on a full disk, is passed on as a failed write.
        return std::fwrite(text.data(), 1, text.size(), file->stream()) == text.size();
      },
      err);
  // Returns without the commit, so the partial output of a failed run is not moved into place.
  if (status != kExitOk) return status;
  // The stream is buffered, so a write error may show only here, after the fwrite calls have
  // succeeded; success is reported only after the commit. errno is read at once, before another
  // call can change it.
  if (!file->commit()) {
    err << "gmmclassify: " << o.output << ": cannot write: " << std::strerror(errno) << "\n";
    return kExitOutput;
  }
  return kExitOk;
}

}  // namespace

// The usual entry, which runs with the pipeline on.
int gmmclassify_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  return gmmclassify_run(args, out, err, true);
}

// Takes the run from the cheapest refusal to the dearest: options, names and creation of the
// outputs, the signature set, the priors, the classifier, and only then the input itself. The flag
// pipeline travels in the options to classify_text and classify_raster.
int gmmclassify_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                    bool pipeline) {
  ClassifyOptions o;
  o.pipeline = pipeline;
  const int parsed = parse_options(args, &o, out, err);
  if (parsed >= 0) return parsed;
  const InputKind kind = o.input.kind;
  if (!check_options(o, err)) return kExitUsage;

  // Outputs first: refused formats and names, outputs that are an input or one another, and
  // outputs that cannot be created, end the run before anything is read.
  {
    std::string error;
    // "equal" is no file, so it enters the list as an empty name and cannot clash with an output
    // called equal.
    const std::vector<NamedPath> inputs = {{"SIGNATURES", o.signatures},
                                           {"INPUT", o.input.path},
                                           {"--priors", o.priors == "equal" ? "" : o.priors}};
    const std::vector<NamedPath> outputs = kind == InputKind::raster
                                               ? raster_outputs(o)
                                               : std::vector<NamedPath>{{"OUTPUT", o.output}};
    if (!distinct_files(inputs, outputs, &error)) {
      err << "gmmclassify: " << error << "\n";
      return kExitUsage;
    }
  }
  if (!o.preview.empty()) {
    // The preview is a PNG picture; a name that says another format would mislead every reader.
    const std::size_t dot = o.preview.rfind('.');
    // Taken from the last dot on: "maps/run.PNG" gives ".PNG", lowered to ".png" and accepted;
    // "run.v2/labels" gives ".v2/labels" and is refused, as is a name without a dot.
    std::string ext = dot == std::string::npos ? "" : o.preview.substr(dot);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes outside ASCII have where char is signed.
    for (char &ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ext != ".png" || o.preview.find('/', dot) != std::string::npos) {
      err << "gmmclassify: --preview " << o.preview
          << ": a preview is a PNG picture; give a name ending in .png\n";
      return kExitUsage;
    }
  }
  // Only text can have "-" here, since check_options has refused it for a raster.
  if (kind == InputKind::text && o.output == "-" && standard_output_closed()) {
    err << "gmmclassify: OUTPUT -: standard output is closed\n";
    return kExitOutput;
  }
  // Owns the outputs until the run ends; classify_raster and run_text get plain pointers into it.
  // It stays empty when the CSV goes to standard output, and run_text is then given null.
  std::vector<std::unique_ptr<OutputFile>> files;
  if (kind == InputKind::raster) {
    raster_init();
    const auto list = raster_outputs(o);
    std::string format, error;
    // Leaves out the preview, which is a PNG whatever --format says and is the last entry when
    // present. With OUTPUT, --loglik and --preview the list has 3 entries and i takes the values 0
    // and 1. OUTPUT is in the list in each case, so format is set at least once.
    for (std::size_t i = 0; i + (o.preview.empty() ? 0 : 1) < list.size(); ++i) {
      if (!choose_raster_format(list[i].second, o.raster_format, &format, &error)) {
        err << "gmmclassify: " << error << "\n";
        return kExitUsage;
      }
    }
    std::vector<std::string> options;
    // The resulting list is not used here; the call is made for its refusal, so that a bad --co
    // ends the run before an output is created.
    if (!raster_creation_options(format, 0, o.creation_options, &options, &error)) {
      err << "gmmclassify: " << error << "\n";
      return kExitUsage;
    }
    for (const auto &item : list) {
      files.emplace_back(new OutputFile(item.second));
      OutputFile &f = *files.back();
      // GDAL seeks in the files it writes, so rasters go to regular files only: the TIFF writer
      // never gives up on a device such as /dev/full.
      if (!f.open()) {
        err << "gmmclassify: " << f.path() << ": cannot create: " << std::strerror(errno) << "\n";
        // The return leaves the outputs opened before this one uncommitted.
        return kExitOutput;
      }
      if (f.direct()) {
        err << "gmmclassify: " << f.path() << ": cannot write a raster there: not a regular file\n";
        return kExitOutput;
      }
      // Opening has shown that the file can be created. The raster is then written by GDAL and not
      // through this stream, unlike the CSV.
      f.close_stream();
    }
  } else if (o.output != "-") {
    // This stream stays open, as run_text writes the CSV through it.
    files.emplace_back(new OutputFile(o.output));
    if (!files.back()->open()) {
      err << "gmmclassify: " << o.output << ": cannot create: " << std::strerror(errno) << "\n";
      return kExitOutput;
    }
  }

  // The same number serves the preparation of the set and the pool.
  const int threads = program_threads(o.threads);

  SigSet set;
  std::string error;
  if (!read_signature_file(o.signatures, &set, &error)) {
    err << "gmmclassify: " << error << "\n";
    return kExitInput;
  }
  // Frees the contents of the set on each return below and when an exception passes. Its place
  // matters: the pool and the classifiers built from the set are declared later, so they are
  // destroyed before the set is released.
  struct Release {
    SigSet *set;
    ~Release() { release_sigset(set); }
  } release{&set};
  // The threads that preparation and the pool start take no asynchronous signal: one that
  // arrives while the outputs are moved into place (when commit_outputs holds the signals on this
  // thread) then waits for this thread, instead of ending the run on a worker between renames.
  bool prepared = false;
  {
    const AsyncSignalsBlocked signals_blocked;
    // The result is kept outside the block so that the signals are let through again before it is
    // acted on.
    prepared = prepare_and_check(o, &set, threads, err);
  }
  if (!prepared) return kExitInput;
  const bool raster = kind == InputKind::raster;
  // Collects the settings for the classifiers. It is changed twice further down, when the priors
  // are read and when a smoothing weight has been estimated, and the classifier in use has to be
  // built after the change.
  ClassifierOptions options;
  options.label = label_rule_of(o);
  options.raster = raster;
  options.segment = !o.segment     ? Segmentation::none
                    : o.unweighted ? Segmentation::unweighted
                                   : Segmentation::weighted;
  options.reject_fraction = o.reject_fraction;
  options.min_posterior = o.min_posterior;
  // A negative weight means that none was given; 0 is a valid weight, which gives the per-pixel
  // labels, so the test must include it.
  if (o.smooth_weight >= 0) options.smooth_weight = o.smooth_weight;
  options.reject_value_given = !o.reject_value.empty();
  if (options.reject_value_given)
    options.reject_value = std::strtoll(o.reject_value.c_str(), nullptr, 10);
  // A file of priors can be read only when the classes it speaks of are known, so a first
  // classifier is built without priors just to supply them.
  if (o.priors != "equal") {
    // The table gives one prior per decision class: the set's classes, or its components when
    // the weights are dropped.
    const Classifier classes(set, options);
    if (!classes.ok() && classes.fault() == ClassifierFault::memory) throw std::bad_alloc();
    // A reference into classes, which ends with this block; the priors are copied into options and
    // outlive it.
    const SigSet &decision_set = classes.decision_set();
    // The reader writes one value per decision class, so the vector must have its full size first.
    // A set of 3 classes with 2 components each needs 3 priors, or 6 with --segment --unweighted.
    options.priors.resize(static_cast<std::size_t>(decision_set.nclasses));
    std::string message;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches message
    // through the user pointer. It appends, since the text may come in several pieces.
    const int status = gmmsig_read_priors(
        o.priors.c_str(), &decision_set, options.priors.data(),
        [](void *user, const char *text) { *static_cast<std::string *>(user) += text; }, &message);
    if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
    // When the reader has sent no message, the reason is taken from errno, so no call that could
    // change it should be put between the reading and this test.
    if (status != GMMSIG_OK) {
      err << "gmmclassify: --priors: "
          << (message.empty() ? o.priors + ": " + std::strerror(errno) : message) << "\n";
      return kExitInput;
    }
  }
  // Built in a function of its own so that the signals are blocked just while the workers start.
  // New threads inherit the signal mask of the thread that starts them; this thread gets its own
  // mask back on return.
  const std::unique_ptr<ThreadPool> pool_of_run = [threads] {
    const AsyncSignalsBlocked signals_blocked;
    return std::make_unique<ThreadPool>(threads);
  }();
  ThreadPool &pool = *pool_of_run;
  // The classifier that does the scoring, built after the priors are in options.
  const Classifier classifier(set, options);
  // The fault decides the exit status: a set that cannot be used counts as bad input, while a
  // reject value or a combination of options that does not fit counts as wrong usage.
  switch (classifier.fault()) {
    case ClassifierFault::none: break;
    case ClassifierFault::memory: throw std::bad_alloc();
    case ClassifierFault::signature_set:
      err << "gmmclassify: " << o.signatures << ": " << classifier.error() << "\n";
      return kExitInput;
    case ClassifierFault::reject_value:
      err << "gmmclassify: --reject-value " << classifier.error() << "\n";
      return kExitUsage;
    case ClassifierFault::options:
      err << "gmmclassify: " << classifier.error() << "\n";
      return kExitUsage;
  }
  // Text input ends here; what follows is for rasters only.
  if (!raster)
    return run_text(o, classifier, pool, files.empty() ? nullptr : files[0].get(), out, err);

  std::unique_ptr<RasterInput> image = open_input_raster(o.input.path, &error);
  if (!image) {
    err << "gmmclassify: " << o.input.path << ": " << error << "\n";
    return kExitInput;
  }
  std::vector<int> bands;
  std::string notes;
  // Negative is an error, 0 means that no bands are recorded and a positive value means that bands
  // has been filled. With --bands the record is not consulted, so a wrong record can be
  // overridden.
  const int recorded =
      o.input.bands_given
          ? 0
          : recorded_source_bands(o.signatures, set.nbands, o.input.path, image->band_count(),
                                  image->band_descriptions(), &bands, &notes, &error);
  std::istringstream note_lines(notes);
  // Printed before the error is handled, so the notes appear even when the run stops there.
  for (std::string line; std::getline(note_lines, line);)
    err << "gmmclassify: note: " << line << "\n";
  if (recorded < 0) {
    err << "gmmclassify: " << error << " (--bands chooses the bands instead)\n";
    return kExitInput;
  }
  // Bands are numbered from 1, so an image of 4 bands without a record gives 1, 2, 3, 4. When
  // --bands is absent and a record was found, neither branch acts and the recorded list stays.
  if (!o.input.bands_given && recorded == 0) {
    for (int b = 1; b <= image->band_count(); ++b) bands.push_back(b);
  } else if (o.input.bands_given &&
             !parse_band_list(o.input.bands, image->band_count(), &bands, &error)) {
    err << "gmmclassify: --bands: " << error << "\n";
    return kExitUsage;
  }
  // The classes are defined over set.nbands values per pixel, so the selection must have exactly
  // as many. An image of 7 bands with a set of 4 passes only if a record or --bands picks 4 of
  // them.
  if (static_cast<int>(bands.size()) != set.nbands) {
    err << "gmmclassify: " << o.input.path << " has " << bands.size()
        << (o.input.bands_given ? " selected" : "") << " bands, the signature set " << o.signatures
        << " has " << set.nbands << "\n";
    return kExitInput;
  }
  // In the order of raster_outputs, which classify_raster expects; files keeps the ownership.
  std::vector<OutputFile *> outputs;
  for (const auto &f : files) outputs.push_back(f.get());
  // Two passes over the image are needed only when no weight was given; a fixed weight is already
  // in the classifier and takes the single pass at the end.
  if (o.smooth && o.smooth_weight < 0) {
    // The weight from a first pass over the image, then a classifier that smooths with it.
    gmmsig_contextual_estimate estimate;
    {
      TermProgress bar(err);
      ClassifyProgress progress;
      // With --quiet the function stays empty, which stands for no progress. It refers to bar, so
      // it must not be used after this block.
      if (!o.quiet) progress = [&bar](double done) { bar(done); };
      if (estimate_smoothing(classifier, pool, *image, bands, progress, &estimate, &error) !=
          kExitOk) {
        err << "gmmclassify: " << o.input.path << ": " << error << "\n";
        return kExitInput;
      }
    }
    if (!o.quiet)
      err << "gmmclassify: smoothing weight " << estimate.weight << " estimated (pseudo-likelihood "
          << estimate.pseudo_likelihood << " of the per-pixel labels, expected per-pixel error "
          << estimate.error_rate << ")\n";
    // The classifier above was built without an estimated weight, and changing options does not
    // change it. A second one is therefore built from the same options, priors included, with the
    // weight added.
    options.smooth_weight = estimate.weight;
    const Classifier smooth(set, options);
    if (!smooth.ok()) throw std::bad_alloc();  // the same options as above, which were taken
    // A new bar, because the first one has reached its end and would print nothing more.
    TermProgress bar(err);
    ClassifyProgress progress;
    if (!o.quiet) progress = [&bar](double done) { bar(done); };
    return classify_raster(o, smooth, pool, *image, bands, outputs, progress, err);
  }
  // Reports the weight used, as the estimating branch does, so that the log of a run shows it
  // either way; a weight of 0 is reported too.
  if (o.smooth_weight >= 0 && !o.quiet)
    err << "gmmclassify: smoothing weight " << o.smooth_weight << " (fixed)\n";
  TermProgress bar(err);
  ClassifyProgress progress;
  if (!o.quiet) progress = [&bar](double done) { bar(done); };
  // Its status is the exit status of the run; bar, bands and the files behind outputs are still
  // alive while it works.
  return classify_raster(o, classifier, pool, *image, bands, outputs, progress, err);
}

}  // namespace gmmsig
