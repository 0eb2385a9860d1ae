// gmmfit's work on opened inputs: the checks of every class before any estimation, one estimation
// per class, the check of each kept model, and the signature-set file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "app/gmmfit.h"
#include "app/gmmfit_samples.h"
#include "estimate/subcluster.h"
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
  } else if (!parse_band_list(o.input.bands, in->image->band_count(), &in->bands, &why)) {
    *error = "--bands: " + why;
    return kExitUsage;
  }
  if (!o.training.empty()) {
    in->training = RasterInput::open(o.training, &why);
    if (!in->training) {
      *error = o.training + ": " + why;
      return kExitInput;
    }
    const RasterInput &t = *in->training, &image = *in->image;
    if (t.width() != image.width() || t.height() != image.height()) {
      *error = o.training + ": the training raster is " + std::to_string(t.width()) + " x " +
               std::to_string(t.height()) + " pixels, the image " +
               std::to_string(image.width()) + " x " + std::to_string(image.height());
      return kExitInput;
    }
  }
  return kExitOk;
}

namespace {

// Where a class's first sample came from, for messages.
std::string origin(const FitOptions &o, const FitSamples &samples, const Reservoir &r) {
  if (o.input.kind == InputKind::text && !samples.lines.empty())
    return o.input.path + ":" + std::to_string(samples.lines[r.first_index()]);
  return o.training.empty() ? o.input.path : o.training;
}

// True when every kept subclass has a finite weight, means and covariance. A band without
// variance and no covariance floor leave the estimation singular covariances, and its model then
// holds values that are not numbers; written out, it would pass for a signature set.
bool finite_model(const ClassSig &C, int nbands) {
  for (int k = 0; k < C.nsubclasses; ++k) {
    const SubSig &sub = C.subsigs[k];
    if (!std::isfinite(sub.pi)) return false;
    for (int i = 0; i < nbands; ++i) {
      if (!std::isfinite(sub.means[i])) return false;
      for (int j = 0; j < nbands; ++j)
        if (!std::isfinite(sub.covar[i][j])) return false;
    }
  }
  return true;
}

// Parameters of one subclass and the most subclasses n samples support, as the estimation
// computes them; used to start no higher than it would accept.
int starting_cap(int nbands, std::size_t nsamples, bool full) {
  const long long k = full ? static_cast<long long>((nbands + 1) + (nbands + 1) * 0.5 * nbands)
                           : 2LL * nbands + 1;
  const long long bound =
      (static_cast<long long>(nbands) * static_cast<long long>(nsamples) + 1) / k - 1;
  return static_cast<int>(std::min<long long>(bound / 2, 1 << 20));
}

// Every class is checked before the first estimation, so a refused input costs no time. "" when
// all can be fitted.
std::string refused_class(const FitOptions &o, const FitSamples &samples, bool full) {
  const int nbands = samples.nbands;
  for (const auto &kv : samples.classes) {
    const Reservoir &r = kv.second;
    double sum = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) sum += r.weight(i);
    std::ostringstream msg;
    msg << origin(o, samples, r) << ": ";
    if (starting_cap(nbands, r.size(), full) < 1) {
      msg << "class " << kv.first << " has " << r.size() << " samples, too few for one "
          << (full ? "full" : "diagonal") << " Gaussian over " << nbands << " bands";
    } else if (!(sum > 0.0)) {
      msg << "class " << kv.first << " has no sample with a positive weight";
    } else if (!std::isfinite(sum)) {
      msg << "the weights of class " << kv.first << " add up to more than the largest double";
    } else if (r.size() > static_cast<std::size_t>(INT32_MAX / std::max(nbands, 1))) {
      return "class " + std::to_string(kv.first) + " has too many samples; use --max-samples";
    } else {
      continue;
    }
    return msg.str();
  }
  return "";
}

}  // namespace

int fit_signatures(const FitOptions &o, FitInputs &in, const FitCallbacks &cb) {
  const auto say = [&](const std::string &text) {
    if (cb.message) cb.message("gmmfit: " + text + "\n");
  };
  FitSamples samples;
  std::string error;
  const bool ok = o.input.kind == InputKind::text ? collect_text(o, in.text, &samples, &error)
                                                  : collect_raster(o, in, &samples, &error);
  if (!ok) {
    say(error);
    return kExitInput;
  }
  const int nbands = samples.nbands;
  if (nbands > GMMSIG_MAX_NBANDS) {
    say(o.input.path + ": " + std::to_string(nbands) +
        " bands; a signature-set file holds at most " + std::to_string(GMMSIG_MAX_NBANDS));
    return kExitInput;
  }
  const double floor = o.cov_floor >= 0.0 ? o.cov_floor : (samples.integers ? 1.0 / 12.0 : 0.0);
  const bool full = !o.diagonal;
  const std::string refused = refused_class(o, samples, full);
  if (!refused.empty()) {
    say(refused);
    return kExitInput;
  }

  SigSet set;
  I_InitSigSet(&set);
  I_SigSetNBands(&set, nbands);
  I_SetSigTitle(&set, o.title.c_str());
  clusterMessageVerboseLevel = o.verbose ? 2 : 0;
  const int nclasses = static_cast<int>(samples.classes.size());
  int index = 0;
  int status = kExitOk;
  for (const auto &kv : samples.classes) {
    const Reservoir &r = kv.second;
    const auto start_time = std::chrono::steady_clock::now();
    const int cap = starting_cap(nbands, r.size(), full);
    int start = std::max(o.subclasses, o.order);
    if (start > cap) {
      if (!o.quiet)
        say("class " + std::to_string(kv.first) + ": " + std::to_string(r.size()) +
            " samples support at most " + std::to_string(cap) + " starting subclasses");
      start = cap;
    }
    FitEvent event{FitEvent::class_started, index, nclasses, kv.first, r.size(), r.seen(),
                   start, start, 0.0, 0.0};
    if (cb.progress) cb.progress(event);
    ClassSig *cls = I_NewClassSig(&set);
    cls->classnum = kv.first;
    I_SetClassTitle(cls, ("class " + std::to_string(kv.first)).c_str());
    for (int k = 0; k < start; ++k) I_NewSubSig(&set, cls);
    ClassData *data = I_AllocClassData(&set, cls, static_cast<int>(r.size()));
    double sum = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      std::copy_n(r.row(i), nbands, data->samples[i]);
      data->weights[i] = r.weight(i);
      sum += r.weight(i);  // in sample order, as the weights are stored
    }
    data->weight_sum = sum;
    int max_nsubclasses = 0;
    const int desired = std::min(o.order, start);
    const int result = subcluster(&set, index, desired, full ? 1 : 0, floor, &max_nsubclasses);
    cls = &set.classes[index];
    I_DeallocClassData(&set, cls);
    if (result < 0 && result != -2) {
      say("class " + std::to_string(kv.first) + ": the estimation refused the class (status " +
          std::to_string(result) + ")");
      status = kExitInput;
      break;
    }
    if (!finite_model(*cls, set.nbands)) {
      say("class " + std::to_string(kv.first) +
          ": the estimate has values that are not numbers (a band without variance?); give "
          "--cov-floor a positive value");
      status = kExitInput;
      break;
    }
    event.kind = FitEvent::class_finished;
    event.nsubclasses = cls->nsubclasses;
    event.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
    if (cb.progress) cb.progress(event);
    ++index;
  }
  if (status == kExitOk && !write_signature_file(o.output, set, &error)) {
    say(error);
    status = kExitOutput;
  }
  release_sigset(&set);
  return status;
}

}  // namespace gmmsig
