// gmmfit's work on opened inputs: the outputs created first, the samples read, the fit by the
// fitting library, and the signature-set file with the priors and the Rissanen table beside it.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "app/gmmfit.h"
#include "application/decision/decision.h"  // gmmsig_write_priors
#include "application/fitting/fitting.h"
#include "application/fitting/text_samples.h"
#include "io/output_file/output_file.h"
#include "sigset/sigfile.h"  // GMMSIG_MAX_NBANDS
#include "sigset/sigset.h"

namespace gmmsig {

FitInputs::~FitInputs() {
  if (text != nullptr && text != stdin) std::fclose(text);
}

int open_fit_inputs(const FitOptions &o, FitInputs *in, std::string *error) {
  if (o.input.kind == InputKind::text) {
    in->text = o.input.path == "-" ? stdin : std::fopen(o.input.path.c_str(), "rb");
    if (in->text == nullptr) {
      *error = o.input.path + ": cannot open: " + std::strerror(errno);
      return kExitInput;
    }
    return kExitOk;
  }
  RasterTrainingSource source;
  source.image = o.input.path;
  source.bands = o.input.bands;
  source.bands_given = o.input.bands_given;
  source.training = o.training;
  source.class_field = o.class_field;
  source.layer = o.layer;
  source.all_touched = o.all_touched;
  const RasterTraining::Status status = in->raster.open(source, error);
  if (status != RasterTraining::ok)
    return status == RasterTraining::usage ? kExitUsage : kExitInput;
  return kExitOk;
}

namespace {

// Each class's share of the weights of all training samples seen, as a class,prior table; the
// stream is closed (not committed): the run's outputs are committed together.
bool write_training_priors(OutputFile &out, const SigSet &set, const std::vector<double> &priors,
                           std::string *error) {
  const int status = gmmsig_write_priors(out.stream(), &set, priors.data());
  if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != GMMSIG_OK || !out.close_stream()) {
    *error = out.path() + ": cannot write: " +
             (status == GMMSIG_REJECTED ? "the classes have neither distinct numbers nor names"
                                        : std::strerror(errno));
    return false;
  }
  return true;
}

// The fitting library's Rissanen table, closed (not committed) like the priors.
bool write_table(OutputFile &out, const FitResult &result, std::string *error) {
  if (!write_rissanen_table(out.stream(), result) || !out.close_stream()) {
    *error = out.path() + ": cannot write: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int fit_signatures(const FitOptions &o, FitInputs &in, const FitCallbacks &cb) {
  const auto say = [&](const std::string &text) {
    if (cb.message) cb.message(FitMessageLevel::error, text);
  };
  // The outputs are created first, so that an output that cannot be written costs no work.
  OutputFile output(o.output);
  if (!output.open()) {
    say(o.output + ": cannot create: " + std::strerror(errno));
    return kExitOutput;
  }
  std::unique_ptr<OutputFile> priors_output, table_output;
  for (auto side : {std::make_pair(&o.priors, &priors_output),
                    std::make_pair(&o.rissanen_table, &table_output)}) {
    if (side.first->empty()) continue;
    side.second->reset(new OutputFile(*side.first));
    if (!(*side.second)->open()) {
      say(*side.first + ": cannot create: " + std::strerror(errno));
      return kExitOutput;
    }
  }
  TrainingSet samples;
  std::string error;
  bool ok;
  if (o.input.kind == InputKind::text) {
    TextReadOptions columns = text_read_options(o.input);
    columns.class_column = o.input.class_column;
    columns.weight_column = o.input.weight_column;
    ok = read_text_samples(in.text, o.input.path, columns, o.fit, &samples, &error);
  } else {
    ok = in.raster.read(o.fit, &samples, &error);
  }
  if (!ok) {
    say(error);
    return kExitInput;
  }
  // Facts about the training vectors that change what is trained, told whatever --quiet says.
  if (o.input.kind == InputKind::raster && cb.message)
    for (const std::string &note : in.raster.notes()) cb.message(FitMessageLevel::warning, note);
  if (samples.nbands > GMMSIG_MAX_NBANDS) {
    say(o.input.path + ": " + std::to_string(samples.nbands) +
        " bands; a signature-set file holds at most " + std::to_string(GMMSIG_MAX_NBANDS));
    return kExitInput;
  }
  FittingOptions fit = o.fit;
  fit.threads = program_threads(o.threads);
  FitResult result;
  const FitStatus fitted = fit_classes(fit, &samples, cb, &result);
  if (fitted == FitStatus::out_of_memory) return kExitOutOfMemory;
  if (fitted != FitStatus::ok) return kExitInput;
  if (priors_output && !write_training_priors(*priors_output, result.set, result.priors, &error)) {
    say(error);
    return kExitOutput;
  }
  if (table_output && !write_table(*table_output, result, &error)) {
    say(error);
    return kExitOutput;
  }
  // A raster fit records its bands (their numbers and the image's descriptions) after the set.
  FittedBands bands;
  if (o.input.kind == InputKind::raster) {
    const std::vector<std::string> descriptions = in.raster.image().band_descriptions();
    bands.positions = in.raster.bands();
    for (int b : bands.positions) bands.descriptions.push_back(descriptions[b - 1]);
  }
  if (!write_signature_stream(output, result.set, bands, &error)) {
    say(error);
    return kExitOutput;
  }
  // The set, the priors and the table go into place together, or none of them does.
  std::vector<OutputFile *> outputs = {&output};
  for (OutputFile *side : {priors_output.get(), table_output.get()})
    if (side != nullptr) outputs.push_back(side);
  std::string failed;
  if (!commit_outputs(outputs, &failed)) {
    const int why = errno;
    say(failed + ": cannot write: " + std::strerror(why));
    return kExitOutput;
  }
  return kExitOk;
}

}  // namespace gmmsig
