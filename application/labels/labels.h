// Labelling rules of classification: the label a class gets in an output (its class number, its
// position in the set, or its name) and the colour a label gets in a label raster's colour table.
// Nothing here prints, exits or throws; the set is only read.
#ifndef GMMSIG_CLASSIFY_LABELS_H
#define GMMSIG_CLASSIFY_LABELS_H

#include <string>

#include "sigset/sigset.h"

namespace gmmsig {

enum class LabelKind {
  number,    // the class's classnum
  position,  // the class's position in the set, from 1
  name,      // the class's title (its class number as text when it has no title)
};

// The position (from 0) of the largest of nclasses values that is a number (ties go to the first),
// or -1 when none is.
int largest_number(const double *values, int nclasses);

// Whether a value can label a raster's pixels: not 0, the label of pixels without data, and
// within a signed 32-bit integer.
bool is_raster_label(long value);

// Whether class numbers can serve as labels: pairwise distinct and, for a raster (for_raster),
// each is_raster_label.
bool class_numbers_are_labels(const SigSet &S, bool for_raster);

// The default label kind: number when class_numbers_are_labels(S, for_raster), else position
// (the output of splitting a mixture into classes repeats its class numbers).
LabelKind default_label_kind(const SigSet &S, bool for_raster);

// The numeric label of the class at position (from 0): its classnum for number, position + 1 for
// position and name (a raster holds numbers; names go into its category table).
long class_label(const SigSet &S, int position, LabelKind kind);

// The label as text: the number for number and position, the title for name (the class number
// when the title is empty).
std::string class_label_text(const SigSet &S, int position, LabelKind kind);

// The smallest and largest numeric label of the set's classes under kind (both 0 for a set
// without classes).
void label_range(const SigSet &S, LabelKind kind, long *lowest, long *highest);

// The colour of the label at position (from 0) among the labels of an output, written to rgb as
// red, green, blue from 0 to 255: hues a golden angle (137.50776405 degrees) apart, so that any
// number of labels stay distinct, with value cycling 0.95, 0.75, 0.55 from one position to the
// next and saturation 0.7 for three positions, then 0.45 for three, so that labels close in hue
// still differ in strength and brightness; each channel is 255 times its HSV-to-RGB value,
// rounded half away from zero. The colour depends on the position only. A negative position
// gives black.
void label_colour(int position, unsigned char rgb[3]);

}  // namespace gmmsig

#endif  // GMMSIG_CLASSIFY_LABELS_H
