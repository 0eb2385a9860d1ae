// Contextual labelling on synthetic scenes with known truth: regions of four classes plus
// one-pixel-wide lines of a fifth, four bands of Gaussian noise around each class's mean, scored by
// the library's batch scoring. Reports per-pixel, 3 x 3 majority and contextual accuracy and the
// thin class's recall, times contextual labelling against the per-pixel labels of the same scene
// on the same threads, and labels a large scene for bench/contextual_memory.sh. Every pixel is a
// function of the seed and its position, so no scene is held in memory.
//
//   contextual_bench accuracy SEED [SIZE [DUMP]] accuracy figures of a SIZE x SIZE scene (DUMP:
//                                                the labels of its top left 256 x 256 pixels)
//   contextual_bench weights SEED SIZE W...      accuracy figures at fixed weights
//   contextual_bench pixels SEED SIZE FILE       the scene's pixels (Float32, band-interleaved by
//                                                pixel) and then its truth (bytes, class + 1)
//   contextual_bench time SEED SIZE THREADS      median seconds of 3 runs of each way
//   contextual_bench memory SEED ROWS COLS THREADS   contextual labelling of a large scene
#include "application/contextual/contextual.h"
#include "classify/scoring.h"
#include "numerics/parallel/thread_pool.h"
#include "sigset/sigset.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kBands = 4;
constexpr int kClasses = 5;
constexpr int kThin = 4;              // the class of the lines
constexpr long kRegionCell = 48;      // one region seed per cell of this size
constexpr long kLineCell = 96;        // at most one line per cell of this size
constexpr double kLineChance = 0.75;  // share of line cells with a line
constexpr double kRegionMean = 1.6;   // class k < 4: mean kRegionMean in band k, 0 elsewhere
constexpr double kThinMean = -2.0;    // the thin class: this mean in every band

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
uint64_t hash(uint64_t seed, uint64_t a, uint64_t b, uint64_t c) {
  return mix(mix(mix(mix(seed) ^ a) ^ b) ^ c);
}
double unit(uint64_t h) { return static_cast<double>(h >> 11) * 0x1p-53; }

struct Scene {
  uint64_t seed;

  int region(long r, long c) const {
    const long ci = r / kRegionCell, cj = c / kRegionCell;
    double best = 1e300;
    int cls = 0;
    for (long i = ci - 1; i <= ci + 1; ++i)
      for (long j = cj - 1; j <= cj + 1; ++j) {
        const uint64_t h =
            hash(seed, 1, static_cast<uint64_t>(i + 1000000), static_cast<uint64_t>(j + 1000000));
        const double y = (static_cast<double>(i) + unit(h)) * kRegionCell;
        const double x = (static_cast<double>(j) + unit(mix(h))) * kRegionCell;
        const double d = (y - r) * (y - r) + (x - c) * (x - c);
        if (d < best) {
          best = d;
          cls = static_cast<int>(mix(mix(h)) % 4);
        }
      }
    return cls;
  }

  // A straight one-pixel line, 8-connected, across the line cell through a random point.
  bool on_line(long r, long c) const {
    const long i = r / kLineCell, j = c / kLineCell;
    const uint64_t h = hash(seed, 2, static_cast<uint64_t>(i), static_cast<uint64_t>(j));
    if (unit(h) >= kLineChance) return false;
    const double angle = unit(mix(h)) * 3.141592653589793;
    const double y0 = (static_cast<double>(i) + 0.25 + 0.5 * unit(mix(mix(h)))) * kLineCell;
    const double x0 = (static_cast<double>(j) + 0.25 + 0.5 * unit(mix(mix(mix(h))))) * kLineCell;
    const double s = std::sin(angle), co = std::cos(angle);
    if (std::fabs(s) <= std::fabs(co)) return r == std::lround(y0 + s / co * (c - x0));
    return c == std::lround(x0 + co / s * (r - y0));
  }

  int truth(long r, long c) const { return on_line(r, c) ? kThin : region(r, c); }

  void pixel(long r, long c, double *x) const {
    const int t = truth(r, c);
    for (int b = 0; b < kBands; ++b) {
      const uint64_t h = hash(seed, 3 + static_cast<uint64_t>(b), static_cast<uint64_t>(r),
                              static_cast<uint64_t>(c));
      const double u = 1.0 - unit(h), v = unit(mix(h));
      const double noise = std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
      const double mean = t == kThin ? kThinMean : (b == t ? kRegionMean : 0.0);
      x[b] = mean + noise;
    }
  }
};

// The classes of the scene: one Gaussian each, unit covariance.
void make_set(SigSet *S) {
  I_InitSigSet(S);
  I_SigSetNBands(S, kBands);
  for (int k = 0; k < kClasses; ++k) {
    ClassSig *C = I_NewClassSig(S);
    C->classnum = k + 1;
    SubSig *sub = I_NewSubSig(S, C);
    sub->pi = 1.0;
    sub->N = 1.0;
    for (int b = 0; b < kBands; ++b) {
      sub->means[b] = k == kThin ? kThinMean : (b == k ? kRegionMean : 0.0);
      for (int b2 = 0; b2 < kBands; ++b2) sub->covar[b][b2] = b == b2 ? 1.0 : 0.0;
    }
  }
  ClassLogLikelihood_init(S);
}

struct Scorer {
  Scene scene;
  SigSet *set;
  gmmsig::ThreadPool *pool;
  std::vector<double> data;
  const std::vector<double> *image = nullptr;  // the whole scene's pixels when held in memory
  long image_cols = 0;

  // Scores of the window (rows x cols at row0, col0) into scores, pixel after pixel: its pixels
  // copied from the image held in memory (as a raster's are read), or generated.
  void score(long row0, long col0, long rows, long cols, double *scores) {
    const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    data.resize(n * kBands);
    gmmsig::parallel_for(*pool, static_cast<size_t>(rows), [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) {
        double *to = &data[r * static_cast<size_t>(cols) * kBands];
        if (image != nullptr) {
          const size_t from = (static_cast<size_t>(row0) + r) * image_cols + col0;
          std::memcpy(to, &(*image)[from * kBands], sizeof(double) * cols * kBands);
          continue;
        }
        for (long c = 0; c < cols; ++c)
          scene.pixel(row0 + static_cast<long>(r), col0 + c, to + c * kBands);
      }
    });
    gmmsig::score_batch(data.data(), static_cast<int>(n), scores, set, *pool);
  }
};

struct Tally {
  uint64_t pixels = 0, correct = 0, thin = 0, thin_found = 0;
  bool off = false;  // timing: labels only summed, truth not computed
  void add(int truth, int label) {
    ++pixels;
    correct += truth == label;
    if (truth == kThin) {
      ++thin;
      thin_found += label == kThin;
    }
  }
  double accuracy() const { return static_cast<double>(correct) / static_cast<double>(pixels); }
  double recall() const { return static_cast<double>(thin_found) / static_cast<double>(thin); }
};

struct Contextual {
  Scorer *scorer;
  Tally tally;
  std::vector<signed char> *labels;  // whole image when kept
  long cols;
};

int score_window(void *user, long row0, long col0, long rows, long cols, double *scores,
                 unsigned char *) {
  static_cast<Contextual *>(user)->scorer->score(row0, col0, rows, cols, scores);
  return GMMSIG_OK;
}

int write_window(void *user, long row0, long col0, long rows, long cols, const int *labels,
                 const double *) {
  Contextual &ctx = *static_cast<Contextual *>(user);
  for (long r = 0; r < rows; ++r)
    for (long c = 0; c < cols; ++c) {
      const int l = labels[r * cols + c];
      if (ctx.tally.off)
        ctx.tally.correct += static_cast<uint64_t>(l);
      else
        ctx.tally.add(ctx.scorer->scene.truth(row0 + r, col0 + c), l);
      if (ctx.labels != nullptr)
        (*ctx.labels)[static_cast<size_t>(row0 + r) * ctx.cols + col0 + c] =
            static_cast<signed char>(l);
    }
  return GMMSIG_OK;
}

void progress(void *, int pass, long done, long total) {
  std::fprintf(stderr, "\rpass %d: %3.0f %%", pass, 100.0 * done / total);
  if (done == total) std::fputc('\n', stderr);
}

void message(void *, const char *text) { std::fputs(text, stderr); }

// weight: not a number to estimate it, else fixed.
gmmsig_contextual_estimate run_contextual(Scorer &scorer, long rows, long cols, int threads,
                                          std::vector<signed char> *keep, Tally *tally,
                                          bool verbose, double weight = NAN) {
  Contextual ctx{&scorer, *tally, keep, cols};
  gmmsig_contextual_options o = gmmsig_contextual_default_options();
  o.threads = threads;
  if (!std::isnan(weight)) {
    o.estimate_weight = 0;
    o.weight = weight;
  }
  if (verbose) {
    o.progress = progress;
    o.message = message;
  }
  gmmsig_contextual_estimate est;
  if (gmmsig_contextual_run(rows, cols, kClasses, &o, score_window, write_window, &ctx, &est) !=
      GMMSIG_OK) {
    std::fprintf(stderr, "contextual labelling failed\n");
    std::exit(1);
  }
  *tally = ctx.tally;
  return est;
}

// Per-pixel labels in strips of 256 rows: the first class with the largest log-likelihood.
void run_per_pixel(Scorer &scorer, long rows, long cols, std::vector<signed char> *keep,
                   Tally *tally) {
  std::vector<double> scores;
  for (long r0 = 0; r0 < rows; r0 += 256) {
    const long n = std::min(256L, rows - r0);
    scores.resize(static_cast<size_t>(n * cols) * kClasses);
    scorer.score(r0, 0, n, cols, scores.data());
    for (long r = 0; r < n; ++r)
      for (long c = 0; c < cols; ++c) {
        const double *s = &scores[static_cast<size_t>(r * cols + c) * kClasses];
        int best = 0;
        for (int k = 1; k < kClasses; ++k)
          if (s[k] > s[best]) best = k;
        if (tally->off)
          tally->correct += static_cast<uint64_t>(best);
        else
          tally->add(scorer.scene.truth(r0 + r, c), best);
        if (keep != nullptr)
          (*keep)[static_cast<size_t>(r0 + r) * cols + c] = static_cast<signed char>(best);
      }
  }
}

// 3 x 3 majority of the labels (the window clipped at the image's edges): the most frequent
// label, the centre's own among those tied for most, else the first of them.
Tally majority(const Scene &scene, const std::vector<signed char> &labels, long rows, long cols,
               std::vector<signed char> *keep) {
  Tally t;
  for (long r = 0; r < rows; ++r)
    for (long c = 0; c < cols; ++c) {
      int count[kClasses] = {};
      for (long rr = std::max(0L, r - 1); rr <= std::min(rows - 1, r + 1); ++rr)
        for (long cc = std::max(0L, c - 1); cc <= std::min(cols - 1, c + 1); ++cc)
          ++count[labels[static_cast<size_t>(rr) * cols + cc]];
      const int own = labels[static_cast<size_t>(r) * cols + c];
      int best = own;
      for (int k = 0; k < kClasses; ++k)
        if (count[k] > count[best]) best = k;
      t.add(scene.truth(r, c), best);
      (*keep)[static_cast<size_t>(r) * cols + c] = static_cast<signed char>(best);
    }
  return t;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int usage() {
  std::fprintf(stderr,
               "usage: contextual_bench accuracy SEED [SIZE [DUMP]] | weights SEED SIZE W... | "
               "time SEED SIZE THREADS | memory SEED ROWS COLS THREADS\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  SigSet set;
  make_set(&set);
  Scorer scorer{Scene{std::strtoull(argv[2], nullptr, 10)}, &set, nullptr, {}};
  if (mode == "accuracy") {
    const long n = argc > 3 ? std::atol(argv[3]) : 2048;
    gmmsig::ThreadPool pool(0);
    scorer.pool = &pool;
    std::vector<signed char> per_pixel(static_cast<size_t>(n * n)), smooth(per_pixel.size());
    Tally plain, ctx;
    run_per_pixel(scorer, n, n, &per_pixel, &plain);
    std::vector<signed char> filtered(per_pixel.size());
    const Tally maj = majority(scorer.scene, per_pixel, n, n, &filtered);
    const gmmsig_contextual_estimate est = run_contextual(scorer, n, n, 0, &smooth, &ctx, false);
    std::printf("scene seed %s, %ld x %ld pixels, thin class %.2f %% of them\n", argv[2], n, n,
                100.0 * plain.thin / plain.pixels);
    std::printf("weight %.4f (pseudo-likelihood %.4f, expected error %.4f, reliability %.4f)\n",
                est.weight, est.pseudo_likelihood, est.error_rate, est.reliability);
    std::printf("%-22s %10s %12s\n", "labels", "accuracy", "thin recall");
    std::printf("%-22s %10.4f %12.4f\n", "per pixel", plain.accuracy(), plain.recall());
    std::printf("%-22s %10.4f %12.4f\n", "3 x 3 majority", maj.accuracy(), maj.recall());
    std::printf("%-22s %10.4f %12.4f\n", "contextual (default)", ctx.accuracy(), ctx.recall());
    if (argc > 4) {  // the top left corner of truth and the three labellings, for a figure
      const long m = std::min(n, 256L);
      FILE *f = std::fopen(argv[4], "wb");
      for (const std::vector<signed char> *l : {&per_pixel, &filtered, &smooth})
        for (long r = 0; r < m; ++r) std::fwrite(&(*l)[static_cast<size_t>(r * n)], 1, m, f);
      for (long r = 0; r < m; ++r)
        for (long c = 0; c < m; ++c) std::fputc(scorer.scene.truth(r, c), f);
      if (f == nullptr || std::fclose(f) != 0) return 1;
    }
  } else if (mode == "pixels" && argc == 5) {  // the scene as raw Float32 bands and its truth
    const long n = std::atol(argv[3]);
    FILE *f = std::fopen(argv[4], "wb");
    if (f == nullptr) return 1;
    std::vector<float> row(static_cast<size_t>(n) * kBands);
    std::vector<unsigned char> truth(static_cast<size_t>(n * n));
    double x[kBands];
    for (long r = 0; r < n; ++r) {
      for (long c = 0; c < n; ++c) {
        scorer.scene.pixel(r, c, x);
        for (int b = 0; b < kBands; ++b)
          row[static_cast<size_t>(c) * kBands + b] = static_cast<float>(x[b]);
        truth[static_cast<size_t>(r * n + c)] =
            static_cast<unsigned char>(scorer.scene.truth(r, c) + 1);
      }
      std::fwrite(row.data(), sizeof(float), row.size(), f);
    }
    std::fwrite(truth.data(), 1, truth.size(), f);
    if (std::fclose(f) != 0) return 1;
  } else if (mode == "weights" && argc > 4) {
    const long n = std::atol(argv[3]);
    gmmsig::ThreadPool pool(0);
    scorer.pool = &pool;
    std::printf("%-8s %10s %12s\n", "weight", "accuracy", "thin recall");
    for (int a = 4; a < argc; ++a) {
      Tally t;
      run_contextual(scorer, n, n, 0, nullptr, &t, false, std::atof(argv[a]));
      std::printf("%-8s %10.4f %12.4f\n", argv[a], t.accuracy(), t.recall());
    }
  } else if (mode == "time" && argc == 5) {
    const long n = std::atol(argv[3]);
    const int threads = std::atoi(argv[4]);
    gmmsig::ThreadPool pool(threads);
    scorer.pool = &pool;
    // The scene's pixels are generated once and then read from memory by both ways, so that the
    // times are those of scoring and labelling, not of the generator.
    std::vector<double> image(static_cast<size_t>(n * n) * kBands);
    for (long r = 0; r < n; ++r)
      for (long c = 0; c < n; ++c)
        scorer.scene.pixel(r, c, &image[static_cast<size_t>(r * n + c) * kBands]);
    scorer.image = &image;
    scorer.image_cols = n;
    std::vector<double> plain_s, ctx_s, fixed_s;
    double weight = 0.0;
    for (int rep = 0; rep < 3; ++rep) {
      Tally t;
      t.off = true;
      auto t0 = std::chrono::steady_clock::now();
      run_per_pixel(scorer, n, n, nullptr, &t);
      plain_s.push_back(seconds_since(t0));
      t0 = std::chrono::steady_clock::now();
      weight = run_contextual(scorer, n, n, threads, nullptr, &t, false).weight;
      ctx_s.push_back(seconds_since(t0));
      t0 = std::chrono::steady_clock::now();
      run_contextual(scorer, n, n, threads, nullptr, &t, false, weight);
      fixed_s.push_back(seconds_since(t0));
    }
    std::sort(fixed_s.begin(), fixed_s.end());
    std::sort(plain_s.begin(), plain_s.end());
    std::sort(ctx_s.begin(), ctx_s.end());
    std::printf(
        "%ld x %ld pixels, %d threads: per-pixel %.3f s, contextual %.3f s (ratio %.2f), "
        "with the weight fixed %.3f s (ratio %.2f)\n",
        n, n, threads, plain_s[1], ctx_s[1], ctx_s[1] / plain_s[1], fixed_s[1],
        fixed_s[1] / plain_s[1]);
  } else if (mode == "memory" && argc == 6) {
    const long rows = std::atol(argv[3]), cols = std::atol(argv[4]);
    const int threads = std::atoi(argv[5]);
    gmmsig::ThreadPool pool(threads);
    scorer.pool = &pool;
    Tally t;
    const auto t0 = std::chrono::steady_clock::now();
    const gmmsig_contextual_estimate est =
        run_contextual(scorer, rows, cols, threads, nullptr, &t, true);
    std::printf(
        "%ld x %ld pixels, %d threads: weight %.4f, accuracy %.4f, thin recall %.4f, "
        "%.1f s\n",
        rows, cols, threads, est.weight, t.accuracy(), t.recall(), seconds_since(t0));
  } else {
    return usage();
  }
  gmmsig_sigset_release(&set);
  return 0;
}
