// gmmfit's work on opened inputs: the outputs created first, the samples read, the fit by the
// fitting library, and the signature-set file with the priors and the Rissanen table beside it.
#include <cerrno>
#include <charconv>  // std::to_chars: shortest round-trip numbers
#include <cstring>
#include <memory>
#include <new>

#include "app/gmmfit.h"
#include "app/gmmfit_samples.h"
#include "application/decision/decision.h"  // gmmsig_write_priors
#include "application/fitting/fitting.h"
#include "io/output_file/output_file.h"
#include "io/textio/band_list.h"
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
  raster_init();
  std::string why;
  in->image = RasterInput::open(o.input.path, &why);
  if (!in->image) {
    *error = o.input.path + ": " + why;
    return kExitInput;
  }
  in->bands.clear();
  if (!o.input.bands_given) {
    for (int b = 1; b <= in->image->band_count(); ++b) in->bands.push_back(b);
  } else if (!parse_band_ranges(o.input.bands, in->image->band_count(), &in->bands, &why)) {
    *error = "--bands: " + why;
    return kExitUsage;
  }
  if (!o.training.empty() && is_vector_source(o.training)) {
    if (o.class_field.empty()) {
      *error = o.training + ": training vectors need --class-field";
      return kExitUsage;
    }
    VectorTrainingOptions options;
    options.class_field = o.class_field;
    options.layer = o.layer;
    options.all_touched = o.all_touched;
    in->areas.reset(new VectorTraining);
    if (!rasterize_vector_training(o.training, *in->image, options, in->areas.get(), &why)) {
      *error = why;
      return kExitInput;
    }
  } else if (!o.training.empty()) {
    if (!o.class_field.empty() || !o.layer.empty() || o.all_touched) {
      *error = "--class-field, --layer and --all-touched apply to vector training only; " +
               o.training + " is not a vector source";
      return kExitUsage;
    }
    in->training = RasterInput::open(o.training, &why);
    if (!in->training) {
      *error = o.training + ": " + why;
      return kExitInput;
    }
    const RasterInput &t = *in->training, &image = *in->image;
    if (t.width() != image.width() || t.height() != image.height()) {
      *error = o.training + ": the training raster is " + std::to_string(t.width()) + " x " +
               std::to_string(t.height()) + " pixels, the image " + std::to_string(image.width()) +
               " x " + std::to_string(image.height());
      return kExitInput;
    }
  }
  return kExitOk;
}

namespace {

// Each class's share of the weights of all training samples seen, as a class,prior table; the
// stream is closed (not committed) so that the signature file and it appear together.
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

// Every class's Rissanen path as a class,subclasses,rissanen table, the values in their shortest
// round-trip form; closed (not committed) like the priors.
bool write_rissanen_table(OutputFile &out, const FitResult &result, std::string *error) {
  std::FILE *f = out.stream();
  std::fputs("class,subclasses,rissanen\n", f);
  for (const ClassReport &c : result.classes)
    for (const auto &step : c.rissanen_path) {
      char value[32];
      const auto end = std::to_chars(value, value + sizeof value, step.second).ptr;
      std::fprintf(f, "%ld,%d,%.*s\n", c.number, step.first, static_cast<int>(end - value), value);
    }
  if (std::ferror(f) || !out.close_stream()) {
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
  const bool ok = o.input.kind == InputKind::text ? collect_text(o, in.text, &samples, &error)
                                                  : collect_raster(o, in, &samples, &error);
  if (!ok) {
    say(error);
    return kExitInput;
  }
  if (in.areas && cb.message) {
    // Facts about the training vectors that change what is trained, told whatever --quiet says.
    if (in.areas->features_outside > 0)
      cb.message(FitMessageLevel::warning, "note: " + std::to_string(in.areas->features_outside) +
                                               " of " + std::to_string(in.areas->features) +
                                               " training features lie outside " + o.input.path);
    if (in.areas->conflicting_pixels > 0)
      cb.message(FitMessageLevel::warning,
                 "note: " + std::to_string(in.areas->conflicting_pixels) +
                     " pixels claimed by training features of different classes are left "
                     "unlabelled");
  }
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
  if (table_output && !write_rissanen_table(*table_output, result, &error)) {
    say(error);
    return kExitOutput;
  }
  if (!write_signature_output(output, result.set, &error)) {
    say(error);
    return kExitOutput;
  }
  for (const auto &side : {priors_output.get(), table_output.get()})
    if (side != nullptr && !side->commit()) {
      say(side->path() + ": cannot write: " + std::strerror(errno));
      return kExitOutput;
    }
  return kExitOk;
}

}  // namespace gmmsig
