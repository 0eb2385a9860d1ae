// Training samples from delimited text: a table of samples read row by row into the fitting
// library's draw, which caps each class. gmmfit's text input; a table that another front end reads
// gives it the same samples. Nothing prints or ends the process: failures come back as text.
#ifndef GMMSIG_APPLICATION_FITTING_TEXT_SAMPLES_H
#define GMMSIG_APPLICATION_FITTING_TEXT_SAMPLES_H

#include <cstdio>
#include <string>

#include "application/fitting/fitting.h"
#include "io/textio/sample_reader.h"  // TextReadOptions

namespace gmmsig {

// Reads the table in text (from its current position to its end; path names it in messages) with
// the reader's settings of options (band, class and weight columns, header, separator; the class
// cap is fit.max_classes) into the draw of fit, keeping only the draw: *samples holds the classes
// by increasing number (all samples are class 1 without a class column), titled by their names,
// each with "path:line" of its first kept sample as its origin. false with *error
// ("path:line: field N: why"), also for a class beyond the cap.
bool read_text_samples(std::FILE *text, const std::string &path, TextReadOptions options,
                       const FittingOptions &fit, TrainingSet *samples, std::string *error);

}  // namespace gmmsig

#endif  // GMMSIG_APPLICATION_FITTING_TEXT_SAMPLES_H
