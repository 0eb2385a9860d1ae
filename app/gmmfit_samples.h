// gmmfit's text samples: the training samples of every class, streamed from delimited text into
// the fitting library's draw, which caps each class (raster samples: application/training).
#ifndef GMMSIG_APP_GMMFIT_SAMPLES_H
#define GMMSIG_APP_GMMFIT_SAMPLES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/gmmfit.h"
#include "application/fitting/fitting.h"

namespace gmmsig {

// Reads the text stream (band, class and weight columns and the reader's settings as the options
// say) row by row into *samples, keeping only the draw: classes by increasing number, titled by
// their names, each with the line of its first kept sample as its origin. false with *error
// ("path:line: field N: why"), also for a class beyond --max-classes.
bool collect_text(const FitOptions &options, std::FILE *text, TrainingSet *samples,
                  std::string *error);

}  // namespace gmmsig

#endif  // GMMSIG_APP_GMMFIT_SAMPLES_H
