// The thread pool shared by the estimation, batch scoring and the programs (C++ only). A pool
// owns its worker threads for its whole life, so running a body costs a wake-up, not a thread
// start; between runs a worker polls for half a millisecond (yielding its core after the first
// tenth of it) before it sleeps. Threads that cannot be started are not fatal: the pool then has
// fewer workers and their share of every partition falls to the others, the calling thread
// included.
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

namespace gmmsig {

// CPUs in the calling process's affinity mask (at least 1; the online CPU count where the mask
// cannot be read).
int available_cores();

// GMMSIG_NUM_THREADS when it is set to a whole decimal number from 0 to 4096 (0 = all cores,
// giving available_cores()), otherwise fallback unchanged (unset, empty, negative, trailing
// characters, out of range). fallback 0 is also turned into available_cores().
int threads_from_environment(int fallback);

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
  // nthreads workers (0 = available_cores(); a negative count is 1). Worker 0 is the thread that
  // calls run(); the others are started here. A thread the system refuses to start is left out:
  // size() counts the workers that exist, so never less than 1.
  explicit ThreadPool(int nthreads);
  // Joins the workers. Must not be called while run() is running.
  ~ThreadPool();
  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;

  int size() const { return static_cast<int>(threads_.size()) + 1; }

  // Calls body(w) once for every worker w in 0 .. size() - 1 at the same time, w = 0 on the
  // calling thread, and returns when every call has returned. The bodies may wait for each other
  // (Barrier with size() parties). If a body throws, the first exception is rethrown here once
  // all have returned. One run() at a time per pool; a body must not call run() of its own pool.
  void run(const std::function<void(int worker)> &body);

 private:
  void work(int worker);

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(int)> *body_ = nullptr;
  std::atomic<unsigned long> generation_{0};  // one more for every run
  std::atomic<int> pending_{0};               // workers still in the current run
  std::atomic<int> sleepers_{0};              // workers asleep on wake_
  std::atomic<bool> stop_{false};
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
