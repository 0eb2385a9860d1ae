// gmmfit's work on opened inputs: the checks of every class before any estimation, one estimation
// per class, the check of each kept model, and the signature-set file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>

#include "app/gmmfit.h"
#include "io/output_file/output_file.h"
#include "app/gmmfit_model.h"
#include "app/gmmfit_samples.h"
#include "application/decision/decision.h"  // gmmsig_write_priors
#include "estimate/estimator.h"
#include "numerics/parallel/thread_pool.h"
#include "sigset/sigfile.h"  // GMMSIG_MAX_NBANDS
#include "sigset/sigset.h"
#include "io/textio/band_list.h"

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

// Where a class's first sample came from, for messages.
std::string origin(const FitOptions &o, const Reservoir &r) {
  if (o.input.kind == InputKind::text) return o.input.path + ":" + std::to_string(r.first_index());
  return o.training.empty() ? o.input.path : o.training;
}

// The most starting subclasses n samples support, as the estimation computes them; used to start
// no higher than it would accept.
int starting_cap(int nbands, std::size_t nsamples, bool full) {
  const int bound = gmmsig_data_bound(nbands, static_cast<long long>(nsamples), full ? 1 : 0);
  return std::min(bound / 2, 1 << 20);
}

// "class 5", or "class 1 (oak)" for a named class, for messages.
std::string class_label(const FitSamples &samples, long number) {
  const auto name = samples.names.find(number);
  return "class " + std::to_string(number) +
         (name == samples.names.end() ? "" : " (" + name->second + ")");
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
    msg << origin(o, r) << ": ";
    if (starting_cap(nbands, r.size(), full) < 1) {
      msg << class_label(samples, kv.first) << " has " << r.size() << " samples, too few for one "
          << (full ? "full" : "diagonal") << " Gaussian over " << nbands << " bands";
    } else if (!(sum > 0.0)) {
      msg << class_label(samples, kv.first) << " has no sample with a positive weight";
    } else if (!std::isfinite(sum)) {
      msg << "the weights of " << class_label(samples, kv.first)
          << " add up to more than the largest double";
    } else if (r.size() > static_cast<std::size_t>(INT32_MAX / std::max(nbands, 1))) {
      return class_label(samples, kv.first) + " has too many samples; use --max-samples";
    } else {
      continue;
    }
    return msg.str();
  }
  return "";
}

// One class's estimation and what it tells, kept until the classes before it have told theirs.
struct ClassJob {
  int position = 0;
  long classnum = 0;
  std::string label;  // class_label()
  std::string name;   // the class's name, or empty
  Reservoir *samples = nullptr;
  int start = 0;  // starting subclasses
  // Texts and events in the order they came: stderr lines (message), stdout texts (estimation
  // text), or progress events.
  struct Item {
    enum Kind { message, estimation_text, event } kind;
    std::string text;
    FitEvent progress;
  };
  std::vector<Item> items;
  int status = kExitOk;
  bool done = false;
  gmmsig_estimator *estimator = nullptr;
  std::chrono::steady_clock::time_point started;
  FitEvent event;  // the class's fields, copied into each event
};

// Runs the class estimations, several at once when threads allow, and tells what they say in
// class order.
class Scheduler {
 public:
  Scheduler(const FitOptions &o, const FitCallbacks &cb, SigSet *set, const BandFrame &frame,
            std::vector<ClassJob> *jobs, int threads)
      : o_(o), cb_(cb), set_(set), frame_(frame), jobs_(*jobs), threads_(std::max(threads, 1)) {}

  // Returns the first failing class's status, else kExitOk.
  int run() {
    // One slot per worker of the library's pool; a thread the system refuses leaves the pool
    // smaller, and its classes run on the other slots.
    gmmsig::ThreadPool slots(std::min<int>(threads_, static_cast<int>(jobs_.size())));
    slots.run([this](int) { work(); });
    for (const ClassJob &job : jobs_)
      if (job.status != kExitOk) return job.status;
    return kExitOk;
  }

 private:
  static void on_message(void *user, const char *text) {
    ClassJob &job = *static_cast<ClassJob *>(user);
    job.items.push_back({ClassJob::Item::estimation_text, text, {}});
  }

  struct EventTarget {
    Scheduler *scheduler;
    ClassJob *job;
  };

  static void on_event(void *user, const gmmsig_estimation_event *e) {
    EventTarget &t = *static_cast<EventTarget *>(user);
    if (e->kind == GMMSIG_EVENT_MERGED) ++t.job->event.merges_done;
    FitEvent event = t.job->event;
    event.kind = e->kind == GMMSIG_EVENT_MERGED ? FitEvent::merged : FitEvent::refined;
    event.nsubclasses = e->nsubclasses;
    event.rissanen = e->rissanen;
    event.seconds = seconds_since(t.job->started);
    t.scheduler->tell(t.job, event);
  }

  static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  void tell(ClassJob *job, const FitEvent &event) {
    job->items.push_back({ClassJob::Item::event, "", event});
    if (cb_.progress) {
      std::lock_guard<std::mutex> lock(mutex_);
      cb_.progress(event);
    }
  }

  // The thread share of every running class: all threads divided among them, the earlier
  // classes taking the remainder. Called with mutex_ held.
  void rebalance() {
    const int n = static_cast<int>(running_.size());
    for (int i = 0; i < n; ++i)
      gmmsig_estimator_set_threads(running_[i]->estimator, threads_ / n + (i < threads_ % n));
  }

  void work() {
    while (true) {
      ClassJob *job;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ >= jobs_.size() || failed_) return;
        job = &jobs_[next_++];
      }
      estimate(job);
      std::lock_guard<std::mutex> lock(mutex_);
      job->done = true;
      failed_ = failed_ || job->status != kExitOk;
      flush();
    }
  }

  // Tells, in class order, what every finished class has to say. Called with mutex_ held.
  void flush() {
    while (told_ < jobs_.size() && jobs_[told_].done) {
      for (const ClassJob::Item &item : jobs_[told_].items) {
        if (item.kind == ClassJob::Item::message) {
          if (cb_.message) cb_.message(item.text);
        } else if (item.kind == ClassJob::Item::estimation_text) {
          if (cb_.estimation_text) cb_.estimation_text(item.text);
        } else if (cb_.ordered_progress) {
          cb_.ordered_progress(item.progress);
        }
      }
      std::vector<ClassJob::Item>().swap(jobs_[told_].items);
      ++told_;
    }
  }

  void say(ClassJob *job, const std::string &text) {
    job->items.push_back({ClassJob::Item::message, "gmmfit: " + text + "\n", {}});
  }

  void estimate(ClassJob *job) {
    job->started = std::chrono::steady_clock::now();
    Reservoir &r = *job->samples;
    const int nbands = set_->nbands;
    const bool full = !o_.diagonal;
    const int cap = starting_cap(nbands, r.size(), full);
    job->start = std::max(o_.subclasses, o_.order);
    if (job->start > cap) {
      if (!o_.quiet)
        say(job, job->label + ": " + std::to_string(r.size()) + " samples support at most " +
                     std::to_string(cap) + " starting subclasses");
      job->start = cap;
    }
    const int desired = std::min(o_.order, job->start);
    // The estimation merges down to the fixed order, or to one subclass to choose among all.
    const int merges = std::max(0, job->start - std::max(desired, 1));
    job->event = FitEvent{FitEvent::class_started,
                          job->position,
                          static_cast<int>(jobs_.size()),
                          job->classnum,
                          r.size(),
                          r.seen(),
                          job->start,
                          job->start,
                          0.0,
                          0.0,
                          0,
                          merges,
                          job->name};
    tell(job, job->event);

    ClassSig *cls = &set_->classes[job->position];
    for (int k = 0; k < job->start; ++k) I_NewSubSig(set_, cls);
    ClassData *data = I_AllocClassData(set_, cls, static_cast<int>(r.size()));
    double sum = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      std::copy_n(r.row(i), nbands, data->samples[i]);
      data->weights[i] = r.weight(i);
      sum += r.weight(i);  // in sample order, as the weights are stored
    }
    data->weight_sum = sum;
    spread_seeds(data, nbands, job->start);
    job->estimator = gmmsig_estimator_new();
    if (job->estimator == nullptr) {
      I_DeallocClassData(set_, cls);
      say(job, job->label + ": out of memory");
      job->status = kExitOutOfMemory;
      return;
    }
    EventTarget target{this, job};
    gmmsig_estimator_set_messages(job->estimator, o_.verbose ? 2 : 0, on_message, job);
    gmmsig_estimator_set_events(job->estimator, on_event, &target);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_.push_back(job);
      rebalance();
    }
    int max_nsubclasses = 0;
    const int result = gmmsig_estimate_class(job->estimator, set_, job->position, desired,
                                             full ? 1 : 0, frame_.cov_floor, &max_nsubclasses);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_.erase(std::find(running_.begin(), running_.end(), job));
      if (!running_.empty()) rebalance();
    }
    gmmsig_estimator_free(job->estimator);
    job->estimator = nullptr;
    I_DeallocClassData(set_, cls);
    const std::string &name = job->label;
    if (result == GMMSIG_OUT_OF_MEMORY) {
      say(job, name + ": out of memory");
      job->status = kExitOutOfMemory;
      return;
    }
    if (result < 0 && result != -2) {
      say(job, name + ": the estimation refused the class (status " + std::to_string(result) + ")");
      job->status = kExitInput;
      return;
    }
    from_frame(frame_, nbands, cls);
    const std::string degenerate = degenerate_model(*cls, nbands);
    if (!degenerate.empty()) {
      say(job, name + ": the kept model is degenerate (" + degenerate +
                   "), so it is not written; give a larger --cov-floor (or auto), a smaller "
                   "--order or --subclasses, or --diagonal");
      job->status = kExitInput;
      return;
    }
    FitEvent finished = job->event;
    finished.kind = FitEvent::class_finished;
    finished.merges_done = finished.merges_total;
    finished.nsubclasses = cls->nsubclasses;
    finished.seconds = seconds_since(job->started);
    tell(job, finished);
  }

  const FitOptions &o_;
  const FitCallbacks &cb_;
  SigSet *set_;
  const BandFrame &frame_;
  std::vector<ClassJob> &jobs_;
  const int threads_;
  std::mutex mutex_;
  std::size_t next_ = 0, told_ = 0;
  bool failed_ = false;
  std::vector<ClassJob *> running_;
};

// Each class's share of the weights of all training samples seen, as a class,prior table; the
// stream is closed (not committed) so that the signature file and it appear together.
bool write_training_priors(OutputFile &out, const SigSet &set, const FitSamples &samples,
                           std::string *error) {
  std::vector<double> priors;
  double total = 0.0;
  for (const auto &kv : samples.seen_weight) total += kv.second;
  for (const auto &kv : samples.seen_weight) priors.push_back(kv.second / total);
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

}  // namespace

int fit_signatures(const FitOptions &o, FitInputs &in, const FitCallbacks &cb) {
  const auto say = [&](const std::string &text) {
    if (cb.message) cb.message("gmmfit: " + text + "\n");
  };
  // The output is created first, so that an output that cannot be written costs no work.
  OutputFile output(o.output);
  if (!output.open()) {
    say(o.output + ": cannot create: " + std::strerror(errno));
    return kExitOutput;
  }
  std::unique_ptr<OutputFile> priors_output;
  if (!o.priors.empty()) {
    priors_output.reset(new OutputFile(o.priors));
    if (!priors_output->open()) {
      say(o.priors + ": cannot create: " + std::strerror(errno));
      return kExitOutput;
    }
  }
  FitSamples samples;
  std::string error;
  const bool ok = o.input.kind == InputKind::text ? collect_text(o, in.text, &samples, &error)
                                                  : collect_raster(o, in, &samples, &error);
  if (!ok) {
    say(error);
    return kExitInput;
  }
  if (in.areas) {
    // Facts about the training vectors that change what is trained, told whatever --quiet says.
    if (in.areas->features_outside > 0)
      say("note: " + std::to_string(in.areas->features_outside) + " of " +
          std::to_string(in.areas->features) + " training features lie outside " + o.input.path);
    if (in.areas->conflicting_pixels > 0)
      say("note: " + std::to_string(in.areas->conflicting_pixels) +
          " pixels claimed by training features of different classes are left unlabelled");
  }
  const int nbands = samples.nbands;
  if (nbands > GMMSIG_MAX_NBANDS) {
    say(o.input.path + ": " + std::to_string(nbands) +
        " bands; a signature-set file holds at most " + std::to_string(GMMSIG_MAX_NBANDS));
    return kExitInput;
  }
  const std::string refused = refused_class(o, samples, !o.diagonal);
  if (!refused.empty()) {
    say(refused);
    return kExitInput;
  }
  const BandFrame frame = choose_frame(samples, o.cov_floor);
  to_frame(frame, &samples);

  // Every class record exists before any estimation starts, so that the estimations, each on its
  // own class, never see the class array move.
  SigSet set;
  I_InitSigSet(&set);
  I_SigSetNBands(&set, nbands);
  I_SetSigTitle(&set, o.title.c_str());
  std::vector<ClassJob> jobs(samples.classes.size());
  int position = 0;
  for (auto &kv : samples.classes) {
    ClassSig *cls = I_NewClassSig(&set);
    cls->classnum = kv.first;
    const auto name = samples.names.find(kv.first);
    I_SetClassTitle(cls, name != samples.names.end()
                             ? name->second.c_str()
                             : ("class " + std::to_string(kv.first)).c_str());
    jobs[position].position = position;
    jobs[position].classnum = kv.first;
    jobs[position].label = class_label(samples, kv.first);
    if (name != samples.names.end()) jobs[position].name = name->second;
    jobs[position].samples = &kv.second;
    ++position;
  }
  Scheduler scheduler(o, cb, &set, frame, &jobs, program_threads(o.threads));
  int status = scheduler.run();
  if (status == kExitOk && priors_output &&
      !write_training_priors(*priors_output, set, samples, &error)) {
    say(error);
    status = kExitOutput;
  }
  if (status == kExitOk && !write_signature_output(output, set, &error)) {
    say(error);
    status = kExitOutput;
  }
  if (status == kExitOk && priors_output && !priors_output->commit()) {
    say(o.priors + ": cannot write: " + std::strerror(errno));
    status = kExitOutput;
  }
  release_sigset(&set);
  return status;
}

}  // namespace gmmsig
