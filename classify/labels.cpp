// Labelling rules: the winning class of a sample and the label a class gets.
#include "classify/labels.h"

#include <cmath>
#include <cstdint>  // INT32_MIN, INT32_MAX
#include <limits>
#include <set>

namespace gmmsig {

// The strict comparison keeps the earliest index on ties: {2, NaN, 5, 5} gives 2. An empty or
// all-NaN array gives -1.
int largest_number(const double *values, int nclasses) {
  int best = -1;
  for (int c = 0; c < nclasses; ++c) {
    if (std::isnan(values[c])) continue;
    if (best < 0 || values[c] > values[best]) best = c;
  }
  return best;
}

int winning_class(const double *loglik, int nclasses) {
  const int best = largest_number(loglik, nclasses);
  // The best value is the maximum, so minus infinity here means no class has a nonzero likelihood.
  if (best >= 0 && loglik[best] == -std::numeric_limits<double>::infinity()) return -1;
  return best;
}

bool class_numbers_are_labels(const SigSet &S, bool for_raster) {
  std::set<long> seen;
  for (int c = 0; c < S.nclasses; ++c) {
    const long num = S.classes[c].classnum;
    if (!seen.insert(num).second) return false;
    // A long can be wider than 32 bits, so the range is checked explicitly; zero is refused as
    // well.
    if (for_raster && (num == 0 || num < INT32_MIN || num > INT32_MAX)) return false;
  }
  return true;
}

LabelKind default_label_kind(const SigSet &S, bool for_raster) {
  return class_numbers_are_labels(S, for_raster) ? LabelKind::number : LabelKind::position;
}

long class_label(const SigSet &S, int position, LabelKind kind) {
  // Any kind other than number, name included, gets the one-based position.
  return kind == LabelKind::number ? S.classes[position].classnum : position + 1L;
}

std::string class_label_text(const SigSet &S, int position, LabelKind kind) {
  if (kind == LabelKind::name) {
    const char *title = I_GetClassTitle(&S.classes[position]);
    if (title != nullptr && *title != '\0') return title;
    // An untitled class falls back to its number, not its position.
    return std::to_string(S.classes[position].classnum);
  }
  return std::to_string(class_label(S, position, kind));
}

void label_range(const SigSet &S, LabelKind kind, long *lowest, long *highest) {
  *lowest = 0;
  *highest = 0;
  for (int c = 0; c < S.nclasses; ++c) {
    const long label = class_label(S, c, kind);
    // The first class replaces the initial zeros, which would otherwise distort a range such as 3
    // to 7.
    if (c == 0 || label < *lowest) *lowest = label;
    if (c == 0 || label > *highest) *highest = label;
  }
}

long default_reject_label(const SigSet &S, LabelKind kind) {
  long lowest, highest;
  label_range(S, kind, &lowest, &highest);
  // Labels 3 and 7 give 8; -5 and -2, or no classes, give 1.
  return highest < 1 ? 1 : highest + 1;
}

}  // namespace gmmsig
