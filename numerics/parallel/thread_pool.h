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
// block before all have finished the one before (a barrier between blocks), so the workers read
// each block while it is still in a shared cache; the call returns once all have finished the
// last. What a worker does with its blocks (its own accumulators, say) is up to the body. block 0
// is taken as 1.
void for_each_shared_block(
    ThreadPool &pool, std::size_t n, std::size_t block,
    const std::function<void(int worker, std::size_t begin, std::size_t end)> &body);

// The chunks 0 .. n - 1 of one run of `workers` workers, for per-chunk work that sums follow in
// chunk order. Chunk c belongs to worker c % workers, which takes its own in increasing order, so
// that from run to run a worker finds the data of its chunks still in its caches; a worker with
// none of its own left takes the last one left of another, so a slow thread holds no one up.
// Every chunk is taken once.
//
// A follower is one sum over the chunks in order (a log-likelihood, a set of accumulators): when
// a worker has done a chunk it calls finish(), which adds every chunk that has become next in
// line to every follower that no other worker is adding to at that moment. No worker waits for
// another's chunk: a follower's chunks are added, in order and one at a time, by whichever workers
// find them next, and every follower has added every chunk once all workers have returned from
// run() (whose end orders the followers' sums before the caller reads them).
class ChunkRun {
 public:
  ChunkRun() = default;
  ChunkRun(const ChunkRun &) = delete;
  ChunkRun &operator=(const ChunkRun &) = delete;

  // n chunks (at most 2^31 - 1) for `workers` workers (at least 1) and `followers` followers,
  // none taken or done. On the calling thread, outside a run; storage grows, never shrinks.
  void reset(int n, int workers, int followers);

  // The next chunk for `worker`, or -1 when none is left.
  int take(int worker);

  // Marks chunk c done, then calls add(f, chunk) for each follower f, from worker % followers on,
  // and each chunk that follower can take next, in order.
  template <typename Add>
  void finish(int c, int worker, Add add) {
    done_[static_cast<std::size_t>(c)].flag.store(true);
    for (int u = 0; u < followers_; u++) follow((worker + u) % followers_, add);
  }

 private:
  // Worker w's chunks w + i * workers for i in front .. back - 1, both ends in one word (front in
  // the low half) so that the worker and a thief never take the same chunk.
  struct alignas(64) Ends {
    std::atomic<unsigned long long> word{0};
  };
  // Flags a cache line apart, so that marking a chunk done does not take another's line away.
  struct alignas(64) Done {
    std::atomic<bool> flag{false};
  };
  // `next` is read without the follower only to see whether that chunk is done: a stale value is
  // an earlier chunk, which is done. Sequentially consistent flags: a worker that marks its chunk
  // done and finds the follower busy, and the holder that lets the follower go and then looks at
  // that chunk, cannot both miss the other's store.
  struct alignas(64) Follower {
    std::atomic<bool> busy{false};
    std::atomic<int> next{0};
  };

  int take_front(int w);
  int take_back(int w);
  bool is_done(int c) const { return done_[static_cast<std::size_t>(c)].flag.load(); }

  template <typename Add>
  void follow(int f, Add &add) {
    Follower &follower = followers_list_[static_cast<std::size_t>(f)];
    for (;;) {
      const int first = follower.next.load(std::memory_order_relaxed);
      if (first >= n_ || !is_done(first)) return;
      // A busy follower's holder looks again when it lets go.
      if (follower.busy.load() || follower.busy.exchange(true)) return;
      int c = follower.next.load(std::memory_order_relaxed);
      for (; c < n_ && is_done(c); c++) add(f, c);
      follower.next.store(c, std::memory_order_relaxed);
      follower.busy.store(false);
      // A chunk done after the look above, by a worker that found the follower busy.
      if (c >= n_ || !is_done(c)) return;
    }
  }

  int n_ = 0, workers_ = 1, followers_ = 0;
  std::vector<Ends> ends_;
  std::vector<Done> done_;
  std::vector<Follower> followers_list_;
};

}  // namespace gmmsig

#endif  // GMMSIG_PARALLEL_THREAD_POOL_H
