// Strips of a long job in three overlapping stages: reading the next strip on a reader thread,
// processing the current one on the calling thread (which may hand it to a thread pool), and
// writing the previous one on a writer thread, with a fixed number of buffers ("slots") going
// round, so that memory stays that of the slots whatever the job's length. The front ends that
// stream a raster (gmmclassify today) run their windows through it. C++ only; nothing here
// prints or ends the process.
#ifndef GMMSIG_APPLICATION_STRIP_PIPELINE_H
#define GMMSIG_APPLICATION_STRIP_PIPELINE_H

#include <cstddef>
#include <functional>
#include <string>

#include <signal.h>  // sigset_t

namespace gmmsig {

enum class StripStage { read = 0, process = 1, write = 2 };

// The stages of a job. Each gets the strip's number (0 .. count - 1) and the slot (0 .. slots - 1)
// that holds it: strip s is always in slot s % slots, and a slot is handed from stage to stage,
// never used by two stages at once, so the stages need no lock for what a slot holds. A stage
// returns false with *error (a message naming what failed) to stop the job; it may also throw.
struct StripStages {
  // Fills the slot with the strip. Runs on the reader thread, strips in order.
  std::function<bool(std::size_t strip, int slot, std::string *error)> read;
  // Works on the strip in the slot. Runs on the calling thread, strips in order.
  std::function<bool(std::size_t strip, int slot, std::string *error)> process;
  // Writes the strip in the slot out; null when the job writes nothing. Runs on the writer thread,
  // strips in order.
  std::function<bool(std::size_t strip, int slot, std::string *error)> write;
  // Optional: the strips finished (written, or processed when nothing is written) so far, from 1
  // to count, in increasing order, on the calling thread.
  std::function<void(std::size_t done)> progress;
};

// Why a job stopped: the stage, the strip and the stage's message.
struct StripFailure {
  StripStage stage = StripStage::read;
  std::size_t strip = 0;
  std::string message;
};

// While it lives, the calling thread takes no asynchronous signal (SIGINT, SIGTERM, SIGHUP, ...;
// faults and SIGABRT still come), and threads started meanwhile, which inherit the mask, never do:
// for starting helper threads (GDAL's compression workers, say) that must leave the program's
// signals to the threads that handle them.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked();
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked &) = delete;
  AsyncSignalsBlocked &operator=(const AsyncSignalsBlocked &) = delete;

 private:
  sigset_t previous_;
};

// Runs strips 0 .. count - 1 through the stages. With slots >= 2 the reader and the writer are
// threads of their own (started here, ended before the return) that take no asynchronous signal
// (SIGINT, SIGTERM, ...: those go to the program's other threads); strip s + 1 may be read while
// strip s is processed and strip s - slots + 2 written, and strip s is read into its slot only
// once strip s - slots has left it. slots 1, or threads that cannot be started, run the same
// stages on the calling thread alone, strip after strip (read, process, write); either way every
// stage sees the same strips in the same slots in the same order, so a job whose stages depend on
// nothing else gives the same result.
//
// Returns true once every strip has gone through every stage. On the first failure the stages
// stop starting strips (a stage already running finishes), the threads end, and false is
// returned with *failure (may be null): of the failures that happened, the one a serial run
// would meet first (the earliest strip, then read before process before write), so an error is
// never replaced by a later one. An exception thrown by a stage is rethrown here once the
// threads have ended (the first one thrown wins over the failures).
bool run_strips(std::size_t count, int slots, const StripStages &stages, StripFailure *failure);

}  // namespace gmmsig

#endif  // GMMSIG_APPLICATION_STRIP_PIPELINE_H
