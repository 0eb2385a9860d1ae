// Labelling rules: the label a class gets and its colour.
#include "application/labels/labels.h"

#include <cmath>
#include <cstdint>  // INT32_MIN, INT32_MAX
#include <limits>
#include <set>

namespace gmmsig {

// Finds the largest per-class value and turns class positions into labels, label text and colours.
// The default kind rests on class_numbers_are_labels, and both the text and the range go through
// class_label, so they agree on numbers. Positions count from 0 and are not checked against
// nclasses; no state is kept between calls.
int largest_number(const double *values, int nclasses) {
  int best = -1;
  for (int c = 0; c < nclasses; ++c) {
    if (std::isnan(values[c])) continue;
    // Testing best first avoids reading values[-1]; the strict > keeps the earlier of two equal
    // values.
    if (best < 0 || values[c] > values[best]) best = c;
  }
  return best;
}

bool is_raster_label(long value) { return value != 0 && value >= INT32_MIN && value <= INT32_MAX; }

bool class_numbers_are_labels(const SigSet &S, bool for_raster) {
  std::set<long> seen;
  for (int c = 0; c < S.nclasses; ++c) {
    const long num = S.classes[c].classnum;
    if (!seen.insert(num).second) return false;
    if (for_raster && !is_raster_label(num)) return false;
  }
  return true;
}

LabelKind default_label_kind(const SigSet &S, bool for_raster) {
  return class_numbers_are_labels(S, for_raster) ? LabelKind::number : LabelKind::position;
}

long class_label(const SigSet &S, int position, LabelKind kind) {
  return kind == LabelKind::number ? S.classes[position].classnum : position + 1L;
}

std::string class_label_text(const SigSet &S, int position, LabelKind kind) {
  // Handled before class_label, which would give a name its position instead of its classnum.
  if (kind == LabelKind::name) {
    const char *title = I_GetClassTitle(&S.classes[position]);
    if (title != nullptr && *title != '\0') return title;
    return std::to_string(S.classes[position].classnum);
  }
  return std::to_string(class_label(S, position, kind));
}

void label_range(const SigSet &S, LabelKind kind, long *lowest, long *highest) {
  *lowest = 0;
  *highest = 0;
  for (int c = 0; c < S.nclasses; ++c) {
    const long label = class_label(S, c, kind);
    // The first label replaces the initial 0, so labels 5 and 9 give 5 to 9, not 0 to 9.
    if (c == 0 || label < *lowest) *lowest = label;
    if (c == 0 || label > *highest) *highest = label;
  }
}

void label_colour(int position, unsigned char rgb[3]) {
  rgb[0] = rgb[1] = rgb[2] = 0;
  if (position < 0) return;
  const int c = position;
  // Hue in sixths of the circle, 0 up to 6: position 3 gives 412.52 - 360 = 52.52 degrees, so h is
  // about 0.875, case 0.
  const double h = std::fmod(c * 137.50776405, 360.0) / 60.0;
  const double v = (c % 3 == 0) ? 0.95 : (c % 3 == 1) ? 0.75 : 0.55;
  const double s = (c / 3) % 2 == 0 ? 0.7 : 0.45;
  const double chroma = v * s, x = chroma * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(h)) {
    case 0:
      r = chroma;
      g = x;
      break;
    case 1:
      r = x;
      g = chroma;
      break;
    case 2:
      g = chroma;
      b = x;
      break;
    case 3:
      g = x;
      b = chroma;
      break;
    case 4:
      r = x;
      b = chroma;
      break;
    default:
      r = chroma;
      b = x;
      break;
  }
  // Adding m lifts the largest channel to v: position 3 has v 0.95, s 0.45 and m 0.5225, giving
  // 242, 229, 133.
  const double m = v - chroma;
  const double out[3] = {r + m, g + m, b + m};
  for (int k = 0; k < 3; ++k) rgb[k] = static_cast<unsigned char>(std::lround(255.0 * out[k]));
}

}  // namespace gmmsig
