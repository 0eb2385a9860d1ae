// fit_classes: the checks of every class before any estimation, one estimation (or single
// Gaussian) per class scheduled on the threads, the check of each kept model, and the training
// shares; and the draw that gathers the samples.
#include "application/fitting/fitting.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>
#include <sstream>

#include "application/fitting/fitting_detail.h"
#include "estimate/estimator.h"
#include "numerics/parallel/thread_pool.h"
#include "storage/alloc_util.h"  // G_alloc_matrix, RecoverableExhaustion

namespace gmmsig {

TrainingDraw::TrainingDraw(int nbands, const FittingOptions &options)
    : nbands_(nbands),
      max_classes_(options.max_classes),
      draw_(nbands, options.max_samples, options.seed) {}

bool TrainingDraw::accepts(long key) const {
  return max_classes_ == 0 || draw_.size() < max_classes_ ||
         draw_.classes().find(key) != draw_.end();
}

void TrainingDraw::add(long key, const double *values, double weight, std::uint64_t index) {
  draw_.add(key, values, weight, index);
  // Sources give long runs of one class: its running weight is remembered (map nodes stay put).
  if (last_weight_ == nullptr || key != last_key_) {
    last_weight_ = &seen_weight_[key];
    last_key_ = key;
  }
  *last_weight_ += weight;
}

TrainingSet TrainingDraw::finish() {
  TrainingSet set;
  set.nbands = nbands_;
  for (auto &kv : draw_.take()) {
    TrainingClass c;
    c.number = kv.first;
    c.samples = std::move(kv.second);
    c.samples.finish();
    c.seen_weight = seen_weight_[kv.first];
    const Reservoir &r = c.samples;
    for (std::size_t i = 0; i < r.size() && set.integers; ++i)
      for (int b = 0; b < nbands_; ++b)
        if (r.row(i)[b] != std::floor(r.row(i)[b])) {
          set.integers = false;
          break;
        }
    set.classes.push_back(std::move(c));
  }
  seen_weight_.clear();
  last_weight_ = nullptr;
  return set;
}

void FitStop::request() {
  std::lock_guard<std::mutex> lock(mutex_);
  requested_ = true;
  for (gmmsig_estimator *E : running_) gmmsig_estimator_request_stop(E);
}

bool FitStop::requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requested_;
}

// An estimation's context known to a FitStop for as long as it runs, so that a request reaches it.
class FitStopScope {
 public:
  FitStopScope(FitStop *stop, gmmsig_estimator *E) : stop_(stop), E_(E) {
    if (stop_ == nullptr) return;
    std::lock_guard<std::mutex> lock(stop_->mutex_);
    stop_->running_.push_back(E_);
    if (stop_->requested_) gmmsig_estimator_request_stop(E_);
  }
  ~FitStopScope() {
    if (stop_ == nullptr) return;
    std::lock_guard<std::mutex> lock(stop_->mutex_);
    stop_->running_.erase(std::find(stop_->running_.begin(), stop_->running_.end(), E_));
  }
  FitStopScope(const FitStopScope &) = delete;
  FitStopScope &operator=(const FitStopScope &) = delete;

 private:
  FitStop *stop_;
  gmmsig_estimator *E_;
};

FitResult::FitResult() { I_InitSigSet(&set); }
FitResult::~FitResult() { gmmsig_sigset_release(&set); }

namespace {

// Whether the rows' weighted covariance (no floor) is positive definite: a Cholesky factor of it
// exists with positive pivots. Without a floor, a class whose samples all lie in a flat subspace
// (identical rows, a constant band, a band that is a sum of others) has no proper Gaussian.
bool samples_span_every_band(const std::vector<double *> &rows, const std::vector<double> &w,
                             double weight_sum, int nbands, bool diagonal) {
  const std::size_t nb = static_cast<std::size_t>(nbands);
  std::vector<double> mean(nb), cov(nb * nb), l(nb * nb);
  std::vector<double *> cov_rows(nb);
  for (std::size_t i = 0; i < nb; ++i) cov_rows[i] = &cov[i * nb];
  weighted_gaussian(rows.data(), w.data(), rows.size(), nbands, weight_sum, 0.0, diagonal,
                    mean.data(), cov_rows.data());
  for (std::size_t i = 0; i < nb; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double v = cov[i * nb + j];
      for (std::size_t m = 0; m < j; ++m) v -= l[i * nb + m] * l[j * nb + m];
      if (i == j) {
        if (!(v > 0.0) || !std::isfinite(v)) return false;
        l[i * nb + i] = std::sqrt(v);
      } else {
        l[i * nb + j] = v / l[j * nb + j];
      }
    }
  }
  return true;
}

// The most starting subclasses n samples support, as the estimation computes them; used to start
// no higher than it would accept.
int starting_cap(int nbands, std::size_t nsamples, bool full) {
  const int bound = gmmsig_data_bound(nbands, static_cast<long long>(nsamples), full ? 1 : 0);
  return std::min(bound / 2, 1 << 20);
}

// "class 5", or "class 1 (oak)" for a named class, unless the caller named it.
std::string class_label(const TrainingClass &c) {
  if (!c.label.empty()) return c.label;
  return "class " + std::to_string(c.number) + (c.name.empty() ? "" : " (" + c.name + ")");
}

// " (give a larger --x)" style advice, or nothing when the front end has no such option.
std::string advice(const std::string &before, const std::string &name) {
  return name.empty() ? "" : before + name;
}

// Every class is checked before the first estimation, so a refused input costs no time. "" when
// all can be fitted.
std::string refused_class(const FittingOptions &o, const TrainingSet &samples) {
  const int nbands = samples.nbands;
  for (const TrainingClass &c : samples.classes) {
    const Reservoir &r = c.samples;
    double sum = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) sum += r.weight(i);
    std::ostringstream msg;
    if (!c.origin.empty()) msg << c.origin << ": ";
    if (r.size() < 2) {
      msg << class_label(c) << " has " << r.size() << (r.size() == 1 ? " sample" : " samples")
          << "; a Gaussian needs at least 2";
    } else if (!(sum > 0.0)) {
      msg << class_label(c) << " has no sample with a positive weight";
    } else if (!std::isfinite(sum)) {
      msg << "the weights of " << class_label(c) << " add up to more than the largest double";
    } else if (r.size() > static_cast<std::size_t>(INT32_MAX / std::max(nbands, 1))) {
      return class_label(c) + " has too many samples" + advice("; use ", o.names.max_samples);
    } else {
      continue;
    }
    return msg.str();
  }
  return "";
}

// One class's fit and what it tells, kept until the classes before it have told theirs.
struct ClassJob {
  int position = 0;
  TrainingClass *samples = nullptr;
  std::string label;  // class_label()
  int start = 0;      // starting subclasses
  // Texts and events in the order they came.
  struct Item {
    enum Kind { message, estimation_text, event } kind;
    FitMessageLevel level;
    std::string text;
    FitEvent progress;
  };
  std::vector<Item> items;
  FitStatus status = FitStatus::ok;
  bool done = false;
  gmmsig_estimator *estimator = nullptr;
  bool released = false;  // its slot no longer counts as busy (Scheduler::release)
  std::chrono::steady_clock::time_point started;
  FitEvent event;  // the class's fields, copied into each event
  ClassReport *report = nullptr;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs the classes' fits, several at once when threads allow, and tells what they say in class
// order.
class Scheduler {
 public:
  Scheduler(const FittingOptions &o, const FitCallbacks &cb, SigSet *set, const BandFrame &frame,
            std::vector<ClassJob> *jobs, FitStop *stop)
      : o_(o),
        cb_(cb),
        set_(set),
        frame_(frame),
        jobs_(*jobs),
        threads_(gmmsig_threads(o.threads)),
        stop_(stop) {
    // Room for every class, so that a running estimation's context is never left behind by an
    // allocation that fails.
    running_.reserve(jobs_.size());
  }

  // The first failing class's status, else ok.
  FitStatus run() {
    // One slot per worker of the library's pool; a thread the system refuses leaves the pool
    // smaller, and its classes run on the other slots.
    ThreadPool slots(std::min<int>(threads_, static_cast<int>(jobs_.size())));
    slots_ = slots.size();
    slots.run([this](int) { work(); });
    // A stop outranks what the classes stopped with it said.
    for (const ClassJob &job : jobs_)
      if (job.status == FitStatus::stopped) return FitStatus::stopped;
    if (stopped_) return FitStatus::stopped;
    for (const ClassJob &job : jobs_)
      if (job.status != FitStatus::ok) return job.status;
    return FitStatus::ok;
  }

 private:
  static void on_message(void *user, const char *text) {
    ClassJob &job = *static_cast<ClassJob *>(user);
    job.items.push_back({ClassJob::Item::estimation_text, FitMessageLevel::note, text, {}});
  }

  struct EventTarget {
    Scheduler *scheduler;
    ClassJob *job;
  };

  static void on_event(void *user, const gmmsig_estimation_event *e) {
    EventTarget &t = *static_cast<EventTarget *>(user);
    if (e->kind == GMMSIG_EVENT_MERGED) ++t.job->event.merges_done;
    if (e->kind == GMMSIG_EVENT_REFINED)
      t.job->report->rissanen_path.emplace_back(e->nsubclasses, e->rissanen);
    FitEvent event = t.job->event;
    event.kind = e->kind == GMMSIG_EVENT_MERGED ? FitEvent::merged : FitEvent::refined;
    event.nsubclasses = e->nsubclasses;
    event.rissanen = e->rissanen;
    event.seconds = seconds_since(t.job->started);
    t.scheduler->tell(t.job, event);
  }

  void tell(ClassJob *job, const FitEvent &event) {
    job->items.push_back({ClassJob::Item::event, FitMessageLevel::note, "", event});
    if (cb_.progress) {
      std::lock_guard<std::mutex> lock(mutex_);
      cb_.progress(event);
    }
  }

  void say(ClassJob *job, FitMessageLevel level, const std::string &text) {
    job->items.push_back({ClassJob::Item::message, level, text, {}});
  }

  // The thread share of every running class, so that the fit never holds more than its threads:
  // the threads that no idle slot holds (a slot whose classes are done keeps its thread until the
  // fit ends) divided among the classes that run now or start next (one a slot while classes are
  // left, so that a class starting while the others start is not given every thread for a
  // moment), the earlier classes taking the remainder. Called with mutex_ held.
  void rebalance() {
    const int running = static_cast<int>(running_.size());
    const int waiting = failed_ ? 0 : static_cast<int>(jobs_.size() - next_);
    const int n = std::max(running, std::min(slots_, busy_ + waiting));
    const int threads = threads_ - std::max(0, slots_ - n);
    for (int i = 0; i < running; ++i)
      gmmsig_estimator_set_threads(running_[i]->estimator, threads / n + (i < threads % n));
  }

  // The end of a class's use of threads: its slot is free for the next class, or idle, and the
  // running classes get their new shares. Called with mutex_ held.
  void release(ClassJob *job) {
    if (job->released) return;
    job->released = true;
    --busy_;
    if (!running_.empty()) rebalance();
  }

  void work() {
    while (true) {
      ClassJob *job;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ >= jobs_.size() || failed_) return;
        if (stop_ != nullptr && stop_->requested()) {
          failed_ = true;
          stopped_ = true;
          return;
        }
        job = &jobs_[next_++];
        ++busy_;
      }
      // Exhaustion in the class's allocations is its status, never the process's end.
      try {
        RecoverableExhaustion recoverable;
        fit(job);
      } catch (const OutOfMemory &) {
        out_of_memory(job);
      } catch (const std::bad_alloc &) {
        out_of_memory(job);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      job->done = true;
      failed_ = failed_ || job->status != FitStatus::ok;
      release(job);
      flush();
    }
  }

  void out_of_memory(ClassJob *job) {
    ClassSig &cls = set_->classes[job->position];
    cls.data.samples = nullptr;
    cls.data.weights = nullptr;
    G_free_matrix(cls.data.membership);
    cls.data.membership = nullptr;
    cls.data.nsamples = 0;
    say(job, FitMessageLevel::error, job->label + ": out of memory");
    job->status = FitStatus::out_of_memory;
  }

  // Tells, in class order, what every finished class has to say. Called with mutex_ held.
  void flush() {
    while (told_ < jobs_.size() && jobs_[told_].done) {
      for (const ClassJob::Item &item : jobs_[told_].items) {
        if (item.kind == ClassJob::Item::message) {
          if (cb_.message) cb_.message(item.level, item.text);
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

  void fit(ClassJob *job) {
    job->started = std::chrono::steady_clock::now();
    Reservoir &r = job->samples->samples;
    ClassReport &report = *job->report;
    const int nbands = set_->nbands;
    const bool full = !o_.diagonal;
    const std::size_t n = r.size();
    const int cap = starting_cap(nbands, n, full);
    const bool single = cap < 1;
    job->start = single ? 1 : std::max(o_.subclasses, o_.order);
    if (!single && job->start > cap) {
      say(job, FitMessageLevel::note,
          job->label + ": " + std::to_string(n) + " samples support at most " +
              std::to_string(cap) + " starting subclasses");
      job->start = cap;
      report.start_lowered = true;
    }
    const int desired = std::min(o_.order, job->start);
    // The estimation merges down to the fixed order, or to one subclass to choose among all.
    const int merges = single ? 0 : std::max(0, job->start - std::max(desired, 1));
    job->event = FitEvent{FitEvent::class_started,
                          job->position,
                          static_cast<int>(jobs_.size()),
                          job->samples->number,
                          n,
                          r.seen(),
                          job->start,
                          job->start,
                          0.0,
                          0.0,
                          0,
                          merges,
                          job->samples->name};
    report.number = job->samples->number;
    report.samples = n;
    report.seen = r.seen();
    report.start = job->start;
    report.single_gaussian = single;
    tell(job, job->event);

    ClassSig *cls = &set_->classes[job->position];
    for (int k = 0; k < job->start; ++k) I_NewSubSig(set_, cls);
    // The estimation reads the kept samples in place; the weights are summed in sample order.
    std::vector<double *> rows(n);
    std::vector<double> weights(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      rows[i] = r.row(i);
      weights[i] = r.weight(i);
      sum += weights[i];
    }
    if (frame_.cov_floor == 0.0 && !samples_span_every_band(rows, weights, sum, nbands, !full)) {
      const FitOptionNames &names = o_.names;
      say(job, FitMessageLevel::error,
          job->label +
              ": the covariance of its samples is singular (identical samples, a band that never "
              "varies, or a band that follows from the others), and with a covariance floor of 0 "
              "no Gaussian of them is proper, so the fit is refused" +
              advice("; give ", names.cov_floor.empty()
                                    ? std::string()
                                    : "a positive " + names.cov_floor + " (or auto)"));
      job->status = FitStatus::refused;
      return;
    }
    if (single) {
      std::ostringstream msg;
      msg << job->label << " has " << n << " samples, too few to estimate a mixture of "
          << (full ? "full" : "diagonal") << " Gaussians over " << nbands << " bands (at least "
          << fewest_estimated_samples(nbands, !full)
          << "): it is fitted as one Gaussian, the weighted maximum-likelihood estimate with the "
             "covariance floor";
      say(job, FitMessageLevel::warning, msg.str());
      SubSig &sub = cls->subsigs[0];
      sub.pi = 1.0;
      weighted_gaussian(rows.data(), weights.data(), n, nbands, sum, frame_.cov_floor, !full,
                        sub.means, sub.covar);
    } else if (!estimate(job, cls, rows, weights, sum, desired, full)) {
      return;
    }
    from_frame(frame_, nbands, cls);
    const std::string degenerate = degenerate_model(*cls, nbands, true);
    if (!degenerate.empty()) {
      const FitOptionNames &names = o_.names;
      std::string change;
      for (const std::string &part :
           {names.cov_floor.empty() ? "" : "a larger " + names.cov_floor + " (or auto)",
            names.order.empty() || names.subclasses.empty()
                ? ""
                : "a smaller " + names.order + " or " + names.subclasses,
            names.diagonal})
        if (!part.empty()) change += (change.empty() ? "" : ", ") + part;
      const std::size_t last = change.rfind(", ");
      if (last != std::string::npos) change.replace(last, 2, ", or ");
      say(job, FitMessageLevel::error,
          job->label + ": the kept model is degenerate (" + degenerate +
              "), so the fit is refused" + advice("; give ", change));
      job->status = FitStatus::refused;
      return;
    }
    report.kept = cls->nsubclasses;
    report.kept_start = !single && o_.order == 0 && job->start > 1 && report.kept == job->start;
    if (report.kept_start) {
      std::string text = job->label + ": the Rissanen value chose the starting count of " +
                         std::to_string(job->start) +
                         " subclasses, so a larger order may fit better";
      if (report.start_lowered)
        text += ", but its " + std::to_string(n) + " samples support no larger start";
      else
        text += advice(": start from more subclasses with ", o_.names.subclasses);
      say(job, FitMessageLevel::warning, text);
    }
    FitEvent finished = job->event;
    finished.kind = FitEvent::class_finished;
    finished.merges_done = finished.merges_total;
    finished.nsubclasses = cls->nsubclasses;
    finished.seconds = seconds_since(job->started);
    report.seconds = finished.seconds;
    tell(job, finished);
  }

  // The estimation of cls from its rows; false (with the status and a message) when it failed.
  bool estimate(ClassJob *job, ClassSig *cls, std::vector<double *> &rows,
                std::vector<double> &weights, double sum, int desired, bool full) {
    const int nbands = set_->nbands;
    ClassData &data = cls->data;
    data.membership = G_alloc_matrix(static_cast<int>(rows.size()), cls->nsubclasses);
    data.nsamples = static_cast<int>(rows.size());
    data.samples = rows.data();
    data.weights = weights.data();
    data.weight_sum = sum;
    spread_seeds(&data, nbands, job->start);
    job->estimator = gmmsig_estimator_new();
    if (job->estimator == nullptr) throw std::bad_alloc();
    EventTarget target{this, job};
    gmmsig_estimator_set_messages(job->estimator, o_.verbose ? 2 : 0, on_message, job);
    gmmsig_estimator_set_events(job->estimator, on_event, &target);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_.push_back(job);
      rebalance();
    }
    int max_nsubclasses = 0;
    int result;
    {
      FitStopScope scope(stop_, job->estimator);
      result = gmmsig_estimate_class(job->estimator, set_, job->position, desired, full ? 1 : 0,
                                     frame_.cov_floor, &max_nsubclasses);
    }
    {
      // The finished class's workers go back to the executor before the others are given its
      // share, so that they find them idle instead of starting threads of their own.
      std::lock_guard<std::mutex> lock(mutex_);
      running_.erase(std::find(running_.begin(), running_.end(), job));
      gmmsig_estimator_free(job->estimator);
      job->estimator = nullptr;
      release(job);
    }
    data.samples = nullptr;
    data.weights = nullptr;
    G_free_matrix(data.membership);
    data.membership = nullptr;
    data.nsamples = 0;
    if (result == GMMSIG_STOPPED) {
      job->status = FitStatus::stopped;
      return false;
    }
    if (result == GMMSIG_OUT_OF_MEMORY) {
      say(job, FitMessageLevel::error, job->label + ": out of memory");
      job->status = FitStatus::out_of_memory;
      return false;
    }
    if (result < 0 && result != -2) {
      say(job, FitMessageLevel::error,
          job->label + ": the estimation refused the class (status " + std::to_string(result) +
              ")");
      job->status = FitStatus::refused;
      return false;
    }
    return true;
  }

  const FittingOptions &o_;
  const FitCallbacks &cb_;
  SigSet *set_;
  const BandFrame &frame_;
  std::vector<ClassJob> &jobs_;
  const int threads_;
  int slots_ = 1;  // classes that can run at once
  int busy_ = 0;   // slots with a class in hand (taken and not released)
  std::mutex mutex_;
  std::size_t next_ = 0, told_ = 0;
  FitStop *stop_;
  bool failed_ = false, stopped_ = false;
  std::vector<ClassJob *> running_;
};

}  // namespace

FitStatus fit_classes(const FittingOptions &o, TrainingSet *samples, const FitCallbacks &cb,
                      FitResult *result, FitStop *stop) {
  const auto fail = [&](FitStatus status, const std::string &text) {
    gmmsig_sigset_release(&result->set);
    result->classes.clear();
    result->priors.clear();
    if (cb.message) cb.message(FitMessageLevel::error, text);
    return status;
  };
  gmmsig_sigset_release(&result->set);
  result->classes.assign(samples->classes.size(), ClassReport());
  result->priors.clear();
  if (samples->classes.empty()) return fail(FitStatus::refused, "no class to fit");
  if (samples->nbands < 1) return fail(FitStatus::refused, "the samples have no band");
  const std::string refused = refused_class(o, *samples);
  if (!refused.empty()) return fail(FitStatus::refused, refused);
  const BandFrame frame = choose_frame(*samples, o.cov_floor);
  to_frame(frame, samples);

  FitStatus status = FitStatus::ok;
  std::vector<ClassJob> jobs(samples->classes.size());
  try {
    RecoverableExhaustion recoverable;
    // Every class record exists before any estimation starts, so that the estimations, each on
    // its own class, never see the class array move.
    SigSet &set = result->set;
    I_SigSetNBands(&set, samples->nbands);
    I_SetSigTitle(&set, o.title.c_str());
    for (std::size_t p = 0; p < samples->classes.size(); ++p) {
      TrainingClass &c = samples->classes[p];
      ClassSig *cls = I_NewClassSig(&set);
      cls->classnum = c.number;
      I_SetClassTitle(cls, (c.name.empty() ? "class " + std::to_string(c.number) : c.name).c_str());
      jobs[p].position = static_cast<int>(p);
      jobs[p].samples = &c;
      jobs[p].label = class_label(c);
      jobs[p].report = &result->classes[p];
    }
  } catch (const OutOfMemory &) {
    return fail(FitStatus::out_of_memory, "out of memory");
  }
  try {
    Scheduler scheduler(o, cb, &result->set, frame, &jobs, stop);
    status = scheduler.run();
  } catch (const std::bad_alloc &) {
    status = FitStatus::out_of_memory;
  }
  if (status != FitStatus::ok) {
    gmmsig_sigset_release(&result->set);
    result->classes.clear();
    return status;
  }
  double total = 0.0;
  for (const TrainingClass &c : samples->classes) total += c.seen_weight;
  for (const TrainingClass &c : samples->classes) result->priors.push_back(c.seen_weight / total);
  return FitStatus::ok;
}

}  // namespace gmmsig
