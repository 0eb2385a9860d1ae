// Training samples from delimited text.
#include "application/fitting/text_samples.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace gmmsig {

bool read_text_samples(std::FILE *text, const std::string &path, TextReadOptions options,
                       const FittingOptions &fit, TrainingSet *samples, std::string *error) {
  options.max_classes = fit.max_classes;
  SampleReader reader;
  if (!reader.open_stream(text, options)) {
    *error = format_text_error(path, reader.error());
    return false;
  }
  // Classes are keyed by class index while reading: whether the class column holds numbers or
  // names is known only at the end. Indexed by line, so messages can name a class's line.
  TrainingDraw draw(reader.layout().nbands(), fit);
  TextRow row;
  while (reader.next(&row))
    draw.add(row.class_index, row.values, row.weight, static_cast<std::uint64_t>(row.line));
  if (!reader.ok()) {
    *error = format_text_error(path, reader.error());
    return false;
  }
  *samples = draw.finish();
  const std::vector<TextClass> classes = reader.classes();
  for (TrainingClass &c : samples->classes) {
    const long index = c.number;
    c.number = index < 0 ? 1 : classes[static_cast<std::size_t>(index)].number;
    if (index >= 0) c.name = classes[static_cast<std::size_t>(index)].name;
    c.origin = path + ":" + std::to_string(c.samples.first_index());
  }
  std::sort(samples->classes.begin(), samples->classes.end(),
            [](const TrainingClass &a, const TrainingClass &b) { return a.number < b.number; });
  return true;
}

}  // namespace gmmsig
