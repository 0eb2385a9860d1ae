// Estimation contexts: the same bits, texts, events and pass counts at every thread count on
// random classes (1 to 200 bands, full and diagonal, odd sample counts, subclasses whose count
// becomes 0), two contexts used at once, a thread count changed while an estimation runs, growing
// workspaces, texts and events to callbacks, exhaustion returned instead of ending the process,
// and the data bound.
#include "estimate/estimator.h"

#include <gtest/gtest.h>
#include <malloc.h>        // mallopt
#include <sys/resource.h>  // setrlimit
#include <unistd.h>        // sysconf

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "estimate/estimator_impl.h"
#include "estimate/subcluster.h"
#include "test_support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The shape of a random class: blobs around random centres, an odd sample count, weights between
// 0.5 and 2. With `zero_front`, the first third of the samples lie far away with weight 0: the
// first evenly spaced seeds land there, and those subclasses' counts become exactly 0.
struct Shape {
  int nbands, nsamples, nstart, desired, full;
  bool zero_front;
  unsigned seed;
};

// A set with one class prepared as an outside caller prepares it; released on scope exit.
struct Problem {
  SigSet set;
  int columns;  // of the membership matrix
  explicit Problem(const Shape &shape) : columns(shape.nstart) {
    const int n = shape.nbands;
    I_InitSigSet(&set);
    I_SigSetNBands(&set, n);
    ClassSig *C = I_NewClassSig(&set);
    for (int k = 0; k < shape.nstart; k++) I_NewSubSig(&set, C);
    ClassData *data = I_AllocClassData(&set, C, shape.nsamples);
    std::mt19937 rng(shape.seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> centre(-8.0, 8.0), weight(0.5, 2.0);
    std::vector<std::vector<double>> centres(4, std::vector<double>(static_cast<size_t>(n)));
    for (auto &c : centres)
      for (double &v : c) v = centre(rng);
    double sum = 0;
    for (int s = 0; s < shape.nsamples; s++) {
      const bool far = shape.zero_front && s < shape.nsamples / 3;
      const auto &c = centres[static_cast<size_t>(s) % centres.size()];
      for (int i = 0; i < n; i++) data->samples[s][i] = (far ? 1000.0 : c[i]) + noise(rng);
      data->weights[s] = far ? 0.0 : weight(rng);
      sum = sum + data->weights[s];
    }
    data->weight_sum = sum;
  }
  ~Problem() { gmmsig_sigset_release(&set); }
  Problem(const Problem &) = delete;
  Problem &operator=(const Problem &) = delete;
  ClassSig *cls() { return &set.classes[0]; }
};

std::string hex(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// Everything an estimation leaves, as text: the kept subclasses and the last memberships.
std::string describe(Problem &p, int result, int max) {
  const ClassSig *C = p.cls();
  const int n = p.set.nbands;
  std::ostringstream s;
  s << "result " << result << " max " << max << " nsubclasses " << C->nsubclasses << "\n";
  for (int k = 0; k < C->nsubclasses; k++) {
    const SubSig &sub = C->subsigs[k];
    s << hex(sub.N) << " " << hex(sub.pi) << " " << hex(sub.log_const);
    for (int i = 0; i < n; i++) s << " " << hex(sub.means[i]);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++)
        s << " " << hex(sub.covar[i][j]) << " " << hex(sub.covar_inv[i][j]);
    s << "\n";
  }
  for (int t = 0; t < C->data.nsamples; t++)
    for (int k = 0; k < p.columns; k++) s << hex(C->data.membership[t][k]) << " ";
  return s.str();
}

void append_text(void *user, const char *text) { static_cast<std::string *>(user)->append(text); }

void record_event(void *user, const gmmsig_estimation_event *e) {
  static_cast<std::vector<gmmsig_estimation_event> *>(user)->push_back(*e);
}

std::string describe_events(const std::vector<gmmsig_estimation_event> &events) {
  std::ostringstream s;
  for (const auto &e : events)
    s << e.kind << " " << e.nsubclasses << " " << hex(e.rissanen) << " " << e.merged_i << " "
      << e.merged_j << "\n";
  return s.str();
}

// One estimation of `shape` on a fresh context with `threads` threads, every step split among
// them however small.
struct Estimation {
  std::string result, texts, events;
  long passes = 0;
};

// min_thread_work 0 puts every thread of the pool to work on every step; a larger value makes the
// steps take some of them (fewer on smaller steps), as they do on real data.
Estimation run(const Shape &shape, int threads, int verbose = 2, double min_thread_work = 0) {
  Problem p(shape);
  gmmsig_estimator *E = gmmsig_estimator_new();
  E->min_thread_work = min_thread_work;
  gmmsig_estimator_set_threads(E, threads);
  Estimation r;
  std::vector<gmmsig_estimation_event> events;
  gmmsig_estimator_set_messages(E, verbose, append_text, &r.texts);
  gmmsig_estimator_set_events(E, record_event, &events);
  int max = -1;
  const int result = gmmsig_estimate_class(E, &p.set, 0, shape.desired, shape.full, 0.01, &max);
  r.result = describe(p, result, max);
  r.events = describe_events(events);
  r.passes = E->passes;
  gmmsig_estimator_free(E);
  return r;
}

const Shape kShapes[] = {
    {1, 301, 6, 0, 1, false, 1},   {2, 257, 5, 0, 0, true, 2},    {3, 517, 7, 0, 1, true, 3},
    {5, 99, 3, 1, 0, false, 4},    {7, 1001, 5, 0, 1, false, 5},  {8, 333, 4, 2, 1, true, 6},
    {13, 415, 3, 0, 1, false, 7},  {17, 259, 4, 0, 0, true, 8},   {32, 777, 3, 0, 1, false, 9},
    {64, 251, 3, 0, 0, false, 10}, {200, 203, 3, 0, 0, true, 11}, {200, 509, 2, 2, 1, false, 12},
};

TEST(Estimator, EveryThreadCountGivesTheSameBitsTextsEventsAndPasses) {
  for (const Shape &shape : kShapes) {
    const Estimation one = run(shape, 1);
    ASSERT_FALSE(one.events.empty());
    for (int threads : {2, 3, 8, 16, -8}) {
      // -8: eight threads, of which each step takes as many as its work is worth.
      const Estimation many = threads > 0 ? run(shape, threads) : run(shape, -threads, 2, 3000);
      const std::string where =
          std::to_string(shape.nbands) + " bands, " + std::to_string(threads) + " threads";
      EXPECT_EQ(many.result, one.result) << where;
      EXPECT_EQ(many.texts, one.texts) << where;
      EXPECT_EQ(many.events, one.events) << where;
      EXPECT_EQ(many.passes, one.passes) << where;
    }
  }
}

// A context gives what subcluster() gives on its default context, and its texts are those
// subcluster() prints, in the same order.
TEST(Estimator, MatchesSubclusterAndItsPrintedTexts) {
  const Shape shape = {4, 121, 40, 0, 1, false, 21};  // 40 starts: the count is lowered
  Problem p(shape);
  clusterMessageVerboseLevel = 2;
  CaptureStdout();
  CaptureStderr();
  int max = -1;
  const int result = subcluster(&p.set, 0, 0, 1, 0.01, &max);
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
  clusterMessageVerboseLevel = 0;
  ASSERT_EQ(result, -2);
  ASSERT_FALSE(err.empty());

  const Estimation r = run(shape, 3);
  EXPECT_EQ(r.result, describe(p, result, max));
  EXPECT_EQ(r.texts, err + out);
}

TEST(Estimator, EventsFollowTheProgressLinesInOrder) {
  const Shape shape = {3, 401, 6, 0, 1, false, 31};
  Problem p(shape);
  gmmsig_estimator *E = gmmsig_estimator_new();
  std::string texts;
  std::vector<gmmsig_estimation_event> events;
  gmmsig_estimator_set_messages(E, 2, append_text, &texts);
  gmmsig_estimator_set_events(E, record_event, &events);
  ASSERT_EQ(gmmsig_estimate_class(E, &p.set, 0, 0, 1, 0.01, nullptr), 0);
  // Each event rebuilds its line exactly; a merge's count is that of the next refined model.
  std::string lines;
  char line[512];
  for (size_t e = 0; e < events.size(); e++) {
    const gmmsig_estimation_event &ev = events[e];
    if (ev.kind == GMMSIG_EVENT_REFINED) {
      std::snprintf(line, sizeof line, "Subclasses = %d; Rissanen = %f; \n", ev.nsubclasses,
                    ev.rissanen);
      EXPECT_EQ(ev.merged_i, -1);
      EXPECT_EQ(ev.merged_j, -1);
    } else {
      ASSERT_EQ(ev.kind, GMMSIG_EVENT_MERGED);
      std::snprintf(line, sizeof line, "Combining Subclasses (%d,%d)\n", ev.merged_i, ev.merged_j);
      ASSERT_LT(e + 1, events.size());
      EXPECT_EQ(events[e + 1].kind, GMMSIG_EVENT_REFINED);
      EXPECT_EQ(events[e + 1].nsubclasses, ev.nsubclasses);
      EXPECT_LT(ev.merged_i, ev.merged_j);
    }
    lines += line;
  }
  EXPECT_EQ(lines, texts);
  EXPECT_EQ(events.front().nsubclasses, 6);
  EXPECT_EQ(events.back().nsubclasses, 1);

  // Whatever the verbose level: the same events, and no text below level 2.
  Problem q(shape);
  std::string quiet;
  std::vector<gmmsig_estimation_event> quiet_events;
  gmmsig_estimator_set_messages(E, 1, append_text, &quiet);
  gmmsig_estimator_set_events(E, record_event, &quiet_events);
  ASSERT_EQ(gmmsig_estimate_class(E, &q.set, 0, 0, 1, 0.01, nullptr), 0);
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(describe_events(quiet_events), describe_events(events));
  gmmsig_estimator_free(E);
}

TEST(Estimator, TextsGoToTheCallbackOrNowhereAndNeverToTheStreams) {
  const Shape shape = {2, 41, 30, 0, 1, false, 41};
  struct Case {
    bool with_callback;
    int class_index;
    int expected_result;
    const char *expected_texts;
  } cases[] = {
      {true, 3, SUBCLUSTER_REJECTED,
       "subcluster: invalid class index (class index 3); nothing estimated\n"},
      {false, 3, SUBCLUSTER_REJECTED, ""},
      {true, 0, -2,
       "Too many subclasses for class index 0\n         number of subclasses set to 6\n\n"},
      {false, 0, -2, ""},
  };
  // Covariance models are 0 (diagonal) and 1 (full); the old flag's other nonzero values are not.
  {
    Problem p(shape);
    gmmsig_estimator *E = gmmsig_estimator_new();
    std::string texts;
    gmmsig_estimator_set_messages(E, 0, append_text, &texts);
    EXPECT_EQ(gmmsig_estimate_class(E, &p.set, 0, 0, 2, 0.01, nullptr), SUBCLUSTER_REJECTED);
    EXPECT_EQ(texts, "subcluster: unknown covariance model (class index 0); nothing estimated\n");
    EXPECT_EQ(p.cls()->nsubclasses, 30);
    gmmsig_estimator_free(E);
  }
  for (const Case &c : cases) {
    Problem p(shape);
    gmmsig_estimator *E = gmmsig_estimator_new();
    std::string texts;
    gmmsig_estimator_set_messages(E, 0, c.with_callback ? append_text : nullptr, &texts);
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(gmmsig_estimate_class(E, &p.set, c.class_index, 0, 1, 0.01, nullptr),
              c.expected_result);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(texts, c.expected_texts);
    gmmsig_estimator_free(E);
  }
  Problem p(shape);
  EXPECT_EQ(gmmsig_estimate_class(nullptr, &p.set, 0, 0, 1, 0.01, nullptr), SUBCLUSTER_REJECTED);
  EXPECT_EQ(p.cls()->nsubclasses, 30);
  gmmsig_estimator_free(nullptr);
}

// Each context owns its workspaces: two estimations at once give what each gives alone.
TEST(Estimator, TwoContextsOnTwoThreadsAtOnce) {
  const Shape a = {6, 1201, 5, 0, 1, true, 51}, b = {11, 903, 4, 0, 0, false, 52};
  const Estimation alone_a = run(a, 1), alone_b = run(b, 1);
  for (int round = 0; round < 3; round++) {
    Estimation together_a, together_b;
    std::thread ta([&] { together_a = run(a, 3); });
    std::thread tb([&] { together_b = run(b, 2); });
    ta.join();
    tb.join();
    EXPECT_EQ(together_a.result, alone_a.result);
    EXPECT_EQ(together_a.texts, alone_a.texts);
    EXPECT_EQ(together_b.result, alone_b.result);
    EXPECT_EQ(together_b.texts, alone_b.texts);
  }
}

// Another thread changes the count while the estimation runs (as a program hands the threads of
// a finished class to one still running): every pass takes the count it finds, no bit changes.
TEST(Estimator, ThreadCountChangedDuringAnEstimation) {
  const Shape shape = {9, 2001, 6, 0, 1, false, 61};
  const Estimation steady = run(shape, 1);
  Problem p(shape);
  gmmsig_estimator *E = gmmsig_estimator_new();
  E->min_thread_work = 0;
  std::string texts;
  gmmsig_estimator_set_messages(E, 2, append_text, &texts);
  std::atomic<bool> done{false};
  std::string result;
  std::thread estimating([&] {
    int max = -1;
    const int status = gmmsig_estimate_class(E, &p.set, 0, shape.desired, shape.full, 0.01, &max);
    result = describe(p, status, max);
    done = true;
  });
  for (int i = 0; !done; i++) {
    gmmsig_estimator_set_threads(E, 1 + i % 6);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  estimating.join();
  EXPECT_EQ(result, steady.result);
  EXPECT_EQ(texts, steady.texts);
  gmmsig_estimator_free(E);
}

// The workspaces grow with a larger band count after a smaller one and give what fresh ones give.
TEST(Estimator, LargerBandCountAfterASmallerOne) {
  const Shape small = {3, 301, 4, 0, 1, false, 71}, large = {40, 601, 3, 0, 1, false, 72};
  const Estimation fresh = run(large, 4);
  gmmsig_estimator *E = gmmsig_estimator_new();
  E->min_thread_work = 0;
  gmmsig_estimator_set_threads(E, 4);
  for (const Shape *shape : {&small, &large}) {
    Problem p(*shape);
    int max = -1;
    const int status = gmmsig_estimate_class(E, &p.set, 0, shape->desired, shape->full, 0.01, &max);
    if (shape == &large) {
      EXPECT_EQ(describe(p, status, max), fresh.result);
    }
  }
  gmmsig_estimator_free(E);
}

// Memory runs out in a process whose address space is capped a little above what it uses: the
// call returns its failure, the class keeps its entry count of records and can be released, and
// the context works again once memory is back. It runs in a fresh process started by the test
// below: a process that ran other tests keeps memory reserved for their threads' allocations,
// which a capped allocation could still be given.
TEST(EstimatorChild, DISABLED_ExhaustionIsReturned) {
  // 40 diagonal subclasses of 128 bands: the best-model copy alone needs 40 x 256 KiB, far beyond
  // the margin. Blocks that large are mapped afresh, never taken from memory freed before.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  const Shape shape = {128, 171, 40, 40, 0, false, 81};
  Problem p(shape);
  gmmsig_estimator *E = gmmsig_estimator_new();
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  ASSERT_GT(pages, 0);
  struct rlimit lowered = limit;
  lowered.rlim_cur =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (2u << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
  int max = -1;
  const int status = gmmsig_estimate_class(E, &p.set, 0, 40, 0, 0.01, &max);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  EXPECT_EQ(status, GMMSIG_OUT_OF_MEMORY);
  EXPECT_EQ(p.cls()->nsubclasses, 40);
  // The context and the class are usable again.
  EXPECT_EQ(gmmsig_estimate_class(E, &p.set, 0, 40, 0, 0.01, &max), 0);
  EXPECT_EQ(p.cls()->nsubclasses, 40);
  gmmsig_estimator_free(E);
}

// The sanitizers reserve far more address space than any such cap, so this runs without them.
TEST(Estimator, ExhaustionIsReturnedAndLeavesTheClassReleasable) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs a lowered address-space limit, which the sanitizers cannot run under";
#else
  const gmmsig::test::Outcome r = gmmsig::test::run_program(
      "/proc/self/exe", {"--gtest_filter=EstimatorChild.DISABLED_ExhaustionIsReturned",
                         "--gtest_also_run_disabled_tests"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
#endif
}

TEST(Estimator, DataBound) {
  struct Case {
    int nbands;
    long long nsamples;
    int full;
    int expected;
  } cases[] = {
      {1, 10, 1, 2},    // K = 3: (10 + 1) / 3 - 1
      {1, 10, 0, 2},    // K = 3 as well
      {4, 100, 1, 25},  // K = 15: 401 / 15 - 1
      {4, 100, 0, 43},  // K = 9: 401 / 9 - 1
      {3, 1, 1, -1},    // K = 10: 4 / 10 - 1
      {0, 100, 1, -1},  // no bands
      {2, 4000000000LL, 0, 1599999999},
      {1, LLONG_MAX, 0, INT_MAX},  // clamped, no overflow
      {200, 509, 1, 4},            // K = 20301
      {4, 100, 2, -1},             // no such covariance model
      {4, 100, -1, -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(gmmsig_data_bound(c.nbands, c.nsamples, c.full), c.expected)
        << c.nbands << " " << c.nsamples << " " << c.full;
}

}  // namespace
