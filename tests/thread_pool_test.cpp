// The thread pool: every worker runs once per run, partitions cover their range exactly once, the
// shared-block walk keeps its workers within one block, the environment setting, and a pool whose
// threads cannot all be started.
#include "numerics/parallel/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>  // setrlimit

#include <algorithm>
#include <atomic>
#include <cstdlib>  // setenv, unsetenv
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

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
  EXPECT_EQ(ThreadPool(0).size(), gmmsig::available_cores());
  EXPECT_EQ(ThreadPool(-3).size(), 1);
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

TEST(ThreadPool, EnvironmentSetting) {
  struct Case {
    const char *value;  // null: unset
    int fallback, expected;
  } cases[] = {{nullptr, 3, 3}, {"5", 3, 5},    {"", 3, 3},   {"-2", 3, 3},
               {"4x", 3, 3},    {"9999", 3, 3}, {" 7", 3, 7}, {"1", 8, 1}};
  for (const Case &c : cases) {
    if (c.value)
      setenv("GMMSIG_NUM_THREADS", c.value, 1);
    else
      unsetenv("GMMSIG_NUM_THREADS");
    EXPECT_EQ(gmmsig::threads_from_environment(c.fallback), c.expected)
        << (c.value ? c.value : "unset");
  }
  setenv("GMMSIG_NUM_THREADS", "0", 1);
  EXPECT_EQ(gmmsig::threads_from_environment(3), gmmsig::available_cores());
  unsetenv("GMMSIG_NUM_THREADS");
  EXPECT_EQ(gmmsig::threads_from_environment(0), gmmsig::available_cores());
  EXPECT_GE(gmmsig::available_cores(), 1);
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
