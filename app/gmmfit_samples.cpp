// Gathering gmmfit's training samples from text (rasters: application/training).
#include "app/gmmfit_samples.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "io/textio/sample_reader.h"

namespace gmmsig {

bool collect_text(const FitOptions &o, std::FILE *text, TrainingSet *samples, std::string *error) {
  TextReadOptions options = text_read_options(o.input);
  options.class_column = o.input.class_column;
  options.weight_column = o.input.weight_column;
  options.max_classes = o.fit.max_classes;
  SampleReader reader;
  if (!reader.open_stream(text, options)) {
    *error = format_text_error(o.input.path, reader.error());
    return false;
  }
  // Classes are keyed by class index while reading: whether the class column holds numbers or
  // names is known only at the end. Indexed by line, so messages can name a class's line.
  TrainingDraw draw(reader.layout().nbands(), o.fit);
  TextRow row;
  while (reader.next(&row))
    draw.add(row.class_index, row.values, row.weight, static_cast<std::uint64_t>(row.line));
  if (!reader.ok()) {
    *error = format_text_error(o.input.path, reader.error());
    return false;
  }
  *samples = draw.finish();
  const std::vector<TextClass> classes = reader.classes();
  for (TrainingClass &c : samples->classes) {
    const long index = c.number;
    c.number = index < 0 ? 1 : classes[static_cast<std::size_t>(index)].number;
    if (index >= 0) c.name = classes[static_cast<std::size_t>(index)].name;
    c.origin = o.input.path + ":" + std::to_string(c.samples.first_index());
  }
  std::sort(samples->classes.begin(), samples->classes.end(),
            [](const TrainingClass &a, const TrainingClass &b) { return a.number < b.number; });
  return true;
}

}  // namespace gmmsig
