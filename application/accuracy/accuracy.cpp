// Confusion matrix and accuracy measures. Counts are exact integers kept sparse (only the cells
// that hold a count); the measures are formed from them in double precision in the order the
// header writes them, empty cells adding nothing.
#include "application/accuracy/accuracy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Counts reference and predicted label pairs into a sparse hash map, then derives agreement
// measures from it. Samples enter through gmmsig_confusion_add, which first settles which labels
// are new, then tallies the pairs, and marks the summary dirty. The row and measure functions call
// summarise(), which rebuilds totals and sorted cells only when dirty, so repeated queries cost
// little. That summary lives inside the matrix, so even functions taking a const matrix may write
// to it, and threads sharing one matrix need their own locking.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Identifies one cell by label values, not class positions, so stored cells stay valid when a new
// label shifts the positions. For an unlabelled sample predicted is set to 0 by convention, and
// the flag keeps that cell apart from a real label 0.
struct CellKey {
  long reference;
  long predicted;
  bool unlabelled;
  bool operator==(const CellKey &o) const {
    return reference == o.reference && predicted == o.predicted && unlabelled == o.unlabelled;
  }
};

struct CellHash {
  std::size_t operator()(const CellKey &k) const {
    // Labels are converted to unsigned so that negative ones and overflowing products wrap in a
    // defined way.
    std::uint64_t h = static_cast<std::uint64_t>(k.reference) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(k.predicted) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (k.unlabelled ? 0x51ED27ull : 0));
  }
};

}  // namespace

struct gmmsig_confusion {
  std::vector<long> labels;  // ascending
  // Holds the same labels as the sorted vector, for constant-time membership tests while samples
  // are scanned.
  std::unordered_set<long> known;
  std::unordered_map<CellKey, long long, CellHash> cells;
  // Once true, a label not in known is refused instead of becoming a new class.
  bool fixed = false;
  int max_classes = 0;
  long long total = 0;

  // Row and column totals and the diagonal by class position, and the cells in row then column
  // order (the unlabelled column last): rebuilt after a change, when a measure is asked for.
  bool dirty = true;
  std::vector<long long> rows, columns, diagonal;
  long long unlabelled_total = 0;
  struct Cell {
    std::size_t i, j;  // j == labels.size(): the unlabelled column
    long long count;
  };
  std::vector<Cell> ordered;
  std::vector<std::size_t> row_start;  // first cell of each row in ordered, and the end

  // Binary search, so it relies on labels being sorted. Gives -1 for a label that is not a class.
  int index(long label) const {
    const auto it = std::lower_bound(labels.begin(), labels.end(), label);
    return it != labels.end() && *it == label ? static_cast<int>(it - labels.begin()) : -1;
  }

  // Precondition: fresh is ascending, without repeats and disjoint from labels. std::merge needs
  // the order, and a shared label would appear twice and split one class into two positions.
  void add_labels(const std::vector<long> &fresh) {
    if (fresh.empty()) return;
    std::vector<long> merged;
    merged.reserve(labels.size() + fresh.size());
    std::merge(labels.begin(), labels.end(), fresh.begin(), fresh.end(),
               std::back_inserter(merged));
    known.insert(fresh.begin(), fresh.end());
    labels.swap(merged);
  }

  // Turns label-keyed cells into position-keyed ones. Every label in a cell must already be in
  // labels, because the -1 of index() would otherwise become a huge subscript.
  void summarise() {
    if (!dirty) return;
    const std::size_t k = labels.size();
    rows.assign(k, 0);
    columns.assign(k, 0);
    diagonal.assign(k, 0);
    unlabelled_total = 0;
    ordered.clear();
    ordered.reserve(cells.size());
    for (const auto &c : cells) {
      const std::size_t i = static_cast<std::size_t>(index(c.first.reference));
      const std::size_t j =
          c.first.unlabelled ? k : static_cast<std::size_t>(index(c.first.predicted));
      ordered.push_back({i, j, c.second});
      rows[i] += c.second;
      if (j < k)
        columns[j] += c.second;
      else
        unlabelled_total += c.second;
      // An unlabelled cell has j == k while i < k, so it can never count as correct.
      if (i == j) diagonal[i] += c.second;
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const Cell &a, const Cell &b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });
    // Empty rows need a start too. With three classes and cells in rows 0, 0 and 2, the backward
    // pass leaves 0, 3, 2, 3, and taking the minimum with the next entry gives 0, 2, 2, 3, so row
    // 1 spans 2 to 2 and is empty.
    row_start.assign(k + 1, ordered.size());
    for (std::size_t c = ordered.size(); c-- > 0;) row_start[ordered[c].i] = c;
    for (std::size_t i = k; i-- > 0;) row_start[i] = std::min(row_start[i], row_start[i + 1]);
    dirty = false;
  }
};

extern "C" {

gmmsig_confusion *gmmsig_confusion_new(void) { return new (std::nothrow) gmmsig_confusion; }

void gmmsig_confusion_free(gmmsig_confusion *M) { delete M; }

int gmmsig_confusion_set_classes(gmmsig_confusion *M, const long *labels, int n) {
  if (M == nullptr || n < 0 || (labels == nullptr && n > 0) || M->total > 0) return GMMSIG_REJECTED;
  try {
    std::vector<long> fresh(labels, labels + n);
    std::sort(fresh.begin(), fresh.end());
    // unique only drops adjacent repeats, hence the sort before it: 3, 1, 3 becomes 1, 3.
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    M->labels.clear();
    M->known.clear();
    M->cells.clear();
    M->add_labels(fresh);
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  // Set even for n == 0, after which any sample is refused since no label is known.
  M->fixed = true;
  M->dirty = true;
  return GMMSIG_OK;
}

int gmmsig_confusion_set_max_classes(gmmsig_confusion *M, int max_classes) {
  if (M == nullptr || max_classes < 0 ||
      (max_classes > 0 && M->labels.size() > static_cast<std::size_t>(max_classes)))
    return GMMSIG_REJECTED;
  M->max_classes = max_classes;
  return GMMSIG_OK;
}

int gmmsig_confusion_add(gmmsig_confusion *M, const long *reference, const long *predicted,
                         const unsigned char *unlabelled, size_t n, size_t *bad) {
  if (M == nullptr || (n > 0 && (reference == nullptr || predicted == nullptr)))
    return GMMSIG_REJECTED;
  try {
    // First the labels this call brings, so that a refusal or a failed allocation counts nothing.
    std::unordered_set<long> fresh_set;
    std::vector<long> fresh;
    for (size_t s = 0; s < n; ++s) {
      const bool none = unlabelled != nullptr && unlabelled[s] != 0;
      // An unlabelled sample has only its reference label checked, so its predicted value can
      // neither add a class nor cause a refusal.
      for (int side = 0; side < (none ? 1 : 2); ++side) {
        const long label = side == 0 ? reference[s] : predicted[s];
        if (M->known.count(label) != 0 || fresh_set.count(label) != 0) continue;
        // Labels found earlier in this call count towards the cap: with a cap of 3, two classes
        // held and one fresh, 2 + 1 >= 3 refuses the next new label.
        if (M->fixed || (M->max_classes > 0 && M->labels.size() + fresh.size() >=
                                                   static_cast<std::size_t>(M->max_classes))) {
          if (bad != nullptr) *bad = s;
          return GMMSIG_REJECTED;
        }
        fresh_set.insert(label);
        fresh.push_back(label);
      }
    }
    // add_labels merges and needs ascending input, while fresh is in order of first appearance.
    std::sort(fresh.begin(), fresh.end());
    // Counted into a copy of the touched cells first: a failed allocation then changes nothing.
    std::unordered_map<CellKey, long long, CellHash> counts;
    CellKey last{0, 0, false};
    long long *last_count = nullptr;
    for (size_t s = 0; s < n; ++s) {
      const bool none = unlabelled != nullptr && unlabelled[s] != 0;
      const CellKey key{reference[s], none ? 0 : predicted[s], none};
      // Runs of equal pairs, common in samples, skip the hash lookup. The null test matters for
      // the first sample, whose key may equal the initial value of last.
      if (last_count == nullptr || !(key == last)) {
        last = key;
        last_count = &counts[key];  // references into an unordered_map survive rehashing
      }
      ++*last_count;
    }
    // Sized for the case where every touched cell is new, so the loop below does not rehash.
    M->cells.reserve(M->cells.size() + counts.size());
    M->add_labels(fresh);
    for (const auto &c : counts) M->cells[c.first] += c.second;
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  M->total += static_cast<long long>(n);
  M->dirty = true;
  return GMMSIG_OK;
}

int gmmsig_confusion_nclasses(const gmmsig_confusion *M) {
  return M != nullptr ? static_cast<int>(M->labels.size()) : 0;
}

long gmmsig_confusion_label(const gmmsig_confusion *M, int i) {
  // 0 can also be a genuine label, so callers tell the two apart by checking i against the class
  // count.
  if (M == nullptr || i < 0 || i >= static_cast<int>(M->labels.size())) return 0;
  return M->labels[static_cast<std::size_t>(i)];
}

// Looks the cell up directly by its labels, so it needs no summary and allocates nothing.
long long gmmsig_confusion_count(const gmmsig_confusion *M, int i, int j) {
  const int k = gmmsig_confusion_nclasses(M);
  if (M == nullptr || i < 0 || i >= k || j < 0 || j > k) return 0;
  const long r = M->labels[static_cast<std::size_t>(i)];
  const CellKey key{r, j == k ? 0 : M->labels[static_cast<std::size_t>(j)], j == k};
  const auto it = M->cells.find(key);
  return it != M->cells.end() ? it->second : 0;
}

int gmmsig_confusion_row(const gmmsig_confusion *M, int i, long long *counts) {
  if (M == nullptr || counts == nullptr || i < 0 || i >= static_cast<int>(M->labels.size()))
    return GMMSIG_REJECTED;
  gmmsig_confusion &m = const_cast<gmmsig_confusion &>(*M);  // the summary is a cache
  try {
    m.summarise();
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  const std::size_t r = static_cast<std::size_t>(i);
  // Only cells holding a count are stored, so the others must be zeroed here.
  std::fill(counts, counts + m.labels.size() + 1, 0LL);
  for (std::size_t c = m.row_start[r]; c < m.row_start[r + 1]; ++c)
    counts[m.ordered[c].j] = m.ordered[c].count;
  return GMMSIG_OK;
}

int gmmsig_confusion_measures(const gmmsig_confusion *M, gmmsig_accuracy *out) {
  if (M == nullptr || out == nullptr || M->total == 0) return GMMSIG_REJECTED;
  gmmsig_confusion &m = const_cast<gmmsig_confusion &>(*M);  // the summary is a cache
  try {
    m.summarise();
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  const std::size_t k = m.labels.size();
  const double N = static_cast<double>(m.total);
  long long correct = 0;
  double chance = 0.0, t3 = 0.0, t4 = 0.0;
  // Advances across all rows without resetting, which works because ordered is sorted by row
  // first.
  std::size_t next = 0;  // the first cell of row i in m.ordered
  for (std::size_t i = 0; i < k; ++i) {
    const long long nii = m.diagonal[i];
    const double row = static_cast<double>(m.rows[i]), column = static_cast<double>(m.columns[i]);
    correct += nii;
    chance += row * column;
    t3 += static_cast<double>(nii) * (row + column);
    // Row i's cells in column order; an empty cell would add exactly 0.
    for (; next < m.ordered.size() && m.ordered[next].i == i; ++next) {
      const std::size_t j = m.ordered[next].j;
      // n_j+ of the unlabelled column is 0: it has no row.
      const double rj = j < k ? static_cast<double>(m.rows[j]) : 0.0;
      // Pairs the row total of class j with the column total of class i, not the cell's own row
      // and column.
      const double s = rj + column;
      t4 += static_cast<double>(m.ordered[next].count) * s * s;
    }
  }
  const double t1 = static_cast<double>(correct) / N;
  // For rows 40, 10 and 20, 30: N is 100, t1 is 0.7, chance sums to 50*60 + 50*40 = 5000, so t2 is
  // 0.5 and kappa is 0.2 / 0.5 = 0.4.
  const double t2 = chance / (N * N);
  t3 /= N * N;
  t4 /= N * N * N;
  out->total = m.total;
  out->correct = correct;
  out->unlabelled = m.unlabelled_total;
  out->overall = t1;
  out->chance = t2;
  // Reached when all samples share one class in both reference and prediction. The divisor q would
  // be 0, so the fields above are filled and kappa is left undefined.
  if (t2 >= 1.0) {
    out->kappa = kNaN;
    out->kappa_se = kNaN;
    return GMMSIG_OK;
  }
  const double q = 1.0 - t2;
  out->kappa = (t1 - t2) / q;
  const double var =
      (t1 * (1.0 - t1) / (q * q) + 2.0 * (1.0 - t1) * (2.0 * t1 * t2 - t3) / (q * q * q) +
       (1.0 - t1) * (1.0 - t1) * (t4 - 4.0 * t2 * t2) / (q * q * q * q)) /
      N;
  // Rounding can leave a perfect agreement's variance a hair below 0.
  out->kappa_se = std::sqrt(std::max(var, 0.0));
  return GMMSIG_OK;
}

int gmmsig_confusion_class_measures(const gmmsig_confusion *M, int i, gmmsig_class_accuracy *out) {
  if (M == nullptr || out == nullptr || i < 0 || i >= static_cast<int>(M->labels.size()))
    return GMMSIG_REJECTED;
  gmmsig_confusion &m = const_cast<gmmsig_confusion &>(*M);
  try {
    m.summarise();
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  const std::size_t r = static_cast<std::size_t>(i);
  out->label = m.labels[r];
  out->reference = m.rows[r];
  out->predicted = m.columns[r];
  out->correct = m.diagonal[r];
  const double c = static_cast<double>(out->correct);
  out->producers = out->reference > 0 ? c / static_cast<double>(out->reference) : kNaN;
  out->users = out->predicted > 0 ? c / static_cast<double>(out->predicted) : kNaN;
  const long long both = out->reference + out->predicted;
  // Defined when either total is positive, so a class with reference samples but no predictions
  // gets 0 here while users is not a number. With 40 correct, 50 reference and 60 predicted it is
  // 80 / 110, about 0.727.
  out->f1 = both > 0 ? 2.0 * c / static_cast<double>(both) : kNaN;
  return GMMSIG_OK;
}

}  // extern "C"
