// The thread pool shared by the estimation, batch scoring, preparation and the programs (C++
// only). Every pool draws its workers from one executor per process: worker threads are started
// only when no idle one is left, and a pool that is resized or replaced hands its workers back
// for the next one instead of ending them, so rebalancing threads among pools starts none. A
// pool's workers serve it alone while it holds them, so running a body costs a wake-up, not a
// thread start; between runs a worker polls for half a millisecond (yielding its core after the
// first tenth of it) before it sleeps. Threads that cannot be started are not fatal: the pool then
// has fewer workers and their share of every partition falls to the others, the calling thread
// included. The thread-count rule is numerics/parallel/threads.h.
#ifndef GMMSIG_PARALLEL_THREAD_POOL_H
#define GMMSIG_PARALLEL_THREAD_POOL_H

#include <atomic>              // the barrier's counters
#include <condition_variable>  // sleeping workers
#include <cstddef>             // std::size_t
#include <exception>           // std::exception_ptr
#include <functional>          // bodies
#include <mutex>
#include <thread>
#include <vector>

#include "numerics/parallel/threads.h"

namespace gmmsig {

// Workers 0 .. size() - 1 reaching the same point: wait() returns in each once all have called it.
// A waiter polls as a pool's worker does between runs (half a millisecond, yielding its core after
// the first tenth), then sleeps, so that on a loaded machine it leaves its core to the workers
// still on their way. Reusable at once.
class Barrier {
 public:
  explicit Barrier(int parties) : parties_(parties) {}
  void wait();

 private:
  const int parties_;
  std::atomic<int> arrived_{0};
  std::atomic<unsigned> generation_{0};
  std::atomic<int> sleepers_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
};

// Returns once `flag` is true (read with acquire order): polls as a pool's waiters do, then keeps
// yielding its core until the flag is set. For one thread of a run waiting on another's progress.
void wait_until_set(const std::atomic<bool> &flag);

class ThreadPool {
 public:
  // gmmsig_threads(nthreads) workers (0 = every CPU the process may use, a negative count the
  // default). Worker 0 is the thread that calls run(); the others come from the process's executor,
  // which starts a thread only when none is idle. A thread the system refuses to start is left out:
  // size() counts the workers the pool has, so never less than 1.
  explicit ThreadPool(int nthreads);
  // Hands the workers back to the executor. Must not be called while run() is running.
  ~ThreadPool();
  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Gives the pool gmmsig_threads(nthreads) workers from now on: the workers beyond go back to the
  // executor, missing ones are taken from it (started only when none is idle). For handing a share
  // of the threads from one pool to another between runs: resize the pools that shrink first, so
  // that the others find their workers idle. Must not be called while run() is running; size()
  // tells what the pool got.
  void resize(int nthreads);

  // Calls body(w) once for every worker w in 0 .. size() - 1 at the same time, w = 0 on the
  // calling thread, and returns when every call has returned. The bodies may wait for each other
  // (Barrier with size() parties). If a body throws, the first exception is rethrown here once
  // all have returned. One run() at a time per pool; a body must not call run() of its own pool
  // (it may run another pool, whose workers are others).
  void run(const std::function<void(int worker)> &body);

  // Worker threads the process's executor has started so far (idle or serving a pool), for tests.
  static int started_threads();

  struct Worker;  // an executor thread; defined in thread_pool.cpp

 private:
  friend struct WorkerLoop;
  // The loop of worker `index` (thread self) while it serves this pool: runs every body published
  // after generation `seen`, and once the pool no longer keeps that index hands self back to the
  // executor and returns.
  void work(Worker *self, int index, unsigned long seen);
  // Takes workers from the executor until size() is count (or none can be had).
  void grow(int count);
  // Sends workers count .. size() - 1 back to the executor, once each has left this pool.
  void shrink(int count);

  std::vector<Worker *> workers_;  // workers 1 .. size() - 1
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(int)> *body_ = nullptr;
  std::atomic<unsigned long> generation_{0};  // one more for every run
  std::atomic<int> pending_{0};               // workers still in the current run
  std::atomic<int> sleepers_{0};              // workers asleep on wake_
  std::atomic<int> keep_{1};                  // workers with a smaller index stay
  int attached_ = 0;                          // workers in work(); guarded by mutex_
  std::vector<Worker *> retired_;             // let go while the process ends; guarded by mutex_
  std::exception_ptr error_;
};

// Splits 0 .. n into size() contiguous ranges of nearly equal length (earlier ranges one longer)
// and calls body(begin, end) for each non-empty range on its worker. Returns when all are done.
void parallel_for(ThreadPool &pool, std::size_t n,
                  const std::function<void(std::size_t begin, std::size_t end)> &body);

// Range [begin, end) of worker `worker` of `workers` in the split of parallel_for.
void share_of(std::size_t n, int workers, int worker, std::size_t *begin, std::size_t *end);

// The shared-block walk: 0 .. n in consecutive blocks of `block` items (the last one shorter).
// Every worker calls body(worker, begin, end) for every block in order, and no worker starts a
// block before all have finished the one before (one barrier per block), so the workers read each
// block while it is still in a shared cache. What a worker does with its blocks (its own
// accumulators, say) is up to the body. block 0 is taken as 1.
void for_each_shared_block(
    ThreadPool &pool, std::size_t n, std::size_t block,
    const std::function<void(int worker, std::size_t begin, std::size_t end)> &body);

}  // namespace gmmsig

#endif  // GMMSIG_PARALLEL_THREAD_POOL_H
