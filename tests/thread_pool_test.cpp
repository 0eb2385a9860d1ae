// The thread pool: every worker runs once per run, partitions cover their range exactly once, the
// shared-block walk keeps its workers within one block, a chunk run takes every chunk once and
// its followers add them in order, the thread-count rule, pools that share
// the process's workers (resized, replaced, nested, after fork) without starting more, and a pool
// whose threads cannot all be started.
#include "numerics/parallel/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>  // setrlimit

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>  // setenv, unsetenv
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using gmmsig::Barrier;
using gmmsig::ThreadPool;

TEST(ThreadPool, RunsEveryWorkerOnceWithWorkerZeroOnTheCaller) {
  for (int n : {1, 2, 3, 8}) {
    ThreadPool pool(n);
    ASSERT_EQ(pool.size(), n);
    for (int repeat = 0; repeat < 3; repeat++) {
      std::vector<std::thread::id> ids(static_cast<std::size_t>(n));
      std::vector<int> calls(static_cast<std::size_t>(n), 0);
      pool.run([&](int w) {
        ids[static_cast<std::size_t>(w)] = std::this_thread::get_id();
        calls[static_cast<std::size_t>(w)]++;
      });
      EXPECT_EQ(ids[0], std::this_thread::get_id());
      EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(),
                static_cast<std::size_t>(n));
      EXPECT_EQ(calls, std::vector<int>(static_cast<std::size_t>(n), 1));
    }
  }
  EXPECT_EQ(ThreadPool(0).size(), gmmsig_available_cpus());
  EXPECT_EQ(ThreadPool(-3).size(), gmmsig_threads(GMMSIG_THREADS_DEFAULT));
}

TEST(ThreadPool, RethrowsTheFirstExceptionAfterAllReturned) {
  ThreadPool pool(4);
  std::atomic<int> finished{0};
  EXPECT_THROW(pool.run([&](int w) {
    finished++;
    if (w == 2) throw std::runtime_error("worker 2");
  }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 4);
  // The pool is still usable.
  pool.run([&](int) { finished++; });
  EXPECT_EQ(finished.load(), 8);
}

TEST(ThreadPool, ParallelForCoversTheRangeOnceInContiguousRanges) {
  struct Case {
    int threads;
    std::size_t n;
  } cases[] = {{1, 10}, {3, 10}, {4, 2}, {8, 1}, {5, 0}, {7, 1000}};
  for (const Case &c : cases) {
    ThreadPool pool(c.threads);
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<int> ranges{0};
    gmmsig::parallel_for(pool, c.n, [&](std::size_t b, std::size_t e) {
      EXPECT_LT(b, e);
      ranges++;
      for (std::size_t i = b; i < e; i++) seen[i]++;
    });
    for (std::size_t i = 0; i < c.n; i++) EXPECT_EQ(seen[i].load(), 1) << c.threads << " " << i;
    EXPECT_EQ(ranges.load(), static_cast<int>(std::min<std::size_t>(c.n, c.threads)));
  }
  std::size_t b, e;
  gmmsig::share_of(10, 3, 0, &b, &e);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(e, 4u);
  gmmsig::share_of(10, 3, 2, &b, &e);
  EXPECT_EQ(b, 7u);
  EXPECT_EQ(e, 10u);
}

TEST(ThreadPool, SharedBlockWalkKeepsWorkersInTheSameBlock) {
  ThreadPool pool(4);
  const std::size_t n = 1003, block = 50;
  const std::size_t nblocks = (n + block - 1) / block;
  std::vector<std::atomic<int>> finished(nblocks);
  std::vector<std::vector<std::size_t>> walked(4);
  std::atomic<bool> early{false};
  gmmsig::for_each_shared_block(pool, n, block, [&](int w, std::size_t b, std::size_t e) {
    const std::size_t index = b / block;
    // Every worker has finished the block before this one.
    if (index > 0 && finished[index - 1].load() != 4) early = true;
    EXPECT_EQ(e, std::min(n, b + block));
    walked[static_cast<std::size_t>(w)].push_back(b);
    finished[index]++;
  });
  EXPECT_FALSE(early.load());
  std::vector<std::size_t> starts;
  for (std::size_t b = 0; b < n; b += block) starts.push_back(b);
  for (const auto &w : walked) EXPECT_EQ(w, starts);
}

// Every chunk is taken once, each worker's own in increasing order (so a worker whose chunks
// nobody takes gets exactly chunks w, w + workers, ...), and every follower adds every chunk once,
// in order, whatever thread finishes which chunk.
TEST(ChunkRun, TakesEveryChunkOnceAndFollowsThemInOrder) {
  struct Case {
    int chunks, workers, followers;
  } cases[] = {{1, 1, 1}, {0, 3, 2}, {2, 8, 1}, {97, 4, 3}, {500, 8, 5}, {64, 3, 0}};
  gmmsig::ChunkRun run;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.chunks) + " chunks, " + std::to_string(c.workers) + " workers, " +
                 std::to_string(c.followers) + " followers");
    ThreadPool pool(c.workers);
    ASSERT_EQ(pool.size(), c.workers);
    // A second round on the same object starts afresh.
    for (int round = 0; round < 2; round++) {
      run.reset(c.chunks, c.workers, c.followers);
      std::vector<std::atomic<int>> taken(static_cast<std::size_t>(c.chunks));
      std::vector<std::vector<int>> order(static_cast<std::size_t>(c.followers));
      std::vector<std::vector<int>> own(static_cast<std::size_t>(c.workers));
      pool.run([&](int w) {
        // Worker 0 is slow, so that the others take its last chunks.
        for (int chunk = run.take(w); chunk >= 0; chunk = run.take(w)) {
          taken[static_cast<std::size_t>(chunk)]++;
          if (chunk % c.workers == w) own[static_cast<std::size_t>(w)].push_back(chunk);
          if (w == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          run.finish(chunk, w,
                     [&](int f, int k) { order[static_cast<std::size_t>(f)].push_back(k); });
        }
      });
      std::vector<int> all(static_cast<std::size_t>(c.chunks));
      for (int k = 0; k < c.chunks; k++) {
        all[static_cast<std::size_t>(k)] = k;
        EXPECT_EQ(taken[static_cast<std::size_t>(k)].load(), 1) << "chunk " << k;
      }
      for (const std::vector<int> &f : order) EXPECT_EQ(f, all);
      for (int w = 0; w < c.workers; w++) {
        const std::vector<int> &mine = own[static_cast<std::size_t>(w)];
        for (std::size_t i = 0; i < mine.size(); i++)
          EXPECT_EQ(mine[i], w + static_cast<int>(i) * c.workers) << "worker " << w;
      }
    }
  }
}

TEST(Threads, OneRuleForEveryRequest) {
  const int cpus = gmmsig_available_cpus();
  ASSERT_GE(cpus, 1);
  struct Case {
    const char *environment;  // GMMSIG_NUM_THREADS; null: unset
    int requested, expected;  // expected 0 stands for every CPU
  } cases[] = {
      // A count given is taken whatever the environment says, up to the cap.
      {"5", 3, 3},
      {nullptr, 1, 1},
      {nullptr, 4096, 4096},
      {nullptr, 5000, GMMSIG_MAX_THREADS},
      // 0 is every CPU, also where the environment says otherwise.
      {"5", 0, 0},
      {nullptr, 0, 0},
      // A negative request is the default: the environment when it is a whole number in range,
      // else every CPU.
      {nullptr, -1, 0},
      {"5", -1, 5},
      {" 7", -7, 7},
      {"0", -1, 0},
      {"4096", -1, 4096},
      {"", -1, 0},
      {"-2", -1, 0},
      {"4x", -1, 0},
      {"4097", -1, 0},
      {"99999999999999999999", -1, 0},
  };
  for (const Case &c : cases) {
    if (c.environment)
      setenv("GMMSIG_NUM_THREADS", c.environment, 1);
    else
      unsetenv("GMMSIG_NUM_THREADS");
    EXPECT_EQ(gmmsig_threads(c.requested), c.expected == 0 ? cpus : c.expected)
        << (c.environment ? c.environment : "unset") << ", " << c.requested;
  }
  unsetenv("GMMSIG_NUM_THREADS");
}

// The workers of the pools seen from inside: which threads ran a pool's bodies.
std::set<std::thread::id> worker_threads(ThreadPool &pool) {
  std::vector<std::thread::id> ids(static_cast<std::size_t>(pool.size()));
  pool.run([&](int w) { ids[static_cast<std::size_t>(w)] = std::this_thread::get_id(); });
  return std::set<std::thread::id>(ids.begin() + 1, ids.end());
}

TEST(ThreadPool, PoolsShareTheProcessWorkersAndRebalanceWithoutStartingThreads) {
  std::set<std::thread::id> first;
  {
    ThreadPool warm(5);
    first = worker_threads(warm);
    ASSERT_EQ(first.size(), 4u);
  }
  const int started = ThreadPool::started_threads();
  ASSERT_GE(started, 4);
  // A new pool takes the workers the last one gave back.
  ThreadPool pool(5);
  EXPECT_EQ(worker_threads(pool), first);
  // Shares handed back and forth between two pools: no thread starts.
  ThreadPool other(1);
  for (int share : {1, 3, 4, 2, 5}) {
    // The pool that gives workers back goes first, so the other finds them idle.
    if (share < pool.size()) {
      pool.resize(share);
      other.resize(6 - share);
    } else {
      other.resize(6 - share);
      pool.resize(share);
    }
    ASSERT_EQ(pool.size(), share);
    ASSERT_EQ(other.size(), 6 - share);
    std::atomic<int> calls{0};
    gmmsig::parallel_for(pool, 100, [&](std::size_t b, std::size_t e) { calls += int(e - b); });
    gmmsig::parallel_for(other, 100, [&](std::size_t b, std::size_t e) { calls += int(e - b); });
    EXPECT_EQ(calls.load(), 200);
    std::set<std::thread::id> a = worker_threads(pool), b = worker_threads(other);
    for (const std::thread::id &id : a) EXPECT_EQ(b.count(id), 0u) << "a worker in two pools";
  }
  EXPECT_EQ(ThreadPool::started_threads(), started);
}

// The class scheduler's pattern: each worker of one pool runs an estimation on a pool of its own,
// and the shares change as classes finish. The workers in use never exceed the threads asked for,
// and after the first round no thread starts.
TEST(ThreadPool, NestedPoolsTakeOtherWorkers) {
  ThreadPool slots(3);
  std::vector<std::unique_ptr<ThreadPool>> inner(3);
  for (auto &p : inner) p.reset(new ThreadPool(1));
  int started = -1;
  for (int round = 0; round < 3; ++round) {
    std::atomic<long> sum{0};
    slots.run([&](int slot) {
      ThreadPool &mine = *inner[static_cast<std::size_t>(slot)];
      mine.resize(round + 1);
      std::vector<long> part(static_cast<std::size_t>(mine.size()), 0);
      Barrier barrier(mine.size());
      mine.run([&](int w) {
        part[static_cast<std::size_t>(w)] = w + 1;
        barrier.wait();  // every worker of the inner pool runs at the same time
      });
      for (long v : part) sum += v;
    });
    const long per_slot = (round + 1) * (round + 2) / 2;
    EXPECT_EQ(sum.load(), 3 * per_slot);
    if (round == 2) started = ThreadPool::started_threads();
  }
  for (int round = 0; round < 3; ++round)
    slots.run([&](int slot) { inner[static_cast<std::size_t>(slot)]->resize(3 - round); });
  EXPECT_EQ(ThreadPool::started_threads(), started);
}

// A child of fork() has none of its parent's threads: its pools start their own.
TEST(ThreadPool, PoolsWorkInAForkedChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a multi-threaded fork";
#endif
  { ThreadPool warm(4); }  // idle workers in the parent
  const gmmsig::test::Outcome r = gmmsig::test::run_in_child([] {
    ThreadPool pool(4);
    std::atomic<int> calls{0};
    pool.run([&](int) { calls++; });
    std::_Exit(pool.size() == 4 && calls.load() == 4 ? 0 : 3);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Each thread needs its stack mapped; in a small address space the system refuses most of them,
// and the pool runs with the threads it could start. The sanitizers reserve far more address
// space than that, so the test runs without them.
TEST(ThreadPool, ThreadsThatCannotStartLeaveTheirShareToTheOthers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs a lowered address-space limit, which the sanitizers cannot run under";
#else
  const gmmsig::test::Outcome r = gmmsig::test::run_in_child([] {
    struct rlimit limit = {64u << 20, 64u << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    ThreadPool pool(64);  // 64 stacks of 8 MiB do not fit in 64 MiB
    if (pool.size() < 1 || pool.size() >= 64) std::_Exit(3);
    std::vector<int> seen(1000, 0);
    gmmsig::parallel_for(pool, seen.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; i++) seen[i]++;
    });
    for (int s : seen)
      if (s != 1) std::_Exit(4);
    std::_Exit(0);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
#endif
}

}  // namespace
