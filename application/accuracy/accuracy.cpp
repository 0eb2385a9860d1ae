// Confusion matrix and accuracy measures. Counts are exact integers; the measures are formed from
// them in double precision in the order the header writes them.
#include "application/accuracy/accuracy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <set>
#include <vector>

struct gmmsig_confusion {
  std::vector<long> labels;       // ascending
  std::vector<long long> counts;  // labels.size() rows of labels.size() + 1 columns
  bool fixed = false;
  long long total = 0;

  std::size_t columns() const { return labels.size() + 1; }
  int index(long label) const {
    const auto it = std::lower_bound(labels.begin(), labels.end(), label);
    return it != labels.end() && *it == label ? static_cast<int>(it - labels.begin()) : -1;
  }
  // Re-lays the counts for the union of the present labels and extra (may throw bad_alloc before
  // anything changes).
  void widen(std::vector<long> extra) {
    std::sort(extra.begin(), extra.end());
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
    std::vector<long> merged;
    std::set_union(labels.begin(), labels.end(), extra.begin(), extra.end(),
                   std::back_inserter(merged));
    if (merged.size() == labels.size()) return;
    const std::size_t k = merged.size();
    std::vector<long long> grown(k * (k + 1), 0);
    std::vector<std::size_t> where(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
      where[i] = static_cast<std::size_t>(
          std::lower_bound(merged.begin(), merged.end(), labels[i]) - merged.begin());
    const std::size_t old_cols = columns();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      for (std::size_t j = 0; j < labels.size(); ++j)
        grown[where[i] * (k + 1) + where[j]] = counts[i * old_cols + j];
      grown[where[i] * (k + 1) + k] = counts[i * old_cols + labels.size()];
    }
    labels.swap(merged);
    counts.swap(grown);
  }
};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

long long row_total(const gmmsig_confusion &M, std::size_t i) {
  long long t = 0;
  for (std::size_t j = 0; j < M.columns(); ++j) t += M.counts[i * M.columns() + j];
  return t;
}

long long column_total(const gmmsig_confusion &M, std::size_t j) {
  long long t = 0;
  for (std::size_t i = 0; i < M.labels.size(); ++i) t += M.counts[i * M.columns() + j];
  return t;
}

}  // namespace

extern "C" {

gmmsig_confusion *gmmsig_confusion_new(void) { return new (std::nothrow) gmmsig_confusion; }

void gmmsig_confusion_free(gmmsig_confusion *M) { delete M; }

int gmmsig_confusion_set_classes(gmmsig_confusion *M, const long *labels, int n) {
  if (M == nullptr || n < 0 || (labels == nullptr && n > 0) || M->total > 0) return GMMSIG_REJECTED;
  try {
    M->labels.clear();
    M->counts.clear();
    M->widen(std::vector<long>(labels, labels + n));
    if (M->counts.empty()) M->counts.assign(1, 0);  // no class: the unlabelled column alone
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  M->fixed = true;
  return GMMSIG_OK;
}

int gmmsig_confusion_add(gmmsig_confusion *M, const long *reference, const long *predicted,
                         const unsigned char *unlabelled, size_t n, size_t *bad) {
  if (M == nullptr || (n > 0 && (reference == nullptr || predicted == nullptr)))
    return GMMSIG_REJECTED;
  try {
    // First the labels this call brings, so that a refusal or a failed allocation counts nothing.
    std::set<long> fresh;
    for (size_t s = 0; s < n; ++s) {
      const bool none = unlabelled != nullptr && unlabelled[s] != 0;
      for (int side = 0; side < (none ? 1 : 2); ++side) {
        const long label = side == 0 ? reference[s] : predicted[s];
        if (M->index(label) >= 0) continue;
        if (M->fixed) {
          if (bad != nullptr) *bad = s;
          return GMMSIG_REJECTED;
        }
        fresh.insert(label);
      }
    }
    M->widen(std::vector<long>(fresh.begin(), fresh.end()));
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  const std::size_t cols = M->columns();
  for (size_t s = 0; s < n; ++s) {
    const std::size_t i = static_cast<std::size_t>(M->index(reference[s]));
    const bool none = unlabelled != nullptr && unlabelled[s] != 0;
    const std::size_t j =
        none ? M->labels.size() : static_cast<std::size_t>(M->index(predicted[s]));
    ++M->counts[i * cols + j];
  }
  M->total += static_cast<long long>(n);
  return GMMSIG_OK;
}

int gmmsig_confusion_nclasses(const gmmsig_confusion *M) {
  return M != nullptr ? static_cast<int>(M->labels.size()) : 0;
}

long gmmsig_confusion_label(const gmmsig_confusion *M, int i) {
  if (M == nullptr || i < 0 || i >= static_cast<int>(M->labels.size())) return 0;
  return M->labels[static_cast<std::size_t>(i)];
}

long long gmmsig_confusion_count(const gmmsig_confusion *M, int i, int j) {
  const int k = gmmsig_confusion_nclasses(M);
  if (M == nullptr || i < 0 || i >= k || j < 0 || j > k) return 0;
  return M->counts[static_cast<std::size_t>(i) * M->columns() + static_cast<std::size_t>(j)];
}

int gmmsig_confusion_measures(const gmmsig_confusion *M, gmmsig_accuracy *out) {
  if (M == nullptr || out == nullptr || M->total == 0) return GMMSIG_REJECTED;
  const std::size_t k = M->labels.size(), cols = M->columns();
  const double N = static_cast<double>(M->total);
  std::vector<double> rows(k), columns_(cols);
  for (std::size_t i = 0; i < k; ++i) rows[i] = static_cast<double>(row_total(*M, i));
  for (std::size_t j = 0; j < cols; ++j) columns_[j] = static_cast<double>(column_total(*M, j));
  long long correct = 0;
  double chance = 0.0, t3 = 0.0, t4 = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const long long nii = M->counts[i * cols + i];
    correct += nii;
    chance += rows[i] * columns_[i];
    t3 += static_cast<double>(nii) * (rows[i] + columns_[i]);
    for (std::size_t j = 0; j < cols; ++j) {
      // n_j+ of the unlabelled column is 0: it has no row.
      const double rj = j < k ? rows[j] : 0.0;
      const double s = rj + columns_[i];
      t4 += static_cast<double>(M->counts[i * cols + j]) * s * s;
    }
  }
  const double t1 = static_cast<double>(correct) / N;
  const double t2 = chance / (N * N);
  t3 /= N * N;
  t4 /= N * N * N;
  out->total = M->total;
  out->correct = correct;
  out->unlabelled = static_cast<long long>(columns_[k]);
  out->overall = t1;
  out->chance = t2;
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
  const std::size_t r = static_cast<std::size_t>(i);
  out->label = M->labels[r];
  out->reference = row_total(*M, r);
  out->predicted = column_total(*M, r);
  out->correct = M->counts[r * M->columns() + r];
  const double c = static_cast<double>(out->correct);
  out->producers = out->reference > 0 ? c / static_cast<double>(out->reference) : kNaN;
  out->users = out->predicted > 0 ? c / static_cast<double>(out->predicted) : kNaN;
  const long long both = out->reference + out->predicted;
  out->f1 = both > 0 ? 2.0 * c / static_cast<double>(both) : kNaN;
  return GMMSIG_OK;
}

}  // extern "C"
