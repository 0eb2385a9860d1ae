// Contextual labelling: the same bits for every tiling and thread count, known results on small
// scenes, the weight estimate on fields drawn with a known weight, nodata and rejected pixels, and
// refused arguments.
#include "application/contextual/contextual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Uniform in [0, 1) from 53 bits, the same on every standard library.
double uniform(std::mt19937_64 &rng) { return static_cast<double>(rng() >> 11) * 0x1p-53; }

// Standard normal by Box-Muller from uniform().
double normal(std::mt19937_64 &rng) {
  const double u = 1.0 - uniform(rng), v = uniform(rng);
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

struct Scene {
  long rows, cols;
  int nlabels;
  std::vector<double> scores;
  std::vector<unsigned char> flags;
  double *at(long r, long c) { return &scores[(static_cast<size_t>(r) * cols + c) * nlabels]; }
  unsigned char &flag(long r, long c) { return flags[static_cast<size_t>(r) * cols + c]; }
};

Scene blank(long rows, long cols, int nlabels) {
  return Scene{rows, cols, nlabels,
               std::vector<double>(static_cast<size_t>(rows * cols * nlabels), 0.0),
               std::vector<unsigned char>(static_cast<size_t>(rows * cols), 0)};
}

// Scores of a Gaussian class model in nlabels dimensions (class k's mean sep at axis k, unit
// variance) for data drawn from the classes of truth.
void gaussian_scores(Scene *s, const std::vector<int> &truth, double sep, std::mt19937_64 &rng) {
  std::vector<double> x(static_cast<size_t>(s->nlabels));
  for (long i = 0; i < s->rows * s->cols; ++i) {
    for (int b = 0; b < s->nlabels; ++b) x[b] = (b == truth[i] ? sep : 0.0) + normal(rng);
    for (int k = 0; k < s->nlabels; ++k) {
      double q = 0.0;
      for (int b = 0; b < s->nlabels; ++b) {
        const double d = x[b] - (b == k ? sep : 0.0);
        q += d * d;
      }
      s->scores[i * s->nlabels + k] = -0.5 * q;
    }
  }
}

gmmsig_contextual_window whole(const Scene &s) {
  gmmsig_contextual_window w;
  w.image_rows = w.rows = w.core_rows = s.rows;
  w.image_cols = w.cols = w.core_cols = s.cols;
  w.row0 = w.col0 = w.core_row = w.core_col = 0;
  w.nlabels = s.nlabels;
  w.scores = s.scores.data();
  w.flags = s.flags.data();
  return w;
}

std::vector<int> label_whole(const Scene &s, double weight, std::vector<double> *post = nullptr,
                             int sweeps = GMMSIG_CONTEXTUAL_DEFAULT_SWEEPS) {
  std::vector<int> labels(static_cast<size_t>(s.rows * s.cols), -9);
  if (post != nullptr) post->assign(labels.size() * s.nlabels, -9.0);
  const gmmsig_contextual_window w = whole(s);
  EXPECT_EQ(gmmsig_contextual_labels(&w, weight, sweeps, 1, labels.data(),
                                     post != nullptr ? post->data() : nullptr),
            GMMSIG_OK);
  return labels;
}

// Iterated conditional modes as defined, written plainly: the whole image, every pixel of a colour
// updated in every phase, argmax over every label of score + weight * count of the neighbours with
// that label (not-a-number scores skipped, ties to the first label).
std::vector<int> plain_icm(const Scene &s, double weight, int sweeps) {
  const long R = s.rows, C = s.cols;
  std::vector<int> base(static_cast<size_t>(R * C));
  for (long i = 0; i < R * C; ++i) {
    const double *p = &s.scores[i * s.nlabels];
    int best = -1;
    for (int k = 0; k < s.nlabels; ++k)
      if (p[k] > -kInf && (best < 0 || p[k] > p[best])) best = k;
    base[i] = s.flags[i] & GMMSIG_CONTEXTUAL_NODATA     ? -1
              : best < 0                                ? -1
              : s.flags[i] & GMMSIG_CONTEXTUAL_REJECTED ? -2
                                                        : best;
  }
  std::vector<int> label = base;
  std::vector<int> n(static_cast<size_t>(s.nlabels));
  for (int p = 0; p < 4 * sweeps; ++p)
    for (long r = (p % 4) / 2; r < R; r += 2)
      for (long c = p % 2; c < C; c += 2) {
        if (base[r * C + c] < 0) continue;
        std::fill(n.begin(), n.end(), 0);
        for (long rr = r - 1; rr <= r + 1; ++rr)
          for (long cc = c - 1; cc <= c + 1; ++cc)
            if ((rr != r || cc != c) && rr >= 0 && rr < R && cc >= 0 && cc < C &&
                label[rr * C + cc] >= 0)
              ++n[label[rr * C + cc]];
        const double *sc = &s.scores[(r * C + c) * s.nlabels];
        int best = -1;
        double top = 0.0;
        for (int k = 0; k < s.nlabels; ++k) {
          const double e = sc[k] + weight * n[k];
          if (!std::isnan(e) && (best < 0 || e > top)) {
            best = k;
            top = e;
          }
        }
        label[r * C + c] = best;
      }
  return label;
}

// The driver over a scene held in memory: what it writes, gathered into whole-image arrays.
struct DriverRun {
  const Scene *scene;
  std::vector<int> labels;
  std::vector<double> posterior;
  std::vector<long> calls;  // windows scored
  std::string messages;
};

int score_scene(void *user, long row0, long col0, long rows, long cols, double *scores,
                unsigned char *flags) {
  DriverRun &run = *static_cast<DriverRun *>(user);
  const Scene &s = *run.scene;
  run.calls.push_back(rows * cols);
  for (long r = 0; r < rows; ++r)
    for (long c = 0; c < cols; ++c) {
      const size_t from = static_cast<size_t>(row0 + r) * s.cols + (col0 + c);
      const size_t to = static_cast<size_t>(r) * cols + c;
      std::memcpy(scores + to * s.nlabels, &s.scores[from * s.nlabels], sizeof(double) * s.nlabels);
      flags[to] = s.flags[from];
    }
  return GMMSIG_OK;
}

int write_scene(void *user, long row0, long col0, long rows, long cols, const int *labels,
                const double *posterior) {
  DriverRun &run = *static_cast<DriverRun *>(user);
  const Scene &s = *run.scene;
  for (long r = 0; r < rows; ++r)
    for (long c = 0; c < cols; ++c) {
      const size_t to = static_cast<size_t>(row0 + r) * s.cols + (col0 + c);
      const size_t from = static_cast<size_t>(r) * cols + c;
      run.labels[to] = labels[from];
      if (posterior != nullptr)
        std::memcpy(&run.posterior[to * s.nlabels], posterior + from * s.nlabels,
                    sizeof(double) * s.nlabels);
    }
  return GMMSIG_OK;
}

void collect(void *user, const char *text) { static_cast<DriverRun *>(user)->messages += text; }

DriverRun drive(const Scene &s, gmmsig_contextual_options o, gmmsig_contextual_estimate *est,
                int expect = GMMSIG_OK) {
  DriverRun run{&s,
                std::vector<int>(static_cast<size_t>(s.rows * s.cols), -9),
                std::vector<double>(static_cast<size_t>(s.rows * s.cols * s.nlabels), -9.0),
                {},
                {}};
  o.message = collect;
  o.user = &run;
  EXPECT_EQ(
      gmmsig_contextual_run(s.rows, s.cols, s.nlabels, &o, score_scene, write_scene, &run, est),
      expect);
  return run;
}

// Noisy regions: a few vertical bands of labels 0 .. nlabels-1, scores of Gaussian classes, some
// nodata and rejected pixels.
Scene noisy_regions(long rows, long cols, unsigned seed) {
  Scene s = blank(rows, cols, 4);
  std::mt19937_64 rng(seed);
  std::vector<int> truth(static_cast<size_t>(rows * cols));
  for (long r = 0; r < rows; ++r)
    for (long c = 0; c < cols; ++c)
      truth[r * cols + c] = static_cast<int>(((c / 13) + (r / 29)) % 4);
  gaussian_scores(&s, truth, 2.0, rng);
  for (long i = 0; i < rows * cols; ++i) {
    const double u = uniform(rng);
    if (u < 0.03) s.flags[i] = GMMSIG_CONTEXTUAL_NODATA;
    if (u > 0.98) s.flags[i] = GMMSIG_CONTEXTUAL_REJECTED;
  }
  return s;
}

TEST(Contextual, SameBitsForEveryTilingAndThreadCount) {
  const Scene s = noisy_regions(150, 230, 7);
  // One sweep leaves labels that still change, so that a wrong halo or cone would show; five are
  // the default.
  for (int sweeps : {1, GMMSIG_CONTEXTUAL_DEFAULT_SWEEPS}) {
    SCOPED_TRACE("sweeps " + std::to_string(sweeps));
    gmmsig_contextual_options o = gmmsig_contextual_default_options();
    o.sweeps = sweeps;
    o.posterior = 1;
    o.tile_rows = 150;
    o.tile_cols = 230;
    gmmsig_contextual_estimate ref_est;
    const DriverRun ref = drive(s, o, &ref_est);
    ASSERT_GT(ref_est.weight, 0.2);
    EXPECT_EQ(ref.messages.find("contextual weight "), 0u) << ref.messages;  // the weight is told
    // The whole image as one window gives the same labels as the driver, and so do the sweeps
    // written plainly.
    std::vector<double> post;
    EXPECT_EQ(label_whole(s, ref_est.weight, &post, sweeps), ref.labels);
    EXPECT_EQ(plain_icm(s, ref_est.weight, sweeps), ref.labels);
    EXPECT_EQ(std::memcmp(post.data(), ref.posterior.data(), sizeof(double) * post.size()), 0);
    // The labels changed somewhere, so the comparison below is not one of per-pixel labels.
    EXPECT_NE(label_whole(s, 0.0), ref.labels);

    struct Tiling {
      long rows, cols;
      double memory_mb;
    };
    const Tiling tilings[] = {{1, 0, 0}, {7, 0, 0}, {512, 0, 0}, {7, 11, 0}, {0, 0, 0.2}};
    for (const Tiling &t : tilings)
      for (int threads : {1, 3, 8}) {
        SCOPED_TRACE("tile " + std::to_string(t.rows) + " x " + std::to_string(t.cols) +
                     ", budget " + std::to_string(t.memory_mb) + " MB, threads " +
                     std::to_string(threads));
        o.tile_rows = t.rows;
        o.tile_cols = t.cols == 0 ? (t.rows == 0 ? 0 : 230) : t.cols;
        o.memory_mb = t.memory_mb;
        o.threads = threads;
        gmmsig_contextual_estimate est;
        const DriverRun run = drive(s, o, &est);
        EXPECT_EQ(std::memcmp(&est.weight, &ref_est.weight, sizeof(double)), 0);
        EXPECT_EQ(run.labels, ref.labels);
        EXPECT_EQ(std::memcmp(run.posterior.data(), ref.posterior.data(),
                              sizeof(double) * run.posterior.size()),
                  0);
      }
  }
  gmmsig_contextual_options o = gmmsig_contextual_default_options();
  // The small budget cut the image into tiles: more than one window per pass, none larger than
  // the budget allows.
  o.tile_rows = o.tile_cols = 0;
  o.memory_mb = 0.2;
  const DriverRun small = drive(s, o, nullptr);
  EXPECT_GT(small.calls.size(), 4u);
  for (long pixels : small.calls) EXPECT_LE(pixels, 0.2 * 1048576 / (16 * 4 + 9));
}

TEST(Contextual, StatisticsOfWindowsMergeToThoseOfTheWhole) {
  const Scene s = noisy_regions(40, 31, 3);
  gmmsig_contextual_stats all, top, bottom;
  gmmsig_contextual_stats_init(&all, 4);
  gmmsig_contextual_stats_init(&top, 4);
  gmmsig_contextual_stats_init(&bottom, 4);
  gmmsig_contextual_window w = whole(s);
  ASSERT_EQ(gmmsig_contextual_stats_add(&all, &w), GMMSIG_OK);
  w.core_rows = 17;  // rows 0 .. 16 and a halo row below
  w.rows = 18;
  ASSERT_EQ(gmmsig_contextual_stats_add(&top, &w), GMMSIG_OK);
  w.row0 = 16;
  w.rows = 24;
  w.core_row = 1;
  w.core_rows = 23;
  w.scores = s.scores.data() + 16 * 31 * 4;
  w.flags = s.flags.data() + 16 * 31;
  ASSERT_EQ(gmmsig_contextual_stats_add(&bottom, &w), GMMSIG_OK);
  ASSERT_EQ(gmmsig_contextual_stats_merge(&bottom, &top), GMMSIG_OK);
  EXPECT_EQ(std::memcmp(&all, &bottom, sizeof all), 0);
  long valid = 0;
  for (unsigned char f : s.flags) valid += f == 0;
  EXPECT_EQ(all.sites, static_cast<uint64_t>(valid));  // nodata and rejected pixels are no sites
}

// A 24 x 24 scene of two noisy regions (labels 0 and 1) crossed by a one-pixel diagonal line of
// label 2 with a large margin and a vertical one of label 3 with a small margin, and one pixel
// inside region 0 whose own scores favour label 1 a little.
TEST(Contextual, KnownResultsOfASmallScene) {
  const long n = 24;
  Scene s = blank(n, n, 4);
  std::mt19937_64 rng(11);
  std::vector<int> truth(n * n);
  for (long r = 0; r < n; ++r)
    for (long c = 0; c < n; ++c) truth[r * n + c] = c < n / 2 ? 0 : 1;
  gaussian_scores(&s, truth, 2.2, rng);
  auto set = [&](long r, long c, int winner, double margin) {
    double *p = s.at(r, c);
    for (int k = 0; k < 4; ++k) p[k] = k == winner ? 0.0 : -margin;
  };
  for (long i = 0; i < n; ++i) set(i, i, 2, 12.0);   // strong diagonal line
  for (long r = 2; r < 16; ++r) set(r, 20, 3, 1.5);  // faint vertical line in region 1
  set(5, 3, 1, 1.0);                                 // mislabelled pixel inside region 0
  s.at(5, 3)[0] = -1.0;
  gmmsig_contextual_stats stats;
  gmmsig_contextual_stats_init(&stats, 4);
  const gmmsig_contextual_window w = whole(s);
  ASSERT_EQ(gmmsig_contextual_stats_add(&stats, &w), GMMSIG_OK);
  gmmsig_contextual_estimate est;
  ASSERT_EQ(gmmsig_contextual_estimate_weight(&stats, &est), GMMSIG_OK);
  EXPECT_GT(est.weight, est.pseudo_likelihood);  // noisy labels: corrected upwards
  ASSERT_GT(est.weight, 0.5);
  ASSERT_LT(est.weight, 3.0);

  const std::vector<int> plain = label_whole(s, 0.0);
  const std::vector<int> smooth = label_whole(s, est.weight);
  EXPECT_EQ(plain[5 * n + 3], 1);
  EXPECT_EQ(smooth[5 * n + 3], 0);  // the single mislabelled pixel flips
  for (long i = 0; i < n; ++i) EXPECT_EQ(smooth[i * n + i], 2) << "diagonal pixel " << i;
  int faint = 0;
  for (long r = 2; r < 16; ++r) faint += smooth[r * n + 20] == 3;
  EXPECT_EQ(faint, 0);  // a line with a small margin is smoothed away
  int plain_errors = 0, smooth_errors = 0;
  for (long r = 0; r < n; ++r)
    for (long c = 0; c < n; ++c) {
      if (r == c || (c == 20 && r >= 2 && r < 16)) continue;
      plain_errors += plain[r * n + c] != truth[r * n + c];
      smooth_errors += smooth[r * n + c] != truth[r * n + c];
    }
  EXPECT_GT(plain_errors, 40);
  EXPECT_LT(smooth_errors, 5);
}

// A Potts field of 3 labels drawn with the given weight: Gibbs sweeps in the four-colour order.
std::vector<int> potts_field(long n, double weight, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<int> f(n * n);
  for (int &v : f) v = static_cast<int>(uniform(rng) * 3);
  for (int sweep = 0; sweep < 300; ++sweep)
    for (int colour = 0; colour < 4; ++colour)
      for (long r = colour / 2; r < n; r += 2)
        for (long c = colour % 2; c < n; c += 2) {
          int count[3] = {0, 0, 0};
          for (long dr = -1; dr <= 1; ++dr)
            for (long dc = -1; dc <= 1; ++dc) {
              const long rr = r + dr, cc = c + dc;
              if ((dr || dc) && rr >= 0 && rr < n && cc >= 0 && cc < n) ++count[f[rr * n + cc]];
            }
          double p[3], z = 0.0;
          for (int k = 0; k < 3; ++k) z += p[k] = std::exp(weight * count[k]);
          double u = uniform(rng) * z;
          int k = 0;
          while (k < 2 && u >= p[k]) u -= p[k++];
          f[r * n + c] = k;
        }
  return f;
}

TEST(Contextual, WeightEstimateOfFieldsDrawnWithAKnownWeight) {
  // Pseudo-likelihood is consistent; on 160 x 160 pixels its spread is a few per cent. With
  // clean labels the estimate is within 8 % of the weight; with noisy labels (Gaussian classes
  // 2.5 apart, about 7 % per-pixel errors) the corrected estimate within 12 %, where the plain
  // pseudo-likelihood of the noisy labels falls short by more.
  const long n = 160;
  for (double weight : {0.3, 0.55}) {
    SCOPED_TRACE("weight " + std::to_string(weight));
    const std::vector<int> field = potts_field(n, weight, 5);
    Scene clean = blank(n, n, 3);
    for (long i = 0; i < n * n; ++i)
      for (int k = 0; k < 3; ++k) clean.scores[i * 3 + k] = k == field[i] ? 0.0 : -40.0;
    Scene noisy = blank(n, n, 3);
    std::mt19937_64 rng(9);
    gaussian_scores(&noisy, field, 2.5, rng);
    gmmsig_contextual_estimate est[2];
    const Scene *scenes[2] = {&clean, &noisy};
    for (int j = 0; j < 2; ++j) {
      gmmsig_contextual_stats stats;
      gmmsig_contextual_stats_init(&stats, 3);
      const gmmsig_contextual_window w = whole(*scenes[j]);
      ASSERT_EQ(gmmsig_contextual_stats_add(&stats, &w), GMMSIG_OK);
      ASSERT_EQ(gmmsig_contextual_estimate_weight(&stats, &est[j]), GMMSIG_OK);
    }
    EXPECT_NEAR(est[0].weight, weight, 0.08 * weight);
    EXPECT_LT(est[0].error_rate, 1e-12);
    EXPECT_GT(est[1].error_rate, 0.02);
    EXPECT_NEAR(est[1].weight, weight, 0.12 * weight);
    EXPECT_LT(est[1].pseudo_likelihood, weight - 0.12 * weight);
  }
}

TEST(Contextual, WeightEstimateLimits) {
  gmmsig_contextual_estimate est;
  // A single label, or nothing counted: no weight.
  Scene one = blank(6, 6, 1);
  gmmsig_contextual_stats stats;
  gmmsig_contextual_stats_init(&stats, 1);
  gmmsig_contextual_window w = whole(one);
  ASSERT_EQ(gmmsig_contextual_stats_add(&stats, &w), GMMSIG_OK);
  ASSERT_EQ(gmmsig_contextual_estimate_weight(&stats, &est), GMMSIG_OK);
  EXPECT_EQ(est.weight, 0.0);
  // Labels that agree everywhere: the cap. A chequerboard (neighbours agree less than chance): 0.
  Scene flat = blank(8, 8, 2), board = blank(8, 8, 2);
  for (long r = 0; r < 8; ++r)
    for (long c = 0; c < 8; ++c) {
      flat.at(r, c)[1] = -5.0;
      board.at(r, c)[(r + c) % 2] = -5.0;
    }
  const double expected[2] = {GMMSIG_CONTEXTUAL_MAX_WEIGHT, 0.0};
  const Scene *scenes[2] = {&flat, &board};
  for (int j = 0; j < 2; ++j) {
    gmmsig_contextual_stats_init(&stats, 2);
    w = whole(*scenes[j]);
    ASSERT_EQ(gmmsig_contextual_stats_add(&stats, &w), GMMSIG_OK);
    ASSERT_EQ(gmmsig_contextual_estimate_weight(&stats, &est), GMMSIG_OK);
    EXPECT_EQ(est.weight, expected[j]);
  }
}

TEST(Contextual, NodataAndRejectedPixelsKeepTheirMeaning) {
  // A 5 x 5 scene: the centre's own scores favour label 1 a little. Its neighbours above and to
  // the left favour label 0 strongly but are nodata or rejected; the other three are label 1.
  Scene s = blank(5, 5, 2);
  for (long r = 0; r < 5; ++r)
    for (long c = 0; c < 5; ++c) s.at(r, c)[1] = -6.0;  // label 0 everywhere ...
  const long ones[][2] = {{2, 2}, {2, 3}, {3, 2}, {3, 3}};
  for (const auto &p : ones) {
    s.at(p[0], p[1])[0] = -6.0;  // ... but label 1 on a 2 x 2 block
    s.at(p[0], p[1])[1] = 0.0;
  }
  s.at(2, 2)[0] = -0.5;
  const long off[][2] = {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {3, 1}};
  for (int j = 0; j < 5; ++j)
    s.flag(off[j][0], off[j][1]) = j % 2 ? GMMSIG_CONTEXTUAL_REJECTED : GMMSIG_CONTEXTUAL_NODATA;
  std::vector<double> post;
  const std::vector<int> labels = label_whole(s, 2.0, &post);
  EXPECT_EQ(labels[2 * 5 + 2], 1);  // three votes for 1, none for 0
  for (int j = 0; j < 5; ++j) {
    const size_t i = off[j][0] * 5 + off[j][1];
    if (j % 2) {
      EXPECT_EQ(labels[i], GMMSIG_CONTEXTUAL_REJECT_LABEL);
      EXPECT_GT(post[i * 2], 0.99);  // its own scores and neighbours favour 0
    } else {
      EXPECT_EQ(labels[i], GMMSIG_CONTEXTUAL_NO_LABEL);
      EXPECT_TRUE(std::isnan(post[i * 2]) && std::isnan(post[i * 2 + 1]));
    }
  }
  // With those pixels valid, the centre follows its five neighbours of label 0.
  std::fill(s.flags.begin(), s.flags.end(), 0);
  EXPECT_EQ(label_whole(s, 2.0)[2 * 5 + 2], 0);
}

TEST(Contextual, PerPixelRuleAtWeightZeroAndForScoresThatAreNotNumbers) {
  struct Case {
    double s[3];
    int label;
  };
  const Case cases[] = {
      {{-1.0, 2.0, 2.0}, 1},    // ties to the first
      {{kNaN, -3.0, -4.0}, 1},  // not a number never wins
      {{5.0, kInf, kInf}, 1},   // +infinity wins, first of them
      {{-kInf, kNaN, -kInf}, GMMSIG_CONTEXTUAL_NO_LABEL},
  };
  Scene s = blank(1, 4, 3);
  for (int j = 0; j < 4; ++j) std::memcpy(s.at(0, j), cases[j].s, sizeof cases[j].s);
  for (double weight : {0.0, 3.0}) {
    const std::vector<int> labels = label_whole(s, weight);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(labels[j], cases[j].label) << "case " << j;
  }
}

TEST(Contextual, AFailingCallbackStopsTheRunWithItsStatus) {
  const Scene s = noisy_regions(40, 30, 2);
  struct Failing {
    DriverRun run;
    int scored = 0, written = 0;
  };
  for (int fail_at : {1, 3, 6}) {  // in the estimate's pass, in the labelling pass
    Failing f{{&s, std::vector<int>(40 * 30), std::vector<double>(40 * 30 * 4), {}, {}}, 0, 0};
    gmmsig_contextual_options o = gmmsig_contextual_default_options();
    o.tile_rows = 10;
    gmmsig_contextual_score_fn score = [](void *user, long row0, long col0, long rows, long cols,
                                          double *scores, unsigned char *flags) {
      Failing &me = *static_cast<Failing *>(user);
      if (--me.scored == 0) return GMMSIG_IO_ERROR;
      return score_scene(&me.run, row0, col0, rows, cols, scores, flags);
    };
    gmmsig_contextual_write_fn write = [](void *user, long, long, long, long, const int *,
                                          const double *) {
      ++static_cast<Failing *>(user)->written;
      return GMMSIG_OK;
    };
    f.scored = fail_at;
    EXPECT_EQ(gmmsig_contextual_run(40, 30, 4, &o, score, write, &f, nullptr), GMMSIG_IO_ERROR);
    EXPECT_EQ(f.written, std::max(0, fail_at - 5)) << "fail at " << fail_at;
  }
}

TEST(Contextual, RefusedArguments) {
  const Scene s = noisy_regions(60, 20, 1);
  gmmsig_contextual_window w = whole(s);
  std::vector<int> labels(1200);
  for (double weight : {-0.5, kNaN, GMMSIG_CONTEXTUAL_MAX_WEIGHT * 2})
    EXPECT_EQ(gmmsig_contextual_labels(&w, weight, 5, 1, labels.data(), nullptr), GMMSIG_REJECTED);
  for (int sweeps : {0, GMMSIG_CONTEXTUAL_MAX_SWEEPS + 1})
    EXPECT_EQ(gmmsig_contextual_labels(&w, 1.0, sweeps, 1, labels.data(), nullptr),
              GMMSIG_REJECTED);
  // A core whose halo below is thinner than the sweeps need.
  w.core_rows = 10;
  w.rows = 10 + gmmsig_contextual_halo(5) - 1;
  EXPECT_EQ(gmmsig_contextual_labels(&w, 1.0, 5, 1, labels.data(), nullptr), GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_contextual_labels(&w, 1.0, 4, 1, labels.data(), nullptr), GMMSIG_OK);
  w = whole(s);
  w.nlabels = 0;
  EXPECT_EQ(gmmsig_contextual_labels(&w, 1.0, 5, 1, labels.data(), nullptr), GMMSIG_REJECTED);
  w = whole(s);
  gmmsig_contextual_stats stats;
  gmmsig_contextual_stats_init(&stats, 3);
  EXPECT_EQ(gmmsig_contextual_stats_add(&stats, &w), GMMSIG_REJECTED);  // 4 labels, not 3

  struct Bad {
    const char *what;
    void (*set)(gmmsig_contextual_options *);
    const char *message;
  };
  const Bad bad[] = {
      {"negative weight",
       [](gmmsig_contextual_options *o) {
         o->estimate_weight = 0;
         o->weight = -1.0;
       },
       "the weight must be"},
      {"no sweeps", [](gmmsig_contextual_options *o) { o->sweeps = 0; }, "the sweeps must be"},
      {"negative threads", [](gmmsig_contextual_options *o) { o->threads = -2; }, "thread count"},
      {"negative tile", [](gmmsig_contextual_options *o) { o->tile_rows = -1; }, "tile sizes"},
  };
  for (const Bad &b : bad) {
    gmmsig_contextual_options o = gmmsig_contextual_default_options();
    b.set(&o);
    const DriverRun run = drive(s, o, nullptr, GMMSIG_REJECTED);
    EXPECT_NE(run.messages.find(b.message), std::string::npos) << b.what << ": " << run.messages;
    EXPECT_TRUE(run.calls.empty()) << b.what;
  }
}

}  // namespace

extern "C" int contextual_c_header_check(void);
TEST(ContextualHeader, CompilesAndWorksAsC) { EXPECT_TRUE(contextual_c_header_check()); }
