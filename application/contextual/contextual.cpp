// Contextual labelling under a Potts prior: iterated conditional modes in a fixed four-colour
// order, the exact neighbour-configuration counts of the weight estimate, and the window driver.
// Every result is a function of the scores within a bounded neighbourhood of a pixel, computed in
// a fixed order, so it does not depend on how the image is cut or on the threads.
#include "application/contextual/contextual.h"

#include "application/decision/decision.h"
#include "numerics/elementary/elementary.h"  // gmmsig_exp: the same bits on every processor
#include "numerics/parallel/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>  // std::snprintf
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kPartitions = 67;

// Partitions of 0 .. 8 (the voting neighbours of a pixel grouped by label). A partition is keyed
// by how many parts of each size 1 .. 8 it has, in mixed radix (at most 8, 4, 2, 2, 1, 1, 1, 1
// parts of those sizes).
struct PartitionTable {
  static constexpr int kKeys = 9 * 5 * 3 * 3 * 2 * 2 * 2 * 2;
  int place[9] = {};
  short index_of[kKeys];
  int nparts[kPartitions] = {};
  int parts[kPartitions][8] = {};

  PartitionTable() {
    const int base[9] = {0, 9, 5, 3, 3, 2, 2, 2, 2};
    int p = 1;
    for (int s = 1; s <= 8; ++s) {
      place[s] = p;
      p *= base[s];
    }
    std::fill(index_of, index_of + kKeys, static_cast<short>(-1));
    int count = 0;
    int current[8];
    for (int m = 0; m <= 8; ++m) add(m, m, current, 0, &count);
  }

  // Parts in decreasing order, each at most `largest`, summing to `left`.
  void add(int left, int largest, int *current, int depth, int *count) {
    if (left == 0) {
      int key = 0;
      for (int j = 0; j < depth; ++j) key += place[current[j]];
      index_of[key] = static_cast<short>(*count);
      nparts[*count] = depth;
      for (int j = 0; j < depth; ++j) parts[*count][j] = current[j];
      ++*count;
      return;
    }
    for (int s = std::min(left, largest); s >= 1; --s) {
      current[depth] = s;
      add(left - s, s, current, depth + 1, count);
    }
  }
};

const PartitionTable &partitions() {
  static const PartitionTable table;
  return table;
}

bool valid_window(const gmmsig_contextual_window *w) {
  if (w == nullptr || w->scores == nullptr || w->nlabels < 1) return false;
  if (w->image_rows < 1 || w->image_cols < 1 || w->rows < 1 || w->cols < 1) return false;
  if (w->row0 < 0 || w->col0 < 0 || w->row0 + w->rows > w->image_rows ||
      w->col0 + w->cols > w->image_cols)
    return false;
  if (w->core_row < 0 || w->core_col < 0 || w->core_rows < 1 || w->core_cols < 1) return false;
  return w->core_row + w->core_rows <= w->rows && w->core_col + w->core_cols <= w->cols;
}

// On every side the window holds at least `halo` pixels beyond the core, or reaches the image's
// edge (pixels beyond it do not exist).
bool halo_enough(const gmmsig_contextual_window *w, long halo) {
  const bool top = w->row0 == 0 || w->core_row >= halo;
  const bool left = w->col0 == 0 || w->core_col >= halo;
  const long below = w->rows - (w->core_row + w->core_rows);
  const long right = w->cols - (w->core_col + w->core_cols);
  const bool bottom = w->row0 + w->rows == w->image_rows || below >= halo;
  const bool side = w->col0 + w->cols == w->image_cols || right >= halo;
  return top && left && bottom && side;
}

// The per-pixel label: the first label with the largest score that is a number above -infinity;
// or the pixel's negative label.
int per_pixel_label(const double *s, int nlabels, unsigned char flag) {
  if (flag & GMMSIG_CONTEXTUAL_NODATA) return GMMSIG_CONTEXTUAL_NO_LABEL;
  int best = -1;
  double top = -kInf;
  for (int k = 0; k < nlabels; ++k)
    if (s[k] > top) {
      top = s[k];
      best = k;
    }
  if (best < 0) return GMMSIG_CONTEXTUAL_NO_LABEL;
  if (flag & GMMSIG_CONTEXTUAL_REJECTED) return GMMSIG_CONTEXTUAL_REJECT_LABEL;
  return best;
}

// 1 - the largest posterior (equal priors) of a labelled pixel, counted in units of 2^-32. Terms
// more than 36 below the largest are left out (each is below 2.4e-16 of the sum, far below the
// unit): the value is a fixed function of the pixel's scores either way.
uint64_t error_units(const double *s, int nlabels, int best) {
  const double top = s[best];
  double sum = 0.0;
  if (top == kInf) {
    for (int k = 0; k < nlabels; ++k)
      if (s[k] == kInf) sum += 1.0;
  } else {
    for (int k = 0; k < nlabels; ++k) {
      const double d = s[k] - top;
      if (d == 0.0)
        sum += 1.0;
      else if (d > -36.0)
        sum += gmmsig_exp(d);
    }
  }
  const double err = 1.0 - 1.0 / sum;
  return err > 0.0 ? static_cast<uint64_t>(err * 4294967296.0 + 0.5) : 0;
}

// The labels of a window being swept, in arrays with a border of one pixel that never votes:
// current labels (negative: does not vote), the per-pixel labels the updates start from, and
// whether a pixel's label changed at its latest update.
// The arrays cover the window's columns [first_col, end_col) (window coordinates throughout).
struct Sweeper {
  const gmmsig_contextual_window &w;
  double weight;
  long first_col, stride;
  std::vector<int> base, label;
  std::vector<unsigned char> changed;

  Sweeper(const gmmsig_contextual_window &window, double weight_, long first, long end)
      : w(window), weight(weight_), first_col(first), stride(end - first + 2) {
    const size_t n = static_cast<size_t>(w.rows + 2) * static_cast<size_t>(stride);
    base.assign(n, GMMSIG_CONTEXTUAL_NO_LABEL);
    label.assign(n, GMMSIG_CONTEXTUAL_NO_LABEL);
    changed.assign(n, 1);
  }

  size_t at(long r, long c) const {
    return static_cast<size_t>(r + 1) * static_cast<size_t>(stride) +
           static_cast<size_t>(c - first_col + 1);
  }
  const double *scores_at(long r, long c) const {
    return w.scores + (static_cast<size_t>(r) * static_cast<size_t>(w.cols) + c) * w.nlabels;
  }
  unsigned char flag_at(long r, long c) const {
    return w.flags == nullptr ? 0 : w.flags[static_cast<size_t>(r) * w.cols + c];
  }

  // Per-pixel labels of rows [r0, r1), columns [c0, c1).
  void start_rows(long r0, long r1, long c0, long c1) {
    for (long r = r0; r < r1; ++r)
      for (long c = c0; c < c1; ++c) {
        const size_t i = at(r, c);
        base[i] = label[i] = per_pixel_label(scores_at(r, c), w.nlabels, flag_at(r, c));
      }
  }

  bool neighbour_changed(size_t i) const {
    const size_t up = i - static_cast<size_t>(stride), down = i + static_cast<size_t>(stride);
    return (changed[up - 1] | changed[up] | changed[up + 1] | changed[i - 1] | changed[i + 1] |
            changed[down - 1] | changed[down] | changed[down + 1]) != 0;
  }

  // The neighbours' labels of the pixel at index i (negative for those that do not vote), in the
  // fixed order rows above, same row, below.
  void around(size_t i, int *all) const {
    const size_t up = i - static_cast<size_t>(stride), down = i + static_cast<size_t>(stride);
    all[0] = label[up - 1];
    all[1] = label[up];
    all[2] = label[up + 1];
    all[3] = label[i - 1];
    all[4] = label[i + 1];
    all[5] = label[down - 1];
    all[6] = label[down];
    all[7] = label[down + 1];
  }

  // The label of the largest score_k + weight * n_k. Labels that no neighbour carries have
  // n_k = 0, so among them the per-pixel label (the first largest score) is the best; the
  // candidates are that label and the neighbours' labels, ties going to the first label.
  // count (nlabels zeros) is the caller's scratch and is left zeroed.
  int update(long r, long c, size_t i, unsigned char *count) const {
    const int own = base[i];
    if (own < 0) return own;
    int all[8];
    around(i, all);
    bool alone = true;  // no neighbour votes for another label: no other candidate
    for (int j = 0; j < 8; ++j) alone &= all[j] == own || all[j] < 0;
    if (alone) return own;
    for (int j = 0; j < 8; ++j)
      if (all[j] >= 0) ++count[all[j]];
    const int n_own = count[own];
    count[own] = 0;
    int best = own;
    const double *s = scores_at(r, c);
    double top = s[own] + weight * n_own;
    for (int j = 0; j < 8; ++j) {
      const int k = all[j];
      if (k < 0 || count[k] == 0) continue;
      const int n = count[k];
      count[k] = 0;
      if (std::isnan(s[k])) continue;
      const double e = s[k] + weight * n;
      if (e > top || (e == top && k < best)) {
        top = e;
        best = k;
      }
    }
    return best;
  }
};

void run_rows(gmmsig::ThreadPool *pool, long n, const std::function<void(long, long)> &body) {
  if (n <= 0) return;
  if (pool == nullptr || pool->size() == 1 || n < 2) {
    body(0, n);
    return;
  }
  gmmsig::parallel_for(*pool, static_cast<size_t>(n), [&](size_t b, size_t e) {
    body(static_cast<long>(b), static_cast<long>(e));
  });
}

// Labels (and posteriors) of the core columns [k0, k1) of the window: the sweeps over those
// columns and the halo they depend on, in arrays of their own.
//
// Only the pixels the core and its ring of neighbours depend on are computed: before phase p
// (1 .. phases) they read pixels within phases - p + 2 of the core (the region of phase p). Colours
// by the image's row and column parity, in the order (even, even), (even, odd), (odd, even), (odd,
// odd). The phases run as a wavefront, phase p on row x - p at step x (phases in order within a
// step), so that the rows in use stay in cache: a row's update in phase p reads the rows beside it
// as phase p - 1 has left them, and none has yet had a later update, so every label is the one the
// phases one after another give. Between two updates of a pixel each neighbour is updated once;
// when none of them changed at that update the pixel's label is what it was (the update is a
// function of its scores and its neighbours' labels alone) and it is not computed again. The first
// sweep computes every pixel.
void label_columns(const gmmsig_contextual_window &w, double weight, long phases, long k0, long k1,
                   int *labels, double *posterior) {
  // The ring of pixels around the core is swept too, so that the posteriors read the final labels
  // of the core's neighbours.
  const long reach = phases > 0 ? phases + 1 : 0;
  const long first = std::max(0L, k0 - reach), end = std::min(w.cols, k1 + reach);
  Sweeper sw(w, weight, first, end);
  auto region = [&](long grow, long *r0, long *r1, long *c0, long *c1) {
    *r0 = std::max(0L, w.core_row - grow);
    *r1 = std::min(w.rows, w.core_row + w.core_rows + grow);
    *c0 = std::max(first, k0 - grow);
    *c1 = std::min(end, k1 + grow);
  };
  long r0, r1, c0, c1;
  region(reach, &r0, &r1, &c0, &c1);
  sw.start_rows(r0, r1, c0, c1);
  const long top = r0, bottom = r1;
  std::vector<unsigned char> count(static_cast<size_t>(w.nlabels), 0);
  for (long x = 0; x < bottom - top + phases; ++x)
    for (long p = 1; p <= phases; ++p) {
      const long r = top + x - (p - 1);
      if (r < top) break;
      const long colour = (p - 1) % 4;
      if (((w.row0 + r) & 1) != colour / 2) continue;
      region(reach - p, &r0, &r1, &c0, &c1);
      if (r < r0 || r >= r1) continue;
      const bool first_sweep = p <= 4;
      long c = c0;
      if (((w.col0 + c) & 1) != colour % 2) ++c;
      for (; c < c1; c += 2) {
        const size_t i = sw.at(r, c);
        if (!first_sweep && !sw.neighbour_changed(i)) {
          sw.changed[i] = 0;
          continue;
        }
        const int l = sw.update(r, c, i, count.data());
        sw.changed[i] = l != sw.label[i];
        sw.label[i] = l;
      }
    }
  std::vector<double> t(posterior != nullptr ? w.nlabels : 0);
  for (long r = 0; r < w.core_rows; ++r)
    for (long c = k0 - w.core_col; c < k1 - w.core_col; ++c) {
      const long wr = w.core_row + r, wc = w.core_col + c;
      const size_t o = static_cast<size_t>(r) * w.core_cols + c;
      const size_t i = sw.at(wr, wc);
      labels[o] = sw.label[i];
      if (posterior == nullptr) continue;
      double *post = posterior + o * w.nlabels;
      if (sw.flag_at(wr, wc) & GMMSIG_CONTEXTUAL_NODATA) {
        std::fill(post, post + w.nlabels, kNaN);
        continue;
      }
      int all[8];
      sw.around(i, all);
      const double *s = sw.scores_at(wr, wc);
      for (int k = 0; k < w.nlabels; ++k) {
        int n = 0;
        for (int q = 0; q < 8; ++q) n += all[q] == k;
        t[k] = s[k] + weight * n;
      }
      gmmsig_posteriors(t.data(), w.nlabels, nullptr, post, nullptr);
    }
}

// Labels of the window's core (see gmmsig_contextual_labels), the window already checked. Each
// worker takes a run of the core's columns (at least 64) with the halo of columns they depend
// on: the labels are the same for any split.
void label_window(const gmmsig_contextual_window &w, double weight, int sweeps,
                  gmmsig::ThreadPool *pool, int *labels, double *posterior) {
  const long phases = weight > 0.0 ? 4L * sweeps : 0;
  const int size = pool == nullptr ? 1 : pool->size();
  const int workers = static_cast<int>(std::max(1L, std::min<long>(size, w.core_cols / 64)));
  if (workers == 1) {
    label_columns(w, weight, phases, w.core_col, w.core_col + w.core_cols, labels, posterior);
    return;
  }
  pool->run([&](int worker) {
    if (worker >= workers) return;
    size_t b, e;
    gmmsig::share_of(static_cast<size_t>(w.core_cols), workers, worker, &b, &e);
    label_columns(w, weight, phases, w.core_col + static_cast<long>(b),
                  w.core_col + static_cast<long>(e), labels, posterior);
  });
}

// Counts of the core pixels of rows [b, e) of the core (see gmmsig_contextual_stats_add).
void count_rows(const Sweeper &sw, long b, long e, gmmsig_contextual_stats *st) {
  const gmmsig_contextual_window &w = sw.w;
  const PartitionTable &table = partitions();
  for (long r = w.core_row + b; r < w.core_row + e; ++r)
    for (long c = w.core_col; c < w.core_col + w.core_cols; ++c) {
      const size_t i = sw.at(r, c);
      const int own = sw.label[i];
      if (own < 0) continue;
      int all[8];
      sw.around(i, all);
      int m = 0, n_own = 0;
      for (int j = 0; j < 8; ++j) {
        m += all[j] >= 0;
        n_own += all[j] == own;
      }
      int key = m == 0 ? 0 : table.place[m];
      if (n_own != m) {  // more than one label among the voters: each first of its label adds
        key = 0;
        for (int j = 0; j < 8; ++j) {
          if (all[j] < 0) continue;
          int n = 0, before = 0;
          for (int q = 0; q < 8; ++q) {
            n += all[q] == all[j];
            before += q < j && all[q] == all[j];
          }
          if (before == 0) key += table.place[n];
        }
      }
      const int partition = table.index_of[key];
      ++st->counts[partition * 9 + n_own];
      ++st->sites;
      if (((w.row0 + r) & 1) == 0 && ((w.col0 + c) & 1) == 0) {
        ++st->error_sites;
        st->error_units += error_units(sw.scores_at(r, c), w.nlabels, own);
      }
    }
}

void add_window(gmmsig_contextual_stats *stats, const gmmsig_contextual_window &w,
                gmmsig::ThreadPool *pool) {
  Sweeper sw(w, 0.0, 0, w.cols);
  const long r0 = std::max(0L, w.core_row - 1), r1 = std::min(w.rows, w.core_row + w.core_rows + 1);
  const long c0 = std::max(0L, w.core_col - 1), c1 = std::min(w.cols, w.core_col + w.core_cols + 1);
  run_rows(pool, r1 - r0, [&](long b, long e) { sw.start_rows(r0 + b, r0 + e, c0, c1); });
  const int workers = pool == nullptr ? 1 : pool->size();
  std::vector<gmmsig_contextual_stats> part(static_cast<size_t>(workers));
  for (auto &p : part) gmmsig_contextual_stats_init(&p, w.nlabels);
  if (workers == 1) {
    count_rows(sw, 0, w.core_rows, &part[0]);
  } else {
    pool->run([&](int worker) {
      size_t b, e;
      gmmsig::share_of(static_cast<size_t>(w.core_rows), workers, worker, &b, &e);
      count_rows(sw, static_cast<long>(b), static_cast<long>(e),
                 &part[static_cast<size_t>(worker)]);
    });
  }
  for (const auto &p : part) gmmsig_contextual_stats_merge(stats, &p);
}

// Derivative of the log pseudo-likelihood at weight b, summed over configurations in order.
double pseudo_likelihood_slope(const gmmsig_contextual_stats &st, double b) {
  const PartitionTable &table = partitions();
  double g = 0.0;
  for (int p = 0; p < kPartitions; ++p) {
    double z = static_cast<double>(st.nlabels - table.nparts[p]), zn = 0.0;
    for (int j = 0; j < table.nparts[p]; ++j) {
      const double x = gmmsig_exp(b * table.parts[p][j]);
      z += x;
      zn += table.parts[p][j] * x;
    }
    const double expected = zn / z;
    for (int own = 0; own <= 8; ++own) {
      const uint64_t n = st.counts[p * 9 + own];
      if (n != 0) g += static_cast<double>(n) * (own - expected);
    }
  }
  return g;
}

bool valid_weight(double weight) { return weight >= 0.0 && weight <= GMMSIG_CONTEXTUAL_MAX_WEIGHT; }

void say(gmmsig_message_fn fn, void *user, const char *text) {
  if (fn != nullptr) fn(user, text);
}

// Core size of the windows of one pass: given, or the largest strips of whole rows (or else
// square tiles) whose windows fit the budget.
void choose_tiles(const gmmsig_contextual_options &o, long rows, long cols, int nlabels, long halo,
                  long *tile_rows, long *tile_cols) {
  const double budget = (o.memory_mb > 0.0 ? o.memory_mb : 64.0) * 1048576.0;
  const double max_pixels = budget / (16.0 * nlabels + 9.0);
  long tr = o.tile_rows, tc = o.tile_cols;
  if (tr <= 0 || tc <= 0) {
    const double strip = max_pixels / static_cast<double>(cols) - 2.0 * halo;
    if (tc <= 0 && strip >= std::max(16.0, 2.0 * halo)) {
      tc = cols;
      if (tr <= 0) tr = static_cast<long>(std::min(strip, static_cast<double>(rows)));
    } else {
      const long side = std::max(1L, static_cast<long>(std::sqrt(max_pixels)) - 2 * halo);
      if (tc <= 0) tc = side;
      if (tr <= 0) tr = side;
    }
  }
  *tile_rows = std::max(1L, std::min(tr, rows));
  *tile_cols = std::max(1L, std::min(tc, cols));
}

struct Pass {
  long rows, cols, halo, tile_rows, tile_cols;
  int nlabels;
};

// Scores every window of a pass in order and hands it to body; stops at the first bad status.
template <typename Body>
int each_window(const Pass &p, gmmsig_contextual_score_fn score, void *user,
                const gmmsig_contextual_options &o, int pass, Body body) {
  std::vector<double> scores;
  std::vector<unsigned char> flags;
  long done = 0;
  const long total = p.rows * p.cols;
  for (long tr = 0; tr < p.rows; tr += p.tile_rows) {
    for (long tc = 0; tc < p.cols; tc += p.tile_cols) {
      gmmsig_contextual_window w;
      w.image_rows = p.rows;
      w.image_cols = p.cols;
      w.row0 = std::max(0L, tr - p.halo);
      w.col0 = std::max(0L, tc - p.halo);
      const long core_rows = std::min(p.tile_rows, p.rows - tr);
      const long core_cols = std::min(p.tile_cols, p.cols - tc);
      w.rows = std::min(p.rows, tr + core_rows + p.halo) - w.row0;
      w.cols = std::min(p.cols, tc + core_cols + p.halo) - w.col0;
      w.core_row = tr - w.row0;
      w.core_col = tc - w.col0;
      w.core_rows = core_rows;
      w.core_cols = core_cols;
      w.nlabels = p.nlabels;
      const size_t npix = static_cast<size_t>(w.rows) * static_cast<size_t>(w.cols);
      scores.resize(npix * static_cast<size_t>(p.nlabels));
      flags.assign(npix, 0);
      const int status = score(user, w.row0, w.col0, w.rows, w.cols, scores.data(), flags.data());
      if (status != GMMSIG_OK) return status;
      w.scores = scores.data();
      w.flags = flags.data();
      const int s = body(w);
      if (s != GMMSIG_OK) return s;
      done += core_rows * core_cols;
      if (o.progress != nullptr) o.progress(o.user, pass, done, total);
    }
  }
  return GMMSIG_OK;
}

int run(long rows, long cols, int nlabels, const gmmsig_contextual_options &o,
        gmmsig_contextual_score_fn score, gmmsig_contextual_write_fn write, void *user,
        gmmsig_contextual_estimate *out) {
  char text[256];
  gmmsig::ThreadPool pool(o.threads);
  gmmsig_contextual_estimate est = {o.weight, kNaN, kNaN, kNaN};
  if (o.estimate_weight) {
    Pass p{rows, cols, 1, 0, 0, nlabels};
    choose_tiles(o, rows, cols, nlabels, 1, &p.tile_rows, &p.tile_cols);
    gmmsig_contextual_stats stats;
    gmmsig_contextual_stats_init(&stats, nlabels);
    const int status = each_window(p, score, user, o, 1, [&](const gmmsig_contextual_window &w) {
      add_window(&stats, w, &pool);
      return GMMSIG_OK;
    });
    if (status != GMMSIG_OK) return status;
    gmmsig_contextual_estimate_weight(&stats, &est);
    std::snprintf(text, sizeof text,
                  "contextual weight %.6g, estimated (pseudo-likelihood %.6g of the per-pixel "
                  "labels, expected per-pixel error %.4g, reliability %.4g)\n",
                  est.weight, est.pseudo_likelihood, est.error_rate, est.reliability);
  } else {
    std::snprintf(text, sizeof text, "contextual weight %.6g, fixed\n", o.weight);
  }
  say(o.message, o.user, text);
  if (out != nullptr) *out = est;
  const double weight = est.weight;
  Pass p{rows, cols, weight > 0.0 ? gmmsig_contextual_halo(o.sweeps) : 0, 0, 0, nlabels};
  choose_tiles(o, rows, cols, nlabels, p.halo, &p.tile_rows, &p.tile_cols);
  std::vector<int> labels;
  std::vector<double> posterior;
  return each_window(p, score, user, o, 2, [&](const gmmsig_contextual_window &w) {
    const size_t core = static_cast<size_t>(w.core_rows) * static_cast<size_t>(w.core_cols);
    labels.resize(core);
    if (o.posterior) posterior.resize(core * static_cast<size_t>(nlabels));
    label_window(w, weight, o.sweeps, &pool, labels.data(),
                 o.posterior ? posterior.data() : nullptr);
    return write(user, w.row0 + w.core_row, w.col0 + w.core_col, w.core_rows, w.core_cols,
                 labels.data(), o.posterior ? posterior.data() : nullptr);
  });
}

}  // namespace

namespace gmmsig {

int contextual_labels(const gmmsig_contextual_window *window, double weight, int sweeps,
                      ThreadPool *pool, int *labels, double *posterior) {
  if (!valid_window(window) || labels == nullptr || !valid_weight(weight)) return GMMSIG_REJECTED;
  if (weight > 0.0 && (sweeps < 1 || sweeps > GMMSIG_CONTEXTUAL_MAX_SWEEPS)) return GMMSIG_REJECTED;
  if (!halo_enough(window, weight > 0.0 ? gmmsig_contextual_halo(sweeps) : 0))
    return GMMSIG_REJECTED;
  try {
    label_window(*window, weight, sweeps, pool, labels, posterior);
  } catch (...) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  return GMMSIG_OK;
}

int contextual_stats_add(gmmsig_contextual_stats *stats, const gmmsig_contextual_window *window,
                         ThreadPool *pool) {
  if (stats == nullptr || !valid_window(window) || window->nlabels != stats->nlabels ||
      !halo_enough(window, 1))
    return GMMSIG_REJECTED;
  try {
    add_window(stats, *window, pool);
  } catch (...) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  return GMMSIG_OK;
}

}  // namespace gmmsig

extern "C" {

int gmmsig_contextual_halo(int sweeps) { return sweeps < 1 ? 0 : 4 * sweeps + 1; }

int gmmsig_contextual_labels(const gmmsig_contextual_window *window, double weight, int sweeps,
                             int threads, int *labels, double *posterior) {
  try {
    std::unique_ptr<gmmsig::ThreadPool> pool;
    if (threads != 1) pool.reset(new gmmsig::ThreadPool(threads));
    return gmmsig::contextual_labels(window, weight, sweeps, pool.get(), labels, posterior);
  } catch (...) {
    return GMMSIG_OUT_OF_MEMORY;
  }
}

void gmmsig_contextual_stats_init(gmmsig_contextual_stats *stats, int nlabels) {
  if (stats == nullptr) return;
  std::memset(stats, 0, sizeof *stats);
  stats->nlabels = nlabels;
}

int gmmsig_contextual_stats_add(gmmsig_contextual_stats *stats,
                                const gmmsig_contextual_window *window) {
  return gmmsig::contextual_stats_add(stats, window, nullptr);
}

int gmmsig_contextual_stats_merge(gmmsig_contextual_stats *into,
                                  const gmmsig_contextual_stats *from) {
  if (into == nullptr || from == nullptr || into->nlabels != from->nlabels) return GMMSIG_REJECTED;
  into->sites += from->sites;
  into->error_sites += from->error_sites;
  into->error_units += from->error_units;
  for (int i = 0; i < GMMSIG_CONTEXTUAL_CONFIGURATIONS; ++i) into->counts[i] += from->counts[i];
  return GMMSIG_OK;
}

int gmmsig_contextual_estimate_weight(const gmmsig_contextual_stats *stats,
                                      gmmsig_contextual_estimate *out) {
  if (stats == nullptr || out == nullptr) return GMMSIG_REJECTED;
  const int K = stats->nlabels;
  *out = {0.0, 0.0, 0.0, 1.0};
  if (K < 2 || stats->sites == 0) return GMMSIG_OK;
  out->error_rate = stats->error_sites == 0
                        ? 0.0
                        : static_cast<double>(stats->error_units) / 4294967296.0 /
                              static_cast<double>(stats->error_sites);
  out->reliability = std::max(0.5, 1.0 - out->error_rate * K / (K - 1.0));
  // The slope falls with the weight (the log pseudo-likelihood is concave): bisect its root.
  double lo = 0.0, hi = GMMSIG_CONTEXTUAL_MAX_WEIGHT;
  if (!(pseudo_likelihood_slope(*stats, lo) > 0.0)) {
    hi = 0.0;
  } else if (pseudo_likelihood_slope(*stats, hi) >= 0.0) {
    lo = hi;
  } else {
    for (;;) {
      const double mid = lo + 0.5 * (hi - lo);
      if (mid <= lo || mid >= hi) break;
      if (pseudo_likelihood_slope(*stats, mid) > 0.0)
        lo = mid;
      else
        hi = mid;
    }
  }
  out->pseudo_likelihood = lo;
  out->weight = std::min(GMMSIG_CONTEXTUAL_MAX_WEIGHT, lo / (out->reliability * out->reliability));
  return GMMSIG_OK;
}

gmmsig_contextual_options gmmsig_contextual_default_options(void) {
  gmmsig_contextual_options o;
  std::memset(&o, 0, sizeof o);
  o.estimate_weight = 1;
  o.weight = 0.0;
  o.sweeps = GMMSIG_CONTEXTUAL_DEFAULT_SWEEPS;
  o.threads = 1;
  return o;
}

int gmmsig_contextual_run(long image_rows, long image_cols, int nlabels,
                          const gmmsig_contextual_options *options,
                          gmmsig_contextual_score_fn score, gmmsig_contextual_write_fn write,
                          void *user, gmmsig_contextual_estimate *out) {
  if (options == nullptr || score == nullptr || write == nullptr) return GMMSIG_REJECTED;
  const gmmsig_contextual_options &o = *options;
  const char *fault = nullptr;
  if (image_rows < 1 || image_cols < 1)
    fault = "contextual labelling: the image has no pixels\n";
  else if (nlabels < 1)
    fault = "contextual labelling: no labels to choose from\n";
  else if (!o.estimate_weight && !valid_weight(o.weight))
    fault = "contextual labelling: the weight must be a number from 0 to 16\n";
  else if (o.sweeps < 1 || o.sweeps > GMMSIG_CONTEXTUAL_MAX_SWEEPS)
    fault = "contextual labelling: the sweeps must be from 1 to 64\n";
  else if (o.threads < 0)
    fault = "contextual labelling: the thread count must be 0 (every core) or more\n";
  else if (o.tile_rows < 0 || o.tile_cols < 0 || !(o.memory_mb >= 0.0))
    fault = "contextual labelling: tile sizes and the memory budget must not be negative\n";
  if (fault != nullptr) {
    say(o.message, o.user, fault);
    return GMMSIG_REJECTED;
  }
  try {
    return run(image_rows, image_cols, nlabels, o, score, write, user, out);
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  } catch (...) {
    return GMMSIG_OUT_OF_MEMORY;
  }
}

}  // extern "C"
