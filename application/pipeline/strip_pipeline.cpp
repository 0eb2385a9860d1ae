// The strip pipeline: a reader and a writer thread around the calling thread, three counters
// under one lock, and the serial run that takes over when no thread can be had.
#include "application/pipeline/strip_pipeline.h"

#include <pthread.h>  // pthread_sigmask
#include <signal.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace gmmsig {
namespace {

// Where a failure falls in a serial run: strip by strip, read before process before write.
std::size_t serial_position(const StripFailure &f) {
  return f.strip * 3 + static_cast<std::size_t>(f.stage);
}

bool run_serial(std::size_t count, const StripStages &stages, StripFailure *failure) {
  std::string error;
  auto fail = [&](StripStage stage, std::size_t strip) {
    if (failure != nullptr) *failure = StripFailure{stage, strip, error};
    return false;
  };
  for (std::size_t s = 0; s < count; ++s) {
    if (!stages.read(s, 0, &error)) return fail(StripStage::read, s);
    if (!stages.process(s, 0, &error)) return fail(StripStage::process, s);
    if (stages.write && !stages.write(s, 0, &error)) return fail(StripStage::write, s);
    if (stages.progress) stages.progress(s + 1);
  }
  return true;
}

// The state the three stages share; every field under mutex.
class Job {
 public:
  Job(std::size_t count, int slots, const StripStages &stages)
      : count_(count), slots_(static_cast<std::size_t>(slots)), stages_(stages) {}

  // The reader: strip s once its slot is free (strip s - slots finished).
  void reader() {
    for (std::size_t s = 0; s < count_; ++s) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || (go_ && s < finished() + slots_); });
        if (stop_) return;
      }
      if (!step(StripStage::read, s)) return;
      std::lock_guard<std::mutex> lock(mutex_);
      read_ = s + 1;
      changed_.notify_all();
    }
  }

  // The writer: strip s once it is processed.
  void writer() {
    for (std::size_t s = 0; s < count_; ++s) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || s < processed_; });
        if (stop_) return;
      }
      if (!step(StripStage::write, s)) return;
      std::lock_guard<std::mutex> lock(mutex_);
      written_ = s + 1;
      changed_.notify_all();
    }
  }

  // The calling thread: processes strip s once it is read, telling progress as strips finish,
  // then waits for the writer to finish the last ones.
  void process() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      go_ = true;
      changed_.notify_all();
    }
    std::size_t told = 0, s = 0;
    for (;;) {
      std::size_t done = 0;
      bool ready = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
          return stop_ || (s < count_ && s < read_) || finished() > told ||
                 (s == count_ && finished() == count_);
        });
        if (stop_) return;
        done = finished();
        ready = s < count_ && s < read_;
      }
      if (done > told && stages_.progress) stages_.progress(done);
      told = done;
      if (done == count_) return;
      if (!ready) continue;
      if (!step(StripStage::process, s)) return;
      std::lock_guard<std::mutex> lock(mutex_);
      processed_ = ++s;
      changed_.notify_all();
    }
  }

  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }

  // The result once every thread has ended: rethrows the first exception, else the failure a
  // serial run would meet first.
  bool result(StripFailure *failure) {
    if (exception_) std::rethrow_exception(exception_);
    if (failures_.empty()) return true;
    const StripFailure *first = &failures_[0];
    for (const StripFailure &f : failures_)
      if (serial_position(f) < serial_position(*first)) first = &f;
    if (failure != nullptr) *failure = *first;
    return false;
  }

 private:
  std::size_t finished() const { return stages_.write ? written_ : processed_; }

  // Runs one stage on strip s; false (and every stage told to stop) when it failed or threw.
  bool step(StripStage stage, std::size_t s) {
    std::string error;
    bool ok = false;
    try {
      const auto &body = stage == StripStage::read      ? stages_.read
                         : stage == StripStage::process ? stages_.process
                                                        : stages_.write;
      const int slot = static_cast<int>(s % slots_);
      ok = body(s, slot, &error);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!exception_) exception_ = std::current_exception();
      stop_ = true;
      changed_.notify_all();
      return false;
    }
    if (ok) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(StripFailure{stage, s, error});
    stop_ = true;
    changed_.notify_all();
    return false;
  }

  const std::size_t count_, slots_;
  const StripStages &stages_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t read_ = 0, processed_ = 0, written_ = 0;
  bool go_ = false, stop_ = false;
  std::vector<StripFailure> failures_;
  std::exception_ptr exception_;
};

}  // namespace

AsyncSignalsBlocked::AsyncSignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool run_strips(std::size_t count, int slots, const StripStages &stages, StripFailure *failure) {
  if (slots < 2 || count < 2) return run_serial(count, stages, failure);
  Job job(count, slots, stages);
  std::thread reader, writer;
  try {
    // The threads inherit the blocked signals, and wait for go before their first strip.
    const AsyncSignalsBlocked blocked;
    reader = std::thread(&Job::reader, &job);
    if (stages.write) writer = std::thread(&Job::writer, &job);
  } catch (const std::system_error &) {
    // No thread to be had (a process limit): the same stages, on this thread alone.
    job.stop();
    if (reader.joinable()) reader.join();
    return run_serial(count, stages, failure);
  }
  try {
    job.process();
  } catch (...) {
    job.stop();
    reader.join();
    if (writer.joinable()) writer.join();
    throw;
  }
  job.stop();
  reader.join();
  if (writer.joinable()) writer.join();
  return job.result(failure);
}

}  // namespace gmmsig
