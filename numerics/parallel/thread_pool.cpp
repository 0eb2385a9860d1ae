// Worker threads that sleep between runs, the affinity-mask core count, the environment setting
// and the partitions built on the pool.
#include "numerics/parallel/thread_pool.h"

#include <sched.h>   // sched_getaffinity, CPU_COUNT
#include <unistd.h>  // sysconf

#include <cerrno>
#include <chrono>
#include <cstdlib>  // std::getenv, std::strtol
#include <system_error>

namespace gmmsig {

int available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count >= 1) return count;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online >= 1 ? static_cast<int>(online) : 1;
}

int threads_from_environment(int fallback) {
  int threads = fallback;
  if (const char *text = std::getenv("GMMSIG_NUM_THREADS")) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && errno == 0 && value >= 0 && value <= 4096)
      threads = static_cast<int>(value);
  }
  return threads == 0 ? available_cores() : threads;
}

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

ThreadPool::ThreadPool(int nthreads) {
  if (nthreads == 0) nthreads = available_cores();
  if (nthreads < 1) nthreads = 1;
  threads_.reserve(static_cast<std::size_t>(nthreads - 1));
  for (int w = 1; w < nthreads; w++) {
    try {
      threads_.emplace_back(&ThreadPool::work, this, w);
    } catch (const std::system_error &) {
      break;  // the system refuses more threads: the pool runs with those it has
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread &t : threads_) t.join();
}

void ThreadPool::work(int worker) {
  unsigned long seen = 0;
  for (;;) {
    if (!spin_until([&] { return generation_.load() != seen || stop_.load(); })) {
      // A sleeper counts itself before it looks at the generation (both sequentially
      // consistent), so either it sees the new run or run() sees it and wakes it.
      std::unique_lock<std::mutex> lock(mutex_);
      sleepers_.fetch_add(1);
      wake_.wait(lock, [&] { return stop_.load() || generation_.load() != seen; });
      sleepers_.fetch_sub(1);
    }
    if (stop_.load()) return;
    seen = generation_.load();
    const std::function<void(int)> *body = body_;
    try {
      (*body)(worker);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
    if (pending_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
  }
}

void ThreadPool::run(const std::function<void(int worker)> &body) {
  if (threads_.empty()) {
    body(0);
    return;
  }
  body_ = &body;
  error_ = nullptr;
  pending_.store(static_cast<int>(threads_.size()));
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
      body(worker, b, n - b < block ? n : b + block);
      barrier.wait();
    }
  });
}

}  // namespace gmmsig
