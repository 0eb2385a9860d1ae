// Streaming delimited-text samples: the table reader (io/textio/table_reader.h) gives the lines
// and their fields; here the columns are fixed from the first line with fields and one line at a
// time becomes a row. Only the current line is held.
#include "io/textio/sample_reader.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "io/textio/band_list.h"
#include "io/textio/messages.h"

namespace gmmsig {

// Turns delimited text into numeric rows, each with a weight and a class index. One of the open
// calls must come first: start() resolves the column selectors against the table reader and fixes
// which columns are bands. Each next() then advances the table by a line and make_row() parses its
// fields, while class_of() numbers the classes as they appear. The public methods that open or
// read run through guarded(), which turns exceptions into the same recorded failure that fail()
// leaves. Once a failure is recorded, no further row is given.
struct SampleReader::Impl {
  TextReadOptions options;
  TableReader table;
  TextLayout layout;
  TextError error;
  // Set at the very end of start(), so next() gives nothing until the layout is complete.
  bool opened = false;
  bool failed = false;
  bool finished = false;
  long line_number = 0;
  std::uint64_t rows = 0;
  // The bands of the current row. TextRow::values points into this buffer, so the next row
  // overwrites what the caller was given.
  std::vector<double> values;

  // Classes by first appearance; numbers and names are looked up separately.
  std::vector<TextClass> classes;
  std::vector<long> class_keys;  // the number of each class; unused for names
  std::unordered_map<long, int> number_index;
  std::unordered_map<std::string, int> name_index;
  // The name looked up last and its index, which spare the map lookup while consecutive lines have
  // the same class.
  std::string last_name;
  int last_name_index = -1;
  // Becomes true at the first class that is not a number and stays so; classes() then reports the
  // whole set as names.
  bool named = false;

  // Returns false so that a caller can record the error and leave in one statement. Line or field
  // 0 stands for an error tied to no particular place.
  bool fail(long line, long field, std::string message) {
    failed = true;
    error = {line, field, std::move(message)};
    return false;
  }

  // Reads to the first line with fields and fixes the layout from it.
  bool start(bool opened_table) {
    // Two cases meet here: the table failed to open, whose own error is passed on, or it opened
    // but found no line with fields.
    if (!opened_table || table.ncolumns() == 0) {
      if (!opened_table) return from_table();
      return fail(0, 0, "no samples: the text has no data line");
    }
    line_number = table.line_number();
    layout.ncolumns = table.ncolumns();
    layout.header_line = table.header_line();
    layout.column_names = table.column_names();
    const long first_line = line_number;
    std::string why;
    if (!resolve(options.class_column, "class", &layout.class_column) ||
        !resolve(options.weight_column, "weight", &layout.weight_column))
      return false;
    if (layout.class_column >= 0 && layout.class_column == layout.weight_column)
      return fail(first_line, 0, "the class and the weight column are the same column");
    // The role of each column: 0 while free, then 'c' for class, 'w' for weight, 'o' for not read.
    // The later steps use it to refuse a column with two roles.
    std::vector<char> not_band(static_cast<std::size_t>(layout.ncolumns), 0);
    if (layout.class_column >= 0) not_band[layout.class_column] = 'c';
    if (layout.weight_column >= 0) not_band[layout.weight_column] = 'w';
    for (const std::string &selector : options.other_columns) {
      int column = -1;
      if (!resolve(selector, "other", &column)) return false;
      if (not_band[column] == 'c' || not_band[column] == 'w')
        return fail(first_line, 0,
                    std::string("column ") + std::to_string(column + 1) + " is the " +
                        (not_band[column] == 'c' ? "class" : "weight") +
                        " column; it cannot also be a column not read");
      not_band[column] = 'o';
      layout.other_columns.push_back(column);
    }
    // Without a band list, the columns still free become the bands in file order: of 5 columns
    // with the class in column 0 and the weight in column 4, bands are 1, 2 and 3.
    if (options.bands.empty()) {
      for (int k = 0; k < layout.ncolumns; ++k)
        if (!not_band[k]) layout.band_columns.push_back(k);
    } else {
      std::vector<int> columns;
      if (!parse_column_ranges(options.bands, layout.column_names, layout.ncolumns, &columns, &why))
        return fail(first_line, 0, "bands: " + why);
      // The parsed numbers count from 1 and the layout from 0, hence the c - 1. The order written
      // is kept, so "3,1" makes column 2 the first band and column 0 the second.
      for (int c : columns) {
        const char role = not_band[c - 1];
        if (role)
          return fail(first_line, 0,
                      "bands: column " + std::to_string(c) + " is " +
                          (role == 'c'   ? "the class column"
                           : role == 'w' ? "the weight column"
                                         : "a column not read") +
                          "; it cannot also be a band");
        layout.band_columns.push_back(c - 1);
      }
    }
    if (layout.band_columns.empty())
      return fail(first_line, 0,
                  layout.other_columns.empty()
                      ? "no band columns: every column is the class or the weight"
                      : "no band columns: every column is the class, the weight or not read");
    if (layout.header_line != 0)
      for (int c : layout.band_columns) layout.band_names.push_back(layout.column_names[c]);
    values.resize(layout.band_columns.size());
    opened = true;
    return true;
  }

  // The table reader's failure as this reader's.
  bool from_table() { return fail(table.error().line, table.error().field, table.error().message); }

  // A selector to a column from 0 (-1 for none); false with the error when it names nothing.
  bool resolve(const std::string &selector, const char *what, int *column) {
    return table.resolve_column(selector, what, column) || from_table();
  }

  // Gives the index of the field's class, adding the class when it is new, or -1 with the error
  // recorded. Numbers are matched by value and names by their exact text, in separate maps that
  // share one sequence of indices.
  int class_of(std::string_view text, long field) {
    long key = 0;
    if (parse_class_number(text, &key)) {
      auto it = number_index.find(key);
      if (it != number_index.end()) return it->second;
      const int index = add_class(text, key, field);
      if (index >= 0) number_index.emplace(key, index);
      return index;
    }
    if (text.empty()) {
      fail(line_number, field, "empty class name");
      return -1;
    }
    if (last_name_index >= 0 && text == last_name) return last_name_index;
    // The map needs a std::string key, and reusing this one avoids building a new string for each
    // lookup.
    last_name.assign(text.data(), text.size());
    auto it = name_index.find(last_name);
    if (it == name_index.end()) {
      const int index = add_class(text, 0, field);
      // last_name already holds the refused text while last_name_index is still the old one. The
      // recorded failure keeps next() from coming back here, so the mismatched pair is not used.
      if (index < 0) return -1;
      named = true;
      it = name_index.emplace(last_name, index).first;
    }
    last_name_index = it->second;
    return it->second;
  }

  // A new class, or -1 with the error when there would be more than max_classes.
  int add_class(std::string_view text, long key, long field) {
    // A limit of 0 means no limit. With a limit of 2, the third distinct class is refused as
    // "would be class 3".
    if (options.max_classes > 0 && classes.size() >= options.max_classes) {
      fail(line_number, field,
           quoted_text(text) + " would be class " + std::to_string(classes.size() + 1) +
               "; at most " + std::to_string(options.max_classes) +
               " distinct classes are allowed (is it the right class column?)");
      return -1;
    }
    TextClass c;
    c.number = key;
    // The text is kept even for a number, because a later name can turn the whole set into names.
    c.name.assign(text.data(), text.size());
    c.first_line = line_number;
    classes.push_back(std::move(c));
    // Grows in step with classes, so one index serves both.
    class_keys.push_back(key);
    return static_cast<int>(classes.size()) - 1;
  }

  // The fields of the current line into *row; false with the error.
  bool make_row(TextRow *row) {
    line_number = table.line_number();
    const long line = line_number;
    // Must come before the fields are indexed: the column positions were fixed from the first
    // line, and a shorter line would not have them all.
    if (!table.check_field_count()) return from_table();
    const std::vector<std::string_view> &fields = table.fields();
    // Bands and weight are parsed before the class, so a line with a bad number adds no class.
    for (std::size_t b = 0; b < layout.band_columns.size(); ++b) {
      const int k = layout.band_columns[b];
      if (!number_at(fields, k, "", &values[b])) return false;
    }
    // Without a weight column each row weighs 1. A weight of 0 is accepted; only negative ones are
    // refused.
    double weight = 1.0;
    if (layout.weight_column >= 0) {
      if (!number_at(fields, layout.weight_column, "weight ", &weight)) return false;
      if (weight < 0.0)
        return fail(line, layout.weight_column + 1,
                    "weight " + quoted_text(fields[layout.weight_column]) + " is negative");
    }
    int class_index = -1;
    if (layout.class_column >= 0) {
      class_index = class_of(fields[layout.class_column], layout.class_column + 1);
      if (class_index < 0) return false;
      TextClass &c = classes[static_cast<std::size_t>(class_index)];
      ++c.rows;
    }
    row->values = values.data();
    row->weight = weight;
    row->class_index = class_index;
    row->line = line;
    // Rows count from 0, and the same step leaves rows as the number of rows given so far.
    row->row = rows++;
    return true;
  }

  bool number_at(const std::vector<std::string_view> &fields, int column, const char *what,
                 double *value) {
    const std::string_view text = fields[column];
    const NumberStatus status = parse_table_number(text, value);
    if (status == NumberStatus::ok) return true;
    // Looked at only after parsing failed, to tell a missing value from text that is no number.
    if (text.empty()) return fail(line_number, column + 1, "empty field");
    return fail(
        line_number, column + 1,
        std::string(what) + quoted_text(text) +
            (status == NumberStatus::out_of_range ? " is out of range" : " is not a number"));
  }

  bool next(TextRow *row) {
    if (!opened || failed || finished) return false;
    if (table.next()) return make_row(row);
    // The table's next() returns false both at the end and on failure; ok() tells them apart.
    if (!table.ok()) return from_table();
    finished = true;
    // Reached when the first line with fields was a header and nothing followed it, which start()
    // could not yet know.
    if (rows == 0) return fail(0, 0, "no samples: the text has no data line");
    return false;
  }
};

SampleReader::SampleReader() {
  try {
    impl_.reset(new Impl);
  } catch (...) {
    // Left without state: every call then fails with "out of memory".
  }
}
SampleReader::~SampleReader() = default;

namespace {

const TextLayout kNoLayout;

TextError out_of_memory_error() { return {0, 0, "out of memory"}; }

// Runs step on the reader's state, turning an exception into the reader's failure.
template <typename Result, typename Step>
Result guarded(SampleReader::Impl *impl, Result on_failure, Step step) {
  // A reader whose constructor ran out of memory has no state to record a failure in; ok() and
  // error() report that case themselves.
  if (impl == nullptr) return on_failure;
  try {
    return step(*impl);
  } catch (const std::bad_alloc &) {
    // An exception may have left the state half changed, so the failure is recorded to stop later
    // reads from using it.
    impl->failed = true;
    impl->error = out_of_memory_error();
  } catch (...) {
    impl->failed = true;
    impl->error = {0, 0, "unexpected failure while reading"};
  }
  return on_failure;
}

void clear(SampleBlock *block) {
  block->values.clear();
  block->weights.clear();
  block->class_indices.clear();
  block->lines.clear();
}

}  // namespace

bool SampleReader::open(const std::string &path, const TextReadOptions &options) {
  return guarded(impl_.get(), false, [&](Impl &r) {
    // A reader serves one text. A second open also marks the reader as failed, which ends reading
    // of the text opened first.
    if (r.opened || r.failed) return r.fail(0, 0, "the reader is already in use");
    r.options = options;
    return r.start(r.table.open(path, options));
  });
}

bool SampleReader::open_stream(std::FILE *stream, const TextReadOptions &options) {
  return guarded(impl_.get(), false, [&](Impl &r) {
    if (r.opened || r.failed) return r.fail(0, 0, "the reader is already in use");
    r.options = options;
    return r.start(r.table.open_stream(stream, options));
  });
}

bool SampleReader::open_buffer(const char *data, std::size_t size, const TextReadOptions &options) {
  return guarded(impl_.get(), false, [&](Impl &r) {
    if (r.opened || r.failed) return r.fail(0, 0, "the reader is already in use");
    r.options = options;
    return r.start(r.table.open_buffer(data, size, options));
  });
}

bool SampleReader::next(TextRow *row) {
  return guarded(impl_.get(), false, [&](Impl &r) { return r.next(row); });
}

std::size_t SampleReader::next_block(std::size_t max_rows, SampleBlock *block) {
  clear(block);
  const std::size_t n = guarded(impl_.get(), std::size_t{0}, [&](Impl &r) {
    TextRow row;
    const std::size_t nbands = r.layout.band_columns.size();
    // The size is tested before a row is read; the other way round, a full block would swallow a
    // row and lose it.
    while (block->rows() < max_rows && r.next(&row)) {
      // Copied because the next row reuses the buffer. Rows lie one after another: with 3 bands,
      // band b of row r is at r * 3 + b.
      block->values.insert(block->values.end(), row.values, row.values + nbands);
      block->weights.push_back(row.weight);
      block->class_indices.push_back(row.class_index);
      block->lines.push_back(row.line);
    }
    return block->rows();
  });
  // A failure discards the good rows gathered earlier in the same block. The caller gets 0 as it
  // does at the end of the text and must ask ok() which it was.
  if (!ok()) {
    clear(block);
    return 0;
  }
  return n;
}

bool SampleReader::ok() const { return impl_ && !impl_->failed; }

const TextError &SampleReader::error() const {
  static const TextError no_memory = out_of_memory_error();
  return impl_ ? impl_->error : no_memory;
}

const TextLayout &SampleReader::layout() const { return impl_ ? impl_->layout : kNoLayout; }

// Works on a copy, so it may be called between rows and reflects the classes met so far.
std::vector<TextClass> SampleReader::classes() const {
  if (!impl_) return {};
  std::vector<TextClass> out = impl_->classes;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // One name makes the set named: "3", "a", "3" gives two classes numbered 1 and 2 with the
    // names "3" and "a". With numbers alone, the class keeps its own number and the name is
    // emptied.
    if (impl_->named) {
      out[i].number = static_cast<long>(i) + 1;
    } else {
      out[i].number = impl_->class_keys[i];
      out[i].name.clear();
    }
  }
  return out;
}

std::uint64_t SampleReader::bytes_read() const { return impl_ ? impl_->table.bytes_read() : 0; }

// Can change from false to true while rows are still being read, so the answer is settled only at
// the end of the text.
bool SampleReader::named_classes() const { return impl_ && impl_->named; }

}  // namespace gmmsig
