// Tests of fitting a set of classes: the frame, the draw and the training shares, the checks that
// refuse a class, the single Gaussian of a small class, the order kept at its start, and results
// and messages that do not depend on the threads, and a fit stopped by its caller.
#include "application/fitting/fitting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "application/fitting/fitting_detail.h"
#include "numerics/parallel/thread_pool.h"
#include "test_support.h"

namespace {

using gmmsig::FitMessageLevel;
using gmmsig::FitStatus;

// A standard normal draw from two uniforms (Box-Muller), so the data does not depend on the
// standard library's distributions.
double normal(std::mt19937_64 &rng) {
  const double u1 = (static_cast<double>(rng() >> 11) + 0.5) / 9007199254740992.0;
  const double u2 = static_cast<double>(rng() >> 11) / 9007199254740992.0;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One sample of a table: its class, values and weight.
struct Row {
  long cls;
  std::vector<double> values;
  double weight;
};

gmmsig::TrainingSet draw_of(const std::vector<Row> &rows, const gmmsig::FittingOptions &o) {
  gmmsig::TrainingDraw draw(static_cast<int>(rows.at(0).values.size()), o);
  for (std::size_t i = 0; i < rows.size(); ++i)
    draw.add(rows[i].cls, rows[i].values.data(), rows[i].weight, i);
  return draw.finish();
}

// Every message of a fit, with its level.
struct Told {
  std::vector<std::pair<FitMessageLevel, std::string>> messages;
  gmmsig::FitCallbacks callbacks() {
    gmmsig::FitCallbacks cb;
    cb.message = [this](FitMessageLevel level, const std::string &text) {
      messages.emplace_back(level, text);
    };
    return cb;
  }
  std::string all() const {
    std::string out;
    for (const auto &m : messages) out += m.second + "\n";
    return out;
  }
};

// Clusters of 2-band samples around the given centres, n of each, spread 0.3, all class cls.
std::vector<Row> clusters(long cls, const std::vector<std::pair<double, double>> &centres, int n,
                          std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i)
    for (const auto &c : centres)
      rows.push_back({cls, {c.first + 0.3 * normal(rng), c.second + 0.3 * normal(rng)}, 1.0});
  return rows;
}

// Moving samples into the frame scales by a power of two; where that power or the result is not a
// normal double (huge exponents, results below the smallest normal) it must still round as ldexp.
TEST(FittingFrame, SamplesMoveIntoTheFrameAsLdexpWouldMoveThem) {
  const double values[] = {1.0, -3.75, 0.1, 1e-300, -2.5e-310, 1.7e308, 4.9e-324, 0.0, 123456.789};
  const int exponents[] = {0, 5, -5, 1000, 1022, 1023, 1024, 1074, -1021, -1022, -1023, -1100};
  gmmsig::TrainingSet samples;
  const int nb = static_cast<int>(sizeof exponents / sizeof exponents[0]);
  samples.nbands = nb;
  gmmsig::BandFrame frame;
  for (int b = 0; b < nb; ++b) {
    frame.offset.push_back(b % 3 == 1 ? 0.5 : 0.0);
    frame.exponent.push_back(exponents[b]);
  }
  samples.classes.emplace_back();
  gmmsig::Reservoir &r = samples.classes.back().samples = gmmsig::Reservoir(nb, 0);
  std::mt19937_64 rng(1);
  for (std::uint64_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
    std::vector<double> row(static_cast<std::size_t>(nb), values[i]);
    r.add(row.data(), 1.0, i, rng);
  }
  gmmsig::to_frame(frame, &samples);
  for (std::size_t i = 0; i < r.size(); ++i)
    for (int b = 0; b < nb; ++b) {
      const double want = std::ldexp(values[i] - frame.offset[b], -exponents[b]);
      const double got = r.row(i)[b];
      EXPECT_TRUE(std::memcmp(&want, &got, sizeof got) == 0)
          << values[i] << " at exponent " << exponents[b] << ": " << got << ", not " << want;
    }
}

TEST(FittingDraw, CapsEachClassKeepsSourceOrderAndGivesTheSharesOfAllSamplesSeen) {
  gmmsig::FittingOptions o;
  o.max_samples = 5;
  o.max_classes = 2;
  gmmsig::TrainingDraw draw(1, o);
  double seen[2] = {0, 0};
  for (std::uint64_t i = 0; i < 30; ++i) {
    const long cls = i % 3 == 0 ? 7 : 4;
    const double v = static_cast<double>(i), w = 0.25 + static_cast<double>(i % 4);
    ASSERT_TRUE(draw.accepts(cls));
    draw.add(cls, &v, w, i);
    seen[cls == 7] += w;
  }
  EXPECT_FALSE(draw.accepts(9));  // a third class
  EXPECT_TRUE(draw.accepts(4));
  gmmsig::TrainingSet set = draw.finish();
  ASSERT_EQ(set.classes.size(), 2u);
  EXPECT_TRUE(set.integers);
  EXPECT_EQ(set.classes[0].number, 4);
  EXPECT_EQ(set.classes[1].number, 7);
  for (int c = 0; c < 2; ++c) {
    const gmmsig::Reservoir &r = set.classes[c].samples;
    EXPECT_EQ(r.size(), 5u);
    EXPECT_EQ(r.seen(), c == 0 ? 20u : 10u);
    for (std::size_t i = 1; i < r.size(); ++i) EXPECT_LT(r.row(i - 1)[0], r.row(i)[0]);
    EXPECT_TRUE(same_bits(set.classes[c].seen_weight, seen[c]));
  }
  o.cov_floor = 1.0;
  o.subclasses = 1;
  Told told;
  gmmsig::FitResult result;
  ASSERT_EQ(gmmsig::fit_classes(o, &set, told.callbacks(), &result), FitStatus::ok) << told.all();
  ASSERT_EQ(result.priors.size(), 2u);
  EXPECT_TRUE(same_bits(result.priors[0], seen[0] / (seen[0] + seen[1])));
  EXPECT_TRUE(same_bits(result.priors[1], seen[1] / (seen[0] + seen[1])));
  EXPECT_EQ(result.classes[1].seen, 10u);
  EXPECT_EQ(result.classes[1].samples, 5u);
}

TEST(FittingChecks, ClassesThatCannotBeFittedAreRefusedBeforeAnyEstimation) {
  struct Case {
    const char *name;
    std::vector<Row> bad;  // class 2's samples; class 1 is fine
    const char *message;
  };
  const Case cases[] = {
      {"one sample",
       {{2, {1, 2}, 1}},
       "t.txt:9: class 2 has 1 sample; a Gaussian needs at least 2"},
      {"weights 0",
       {{2, {1, 2}, 0}, {2, {2, 1}, 0}, {2, {3, 3}, 0}},
       "t.txt:9: class 2 has no sample with a positive weight"},
      {"weights beyond a double",
       {{2, {1, 2}, 1e308}, {2, {2, 1}, 1e308}},
       "t.txt:9: the weights of class 2 add up to more than the largest double"},
  };
  for (const Case &c : cases) {
    std::vector<Row> rows = clusters(1, {{0, 0}}, 40, 3);
    rows.insert(rows.end(), c.bad.begin(), c.bad.end());
    gmmsig::FittingOptions o;
    gmmsig::TrainingSet set = draw_of(rows, o);
    set.classes[1].origin = "t.txt:9";
    Told told;
    gmmsig::FitResult result;
    EXPECT_EQ(gmmsig::fit_classes(o, &set, told.callbacks(), &result), FitStatus::refused)
        << c.name;
    ASSERT_EQ(told.messages.size(), 1u) << c.name << ": " << told.all();
    EXPECT_EQ(told.messages[0].first, FitMessageLevel::error) << c.name;
    EXPECT_EQ(told.messages[0].second, c.message) << c.name;
    EXPECT_EQ(result.set.nclasses, 0) << c.name;
  }
}

// A class too small for the estimation gets the weighted maximum-likelihood Gaussian with the
// floor: symmetric bit for bit (a product summed both ways round need not be), with a warning.
TEST(FittingSmallClass, WeightedGaussianWithTheFloorSymmetricByConstruction) {
  std::mt19937_64 rng(4);
  std::vector<Row> rows;
  for (int i = 0; i < 6; ++i) {
    Row r{3, {}, 0.1 * (i % 4) + (i == 2 ? 0.0 : 0.7)};
    for (int b = 0; b < 5; ++b) r.values.push_back(1e3 * (b + 1) + 37.1 * normal(rng) * (b + 1));
    rows.push_back(r);
  }
  for (const bool diagonal : {false, true}) {
    gmmsig::FittingOptions o;
    o.diagonal = diagonal;
    gmmsig::TrainingSet set = draw_of(rows, o);
    set.classes[0].name = "oak";
    Told told;
    gmmsig::FitResult result;
    ASSERT_EQ(gmmsig::fit_classes(o, &set, told.callbacks(), &result), FitStatus::ok) << told.all();
    ASSERT_EQ(told.messages.size(), 1u) << told.all();
    EXPECT_EQ(told.messages[0].first, FitMessageLevel::warning);
    EXPECT_EQ(told.messages[0].second.rfind("class 3 (oak) has 6 samples, too few to estimate a "
                                            "mixture of ",
                                            0),
              0u)
        << told.messages[0].second;
    EXPECT_TRUE(result.classes[0].single_gaussian);
    const ClassSig &cls = result.set.classes[0];
    ASSERT_EQ(cls.nsubclasses, 1);
    EXPECT_EQ(cls.subsigs[0].pi, 1.0);
    // The plain weighted moments of the data, and the floor of each band's variance.
    double total = 0.0;
    for (const Row &r : rows) total += r.weight;
    for (int a = 0; a < 5; ++a) {
      double mean_a = 0.0;
      for (const Row &r : rows) mean_a += r.weight * r.values[a] / total;
      EXPECT_NEAR(cls.subsigs[0].means[a], mean_a, 1e-9 * std::fabs(mean_a));
      for (int b = 0; b < 5; ++b) {
        const double v = cls.subsigs[0].covar[a][b];
        EXPECT_TRUE(same_bits(v, cls.subsigs[0].covar[b][a])) << a << "," << b;
        if (diagonal && a != b) {
          EXPECT_EQ(v, 0.0);
        }
      }
      double var = 0.0;
      for (const Row &r : rows)
        var += r.weight * (r.values[a] - mean_a) * (r.values[a] - mean_a) / total;
      EXPECT_GT(cls.subsigs[0].covar[a][a], var);  // the floor is added
      EXPECT_LT(cls.subsigs[0].covar[a][a], var * (1 + 1e-3));
    }
  }
}

// Three clusters started from two subclasses: the Rissanen value keeps both, which may be too
// few, and the fit says so; started from six, the choice lies inside the path. The set, the
// path and the messages are the same bits on one thread and on four.
TEST(FittingOrder, AnOrderKeptAtItsStartIsToldAndResultsDoNotDependOnTheThreads) {
  std::vector<Row> rows = clusters(1, {{0, 0}, {5, 0}, {0, 5}}, 120, 8);
  const std::vector<Row> two = clusters(2, {{10, 10}, {14, 10}}, 150, 9);
  rows.insert(rows.end(), two.begin(), two.end());
  std::vector<double> first_bits;
  std::string first_messages;
  for (const int start : {2, 6})
    for (const int threads : {1, 4}) {
      gmmsig::FittingOptions o;
      o.subclasses = start;
      o.threads = threads;
      gmmsig::TrainingSet set = draw_of(rows, o);
      Told told;
      gmmsig::FitResult result;
      ASSERT_EQ(gmmsig::fit_classes(o, &set, told.callbacks(), &result), FitStatus::ok);
      const gmmsig::ClassReport &report = result.classes[0];
      EXPECT_EQ(report.kept_start, start == 2);
      EXPECT_EQ(report.kept, start == 2 ? 2 : 3);
      // One refined model per count from the start down to 1, the kept one the least.
      ASSERT_EQ(report.rissanen_path.size(), static_cast<std::size_t>(start));
      double least = INFINITY;
      int least_at = 0;
      for (int k = 0; k < start; ++k) {
        EXPECT_EQ(report.rissanen_path[k].first, start - k);
        if (report.rissanen_path[k].second < least)
          least = report.rissanen_path[k].second, least_at = start - k;
      }
      EXPECT_EQ(least_at, report.kept);
      if (start == 2) {
        ASSERT_FALSE(told.messages.empty());
        EXPECT_EQ(told.messages[0].first, FitMessageLevel::warning);
        EXPECT_EQ(told.messages[0].second,
                  "class 1: the Rissanen value chose the starting count of 2 subclasses, so a "
                  "larger order may fit better: start from more subclasses with --subclasses");
      }
      std::vector<double> bits;
      for (int c = 0; c < result.set.nclasses; ++c)
        for (int k = 0; k < result.set.classes[c].nsubclasses; ++k) {
          const SubSig &s = result.set.classes[c].subsigs[k];
          bits.push_back(s.pi);
          for (int a = 0; a < 2; ++a) {
            bits.push_back(s.means[a]);
            for (int b = 0; b < 2; ++b) bits.push_back(s.covar[a][b]);
          }
        }
      if (threads == 1) {
        first_bits = bits;
        first_messages = told.all();
      } else {
        ASSERT_EQ(bits.size(), first_bits.size());
        for (std::size_t i = 0; i < bits.size(); ++i)
          EXPECT_TRUE(same_bits(bits[i], first_bits[i])) << i;
        EXPECT_EQ(told.all(), first_messages);
      }
    }
}

// A stop asked before the fit, or at a class's first refined model, ends the fit within one EM
// pass: no event of the class after the request, no class started after it, no set, nothing told.
TEST(FittingStop, ARequestEndsTheFitWithoutASet) {
  std::vector<Row> rows = clusters(1, {{0, 0}, {5, 0}, {0, 5}}, 200, 3);
  const std::vector<Row> two = clusters(2, {{10, 10}, {14, 10}}, 200, 4);
  rows.insert(rows.end(), two.begin(), two.end());
  for (const bool before : {true, false})
    for (const int threads : {1, 2}) {
      SCOPED_TRACE(std::string(before ? "before" : "at the first event") + ", threads " +
                   std::to_string(threads));
      gmmsig::FittingOptions o;
      o.subclasses = 6;
      o.threads = threads;
      gmmsig::TrainingSet set = draw_of(rows, o);
      gmmsig::FitStop stop;
      if (before) stop.request();
      Told told;
      gmmsig::FitCallbacks cb = told.callbacks();
      int after = 0, started = 0;
      cb.progress = [&](const gmmsig::FitEvent &e) {
        if (e.kind == gmmsig::FitEvent::class_started) ++started;
        if (stop.requested()) {
          ++after;
        } else if (e.kind == gmmsig::FitEvent::refined) {
          stop.request();
        }
      };
      gmmsig::FitResult result;
      EXPECT_EQ(gmmsig::fit_classes(o, &set, cb, &result, &stop), FitStatus::stopped);
      EXPECT_EQ(result.set.nbands, 0);
      EXPECT_EQ(result.set.nclasses, 0);
      EXPECT_TRUE(result.priors.empty());
      EXPECT_EQ(told.all(), "");
      // Before: nothing starts. At the first event: the class that told it stops at once; one
      // running beside it tells at most the event it was giving then.
      EXPECT_EQ(started, before ? 0 : std::min(started, threads));
      EXPECT_GE(started, before ? 0 : 1);
      EXPECT_LE(after, before ? 0 : threads - 1);
    }
}

// A class that finishes hands its threads to the classes still running: the fit on T threads
// never holds more than T at a time, so the process starts at most T - 1 workers (the caller is
// the T-th), however the classes' ends fall. Run in a child, whose executor starts empty.
TEST(FittingThreads, FinishedClassesHandTheirThreadsOn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a multi-threaded fork";
#endif
  constexpr int kThreads = 15;
  std::vector<Row> rows;
  for (int c = 0; c < 5; ++c) {
    // Classes of very different sizes, so that they end one after the other.
    const std::vector<Row> one =
        clusters(c + 1, {{0.0 + 20 * c, 0}, {5.0 + 20 * c, 0}, {20.0 * c, 5}}, 200 << c, 20 + c);
    rows.insert(rows.end(), one.begin(), one.end());
  }
  const gmmsig::test::Outcome r = gmmsig::test::run_in_child([&] {
    gmmsig::FittingOptions o;
    o.threads = kThreads;
    o.subclasses = 8;
    gmmsig::TrainingSet set = draw_of(rows, o);
    gmmsig::FitResult result;
    if (gmmsig::fit_classes(o, &set, gmmsig::FitCallbacks(), &result) != FitStatus::ok)
      std::_Exit(1);
    std::fprintf(stderr, "%d threads started\n", gmmsig::ThreadPool::started_threads());
    std::_Exit(gmmsig::ThreadPool::started_threads() <= kThreads - 1 ? 0 : 2);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
