// Whole-table reading: every row of a SampleReader stored, class indices turned into class
// numbers once the reader has seen the whole class column.
#include "io/textio/sample_text.h"

#include <new>

namespace gmmsig {
namespace {

// Leaves every option but the two columns at its default: bands stays empty, so the columns other
// than the class and the weight become the bands, and max_classes 0 sets no limit.
TextReadOptions from_columns(const SampleColumns &columns) {
  TextReadOptions options;
  options.class_column = columns.class_column;
  options.weight_column = columns.weight_column;
  return options;
}

// A refused open and a failure in mid-text leave by the same path: the reader's error is copied
// out and the rows stored so far are dropped, so the caller gets a whole table or an empty one.
bool read_all(SampleReader &reader, bool opened, SampleTable *table, TextError *error) {
  if (opened) {
    const TextLayout &layout = reader.layout();
    table->nbands = layout.nbands();
    table->band_names = layout.band_names;
    const std::size_t nbands = static_cast<std::size_t>(layout.nbands());
    std::vector<int> class_indices;
    TextRow row;
    while (reader.next(&row)) {
      // The row's pointer lasts until the next call of the reader, so the values are copied out
      // here.
      table->values.insert(table->values.end(), row.values, row.values + nbands);
      // Numbers are not final yet, so indices are kept: values 7 and 3 are classes 7 and 3, but a
      // later "x" makes it a name column and they become 1 and 2.
      if (layout.class_column >= 0) class_indices.push_back(row.class_index);
      if (layout.weight_column >= 0) table->weights.push_back(row.weight);
      table->lines.push_back(row.line);
    }
    // next() returns false at the end and on a failure alike; the class numbers may be taken only
    // in the first case.
    if (reader.ok()) {
      table->class_table = reader.classes();
      table->named_classes = reader.named_classes();
      table->classes.reserve(class_indices.size());
      for (int index : class_indices)
        table->classes.push_back(table->class_table[static_cast<std::size_t>(index)].number);
      return true;
    }
  }
  *error = reader.error();
  *table = SampleTable();
  return false;
}

template <typename Open>
bool guarded(Open open, SampleTable *table, TextError *error) noexcept {
  try {
    *table = SampleTable();
    *error = TextError();
    SampleReader reader;
    const bool opened = open(reader);
    return read_all(reader, opened, table, error);
  } catch (const std::bad_alloc &) {
    *table = SampleTable();
    // Clearing needs no memory, while storing the message may; if that fails too, the error is
    // left with an empty message.
    error->line = error->field = 0;
    error->message.clear();
    try {
      error->message = "out of memory";
    } catch (...) {
    }
  } catch (...) {
    *table = SampleTable();
    *error = TextError();
  }
  return false;
}

}  // namespace

bool parse_sample_table(const char *data, std::size_t size, const TextReadOptions &options,
                        SampleTable *table, TextError *error) noexcept {
  return guarded([&](SampleReader &r) { return r.open_buffer(data, size, options); }, table, error);
}

bool parse_sample_text(const char *data, std::size_t size, const SampleColumns &columns,
                       SampleTable *table, TextError *error) noexcept {
  // from_columns copies strings and may throw before guarded is entered; an exception leaving a
  // noexcept function would end the program.
  try {
    return parse_sample_table(data, size, from_columns(columns), table, error);
  } catch (...) {
    *table = SampleTable();
    return false;
  }
}

bool read_sample_table(const std::string &path, const TextReadOptions &options, SampleTable *table,
                       TextError *error) noexcept {
  return guarded([&](SampleReader &r) { return r.open(path, options); }, table, error);
}

bool read_sample_file(const std::string &path, const SampleColumns &columns, SampleTable *table,
                      TextError *error) noexcept {
  try {
    return read_sample_table(path, from_columns(columns), table, error);
  } catch (...) {
    *table = SampleTable();
    return false;
  }
}

}  // namespace gmmsig
