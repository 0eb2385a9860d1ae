// gmmfit's samples: the training samples of every class, gathered from text (streamed) or a raster
// (strip by strip) and capped per class by the seeded reservoir draw of application/sampling/.
#ifndef GMMSIG_APP_GMMFIT_SAMPLES_H
#define GMMSIG_APP_GMMFIT_SAMPLES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/gmmfit.h"
#include "application/sampling/reservoir.h"
#include "sigset/sigset.h"

namespace gmmsig {

// Every class's samples by class number, and what is known of where they came from.
struct FitSamples {
  int nbands = 0;
  bool integers = true;                // every kept value is an integer
  std::map<long, Reservoir> classes;   // kept samples; text: indexed by line number
  std::map<long, std::string> names;   // class names, where the training data has them
  std::map<long, double> seen_weight;  // the weights of every sample seen, added as they came
};

// Reads the text stream (band, class and weight columns and the reader's settings as the options
// say) row by row into *samples, keeping only the draw. false with *error ("path:line: field N:
// why"), also for a class beyond --max-classes.
bool collect_text(const FitOptions &options, std::FILE *text, FitSamples *samples,
                  std::string *error);

// Reads the valid pixels of the image (and their labels when there is training data) strip by
// strip into *samples. false with *error, also for a class beyond --max-classes (naming the
// pixel).
bool collect_raster(const FitOptions &options, const FitInputs &inputs, FitSamples *samples,
                    std::string *error);

// Where the evenly spaced seeding of an estimation of data's class with nsubclasses starting
// subclasses holds the same vector more than once, and the samples hold enough other vectors,
// moves samples with other vectors (with their weights) into the repeated seeds' positions,
// picked evenly among the first occurrences of the vectors no seed holds, so that every seed is
// distinct. Seeds that are already distinct, or data with fewer distinct vectors than seeds,
// leave the order untouched. Returns whether it changed the order. Deterministic.
bool spread_seeds(ClassData *data, int nbands, int nsubclasses);

}  // namespace gmmsig

#endif  // GMMSIG_APP_GMMFIT_SAMPLES_H
