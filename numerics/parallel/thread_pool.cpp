// The process's executor (worker threads that serve one pool at a time and wait for the next when
// handed back), the pools drawn from it, the barrier and the partitions built on a pool.
#include "numerics/parallel/thread_pool.h"

#include <pthread.h>  // pthread_atfork

#include <chrono>
#include <cstdlib>  // std::atexit
#include <system_error>

namespace gmmsig {

namespace {

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How long a waiter polls before it sleeps. Waking a sleeping thread costs tens of microseconds
// (more on a virtual machine), and a sleeper woken late delays every thread at the next barrier,
// so the poll outlasts the gaps within an EM pass and between its steps; after it the waiter
// sleeps and leaves its core to others.
constexpr auto kPollTime = std::chrono::microseconds(500);

// Polls ready() until it is true (returns true) or kPollTime has passed (returns false). From a
// tenth of kPollTime on, the waiter yields its core at each poll, so that on a machine with more
// runnable threads than cores the threads it waits for can run.
template <typename Ready>
bool spin_until(Ready ready) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (ready()) return true;
      pause();
    }
    const Clock::duration waited = Clock::now() - start;
    if (waited >= kPollTime) return ready();
    if (waited >= kPollTime / 10) std::this_thread::yield();
  }
}

}  // namespace

void wait_until_set(const std::atomic<bool> &flag) {
  if (spin_until([&] { return flag.load(std::memory_order_acquire); })) return;
  while (!flag.load(std::memory_order_acquire)) std::this_thread::yield();
}

void Barrier::wait() {
  const unsigned generation = generation_.load();
  if (arrived_.fetch_add(1) + 1 == parties_) {
    arrived_.store(0);
    generation_.fetch_add(1);
    // A sleeper counts itself before it looks at the generation (both sequentially consistent),
    // so either it sees the new generation or this sees it and wakes it.
    if (sleepers_.load() > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_all();
    }
    return;
  }
  if (spin_until([&] { return generation_.load(std::memory_order_acquire) != generation; })) return;
  std::unique_lock<std::mutex> lock(mutex_);
  sleepers_.fetch_add(1);
  wake_.wait(lock, [&] { return generation_.load() != generation; });
  sleepers_.fetch_sub(1);
}

// One thread of the executor: idle until a pool takes it, then that pool's worker `index` until
// the pool lets it go.
struct ThreadPool::Worker {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable assigned;
  ThreadPool *pool = nullptr;  // guarded by mutex
  bool stop = false;           // guarded by mutex: the process is ending, the thread returns
  int index = 0;
  unsigned long seen = 0;  // the pool's generation when it took this worker
};

namespace {

// The worker threads of the process. The object itself is never destroyed, so that a pool kept
// in a static object (the default estimation context) can still hand its workers back while the
// process ends; its threads are joined then: the idle ones when exit() reaches the handler that
// the executor's creation registered, the others when their pools let them go after it. A child
// of fork() has none of its parent's threads: its executor starts empty (the parent's workers are
// abandoned, never touched), and a fork never copies its lock held.
class Executor {
 public:
  static Executor &instance() {
    static Executor *executor = [] {
      auto *e = new Executor;
      pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] {
                       Executor &e = instance();
                       e.idle_.clear();
                       e.started_ = 0;
                       e.mutex_.unlock();
                     });
      std::atexit([] { instance().close(); });
      return e;
    }();
    return *executor;
  }

  // An idle worker, or a new thread when none is idle; null when the system refuses one, the
  // process already has GMMSIG_MAX_THREADS of them or is ending.
  ThreadPool::Worker *take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      ThreadPool::Worker *w = idle_.back();
      idle_.pop_back();
      return w;
    }
    if (closing_ || started_ >= GMMSIG_MAX_THREADS) return nullptr;
    auto *w = new ThreadPool::Worker;
    try {
      w->thread = std::thread(&Executor::serve, w);
    } catch (const std::system_error &) {
      delete w;
      return nullptr;  // the system refuses more threads: the pool runs with those it has
    }
    ++started_;
    return w;
  }

  // Makes w idle; false when the process is ending, and w's thread is to return instead.
  bool give_back(ThreadPool::Worker *w) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return false;
    idle_.push_back(w);
    return true;
  }

  int started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

  // Ends the idle workers' threads and joins them; workers still in a pool end when it lets them
  // go (ThreadPool::shrink joins them).
  void close() {
    std::vector<ThreadPool::Worker *> idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      idle.swap(idle_);
    }
    for (ThreadPool::Worker *w : idle) retire(w);
  }

  // Stops w's thread, joins it and releases w.
  static void retire(ThreadPool::Worker *w) {
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      w->stop = true;
    }
    w->assigned.notify_one();
    if (w->thread.joinable()) w->thread.join();
    delete w;
  }

 private:
  Executor() = default;
  static void serve(ThreadPool::Worker *w);

  std::mutex mutex_;
  std::vector<ThreadPool::Worker *> idle_;
  int started_ = 0;
  bool closing_ = false;
};

}  // namespace

struct WorkerLoop {
  static void serve(ThreadPool::Worker *w) {
    for (;;) {
      ThreadPool *pool;
      int index;
      unsigned long seen;
      {
        std::unique_lock<std::mutex> lock(w->mutex);
        w->assigned.wait(lock, [&] { return w->pool != nullptr || w->stop; });
        if (w->pool == nullptr) return;
        pool = w->pool;
        index = w->index;
        seen = w->seen;
      }
      pool->work(w, index, seen);  // the pool may be gone once this returns
    }
  }
};

void Executor::serve(ThreadPool::Worker *w) { WorkerLoop::serve(w); }

ThreadPool::ThreadPool(int nthreads) { grow(gmmsig_threads(nthreads)); }

ThreadPool::~ThreadPool() { shrink(1); }

void ThreadPool::resize(int nthreads) {
  const int count = gmmsig_threads(nthreads);
  if (count < size())
    shrink(count);
  else
    grow(count);
}

int ThreadPool::started_threads() { return Executor::instance().started(); }

void ThreadPool::grow(int count) {
  workers_.reserve(static_cast<std::size_t>(count - 1));
  keep_.store(count);
  while (size() < count) {
    Worker *w = Executor::instance().take();
    if (w == nullptr) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++attached_;
    }
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      w->pool = this;
      w->index = size();
      w->seen = generation_.load();
    }
    w->assigned.notify_one();
    workers_.push_back(w);
  }
  keep_.store(size());
}

void ThreadPool::shrink(int count) {
  if (count >= size()) return;
  const int stay = count - 1;  // workers_ entries that stay
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_.store(count);
    wake_.notify_all();
  }
  // Each leaving worker counts itself out as the last thing it does with this pool.
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return attached_ == stay; });
  std::vector<Worker *> retired;
  retired.swap(retired_);
  lock.unlock();
  workers_.resize(static_cast<std::size_t>(stay));
  for (Worker *w : retired) Executor::retire(w);
}

void ThreadPool::work(Worker *self, int index, unsigned long seen) {
  for (;;) {
    const auto ready = [&] { return generation_.load() != seen || index >= keep_.load(); };
    if (!spin_until(ready)) {
      // A sleeper counts itself before it looks at the generation (both sequentially
      // consistent), so either it sees the new run or run() sees it and wakes it.
      std::unique_lock<std::mutex> lock(mutex_);
      sleepers_.fetch_add(1);
      wake_.wait(lock, ready);
      sleepers_.fetch_sub(1);
    }
    if (generation_.load() == seen) break;  // let go, no run pending for this worker
    seen = generation_.load();
    const std::function<void(int)> *body = body_;
    try {
      (*body)(index);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
    if (pending_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_all();
    }
  }
  // Idle again before the pool counts it out, so that the pool that takes workers next finds it;
  // another pool may take it at once, which its serving loop sees when this returns.
  // When the process is ending, the thread returns instead and the pool joins it.
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    self->pool = nullptr;
  }
  const bool idle = Executor::instance().give_back(self);
  if (!idle) {
    std::lock_guard<std::mutex> lock(self->mutex);
    self->stop = true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!idle) retired_.push_back(self);
  --attached_;
  done_.notify_all();
}

void ThreadPool::run(const std::function<void(int worker)> &body) {
  if (workers_.empty()) {
    body(0);
    return;
  }
  body_ = &body;
  error_ = nullptr;
  pending_.store(static_cast<int>(workers_.size()));
  generation_.fetch_add(1);  // publishes body_ to the workers
  if (sleepers_.load() > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  }
  std::exception_ptr error;
  try {
    body(0);
  } catch (...) {
    error = std::current_exception();
  }
  spin_until([&] { return pending_.load() == 0; });
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return pending_.load() == 0; });
  if (!error) error = error_;
  error_ = nullptr;
  body_ = nullptr;
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

void share_of(std::size_t n, int workers, int worker, std::size_t *begin, std::size_t *end) {
  const std::size_t parts = workers > 0 ? static_cast<std::size_t>(workers) : 1;
  const std::size_t w = static_cast<std::size_t>(worker);
  const std::size_t base = n / parts, extra = n % parts;
  *begin = w * base + (w < extra ? w : extra);
  *end = *begin + base + (w < extra ? 1 : 0);
}

void parallel_for(ThreadPool &pool, std::size_t n,
                  const std::function<void(std::size_t begin, std::size_t end)> &body) {
  if (n == 0) return;
  const int workers = pool.size();
  if (workers == 1) {
    body(0, n);
    return;
  }
  pool.run([&](int worker) {
    std::size_t begin, end;
    share_of(n, workers, worker, &begin, &end);
    if (begin < end) body(begin, end);
  });
}

void for_each_shared_block(
    ThreadPool &pool, std::size_t n, std::size_t block,
    const std::function<void(int worker, std::size_t begin, std::size_t end)> &body) {
  if (n == 0) return;
  if (block == 0) block = 1;
  if (pool.size() == 1) {
    for (std::size_t b = 0; b < n; b += block) body(0, b, n - b < block ? n : b + block);
    return;
  }
  Barrier barrier(pool.size());
  pool.run([&](int worker) {
    for (std::size_t b = 0; b < n; b += block) {
      const std::size_t end = n - b < block ? n : b + block;
      body(worker, b, end);
      // After the last block the end of the run is the only wait.
      if (end < n) barrier.wait();
    }
  });
}

namespace {

// A vector of n default-constructed entries of a type that cannot move (atomics), grown only.
template <typename T>
void reserve_fresh(std::vector<T> &v, std::size_t n) {
  if (v.size() < n) {
    std::vector<T> fresh(n);
    v.swap(fresh);
  }
}

}  // namespace

void ChunkRun::reset(int n, int workers, int followers) {
  n_ = n > 0 ? n : 0;
  workers_ = workers > 0 ? workers : 1;
  followers_ = followers > 0 ? followers : 0;
  reserve_fresh(ends_, static_cast<std::size_t>(workers_));
  reserve_fresh(done_, static_cast<std::size_t>(n_));
  reserve_fresh(followers_list_, static_cast<std::size_t>(followers_));
  for (int w = 0; w < workers_; w++) {
    const unsigned long long own =
        w < n_ ? static_cast<unsigned long long>((n_ - w + workers_ - 1) / workers_) : 0;
    ends_[static_cast<std::size_t>(w)].word.store(own << 32, std::memory_order_relaxed);
  }
  for (int c = 0; c < n_; c++)
    done_[static_cast<std::size_t>(c)].flag.store(false, std::memory_order_relaxed);
  for (int f = 0; f < followers_; f++) {
    followers_list_[static_cast<std::size_t>(f)].busy.store(false, std::memory_order_relaxed);
    followers_list_[static_cast<std::size_t>(f)].next.store(0, std::memory_order_relaxed);
  }
}

int ChunkRun::take_front(int w) {
  std::atomic<unsigned long long> &word = ends_[static_cast<std::size_t>(w)].word;
  unsigned long long e = word.load(std::memory_order_relaxed);
  for (;;) {
    const unsigned long long front = e & 0xffffffffu, back = e >> 32;
    if (front >= back) return -1;
    if (word.compare_exchange_weak(e, e + 1, std::memory_order_relaxed))
      return w + static_cast<int>(front) * workers_;
  }
}

int ChunkRun::take_back(int w) {
  std::atomic<unsigned long long> &word = ends_[static_cast<std::size_t>(w)].word;
  unsigned long long e = word.load(std::memory_order_relaxed);
  for (;;) {
    const unsigned long long front = e & 0xffffffffu, back = e >> 32;
    if (front >= back) return -1;
    if (word.compare_exchange_weak(e, e - (1ull << 32), std::memory_order_relaxed))
      return w + static_cast<int>(back - 1) * workers_;
  }
}

int ChunkRun::take(int worker) {
  const int own = take_front(worker);
  if (own >= 0) return own;
  // The others from the next one on, so that thieves spread over their victims.
  for (int u = 1; u < workers_; u++) {
    const int c = take_back((worker + u) % workers_);
    if (c >= 0) return c;
  }
  return -1;
}

}  // namespace gmmsig
