// Streaming delimited-text reader: a line source over a file or a buffer, a splitter that keeps
// each field's position, and a reader that fixes the columns from the first line with fields and
// then turns one line at a time into a row. Only the current line is held.
#include "io/textio/sample_reader.h"

#include <cerrno>
#include <charconv>  // std::from_chars: locale-independent, no process-wide setlocale
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string_view>
#include <unordered_map>

#include "io/textio/band_list.h"
#include "io/textio/messages.h"

namespace gmmsig {

std::string format_text_error(const std::string &path, const TextError &error) {
  std::string out = path;
  if (error.line > 0) out += ':' + std::to_string(error.line);
  out += ": ";
  if (error.line > 0 && error.field > 0) out += "field " + std::to_string(error.field) + ": ";
  return out + error.message;
}

namespace {

using textio_detail::list_names;
using textio_detail::quoted;

// The range of a class number: every 32-bit int, as for raster labels.
constexpr double kMinClassNumber = -2147483648.0;
constexpr double kMaxClassNumber = 2147483647.0;

// Lines of a buffer or of a file read in chunks; a line is valid until the next call.
class LineSource {
 public:
  LineSource() = default;
  LineSource(const LineSource &) = delete;
  LineSource &operator=(const LineSource &) = delete;
  ~LineSource() {
    if (file_ != nullptr && owned_) std::fclose(file_);
  }

  void use_buffer(const char *data, std::size_t size) {
    data_ = data;
    end_ = size;
  }
  void use_file(std::FILE *file, bool owned) {
    file_ = file;
    owned_ = owned;
    chunk_.resize(1 << 20);
  }

  // The next line without its "\n" into *line; false at the end, or on a read failure with
  // *read_errno set (else 0).
  bool next(std::string_view *line, int *read_errno) {
    *read_errno = 0;
    if (file_ == nullptr) {
      if (begin_ >= end_) return false;
      const void *nl = std::memchr(data_ + begin_, '\n', end_ - begin_);
      const std::size_t stop =
          nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - data_) : end_;
      *line = std::string_view(data_ + begin_, stop - begin_);
      begin_ = nl ? stop + 1 : end_;
      consumed_ = begin_;
      return true;
    }
    std::size_t scanned = begin_;  // bytes before it hold no line end
    while (true) {
      const char *base = chunk_.data();
      const void *nl = std::memchr(base + scanned, '\n', end_ - scanned);
      if (nl != nullptr) {
        const std::size_t stop = static_cast<std::size_t>(static_cast<const char *>(nl) - base);
        *line = std::string_view(base + begin_, stop - begin_);
        consumed_ += stop + 1 - begin_;
        begin_ = stop + 1;
        return true;
      }
      if (at_eof_) {
        if (begin_ == end_) return false;
        *line = std::string_view(base + begin_, end_ - begin_);
        consumed_ += end_ - begin_;
        begin_ = end_;
        return true;
      }
      // Keep the unfinished line at the front, making room for a line longer than the chunk.
      const std::size_t kept = end_ - begin_;
      if (begin_ > 0) std::memmove(chunk_.data(), chunk_.data() + begin_, kept);
      begin_ = 0;
      end_ = kept;
      scanned = kept;
      if (end_ == chunk_.size()) chunk_.resize(chunk_.size() * 2);
      const std::size_t n = std::fread(chunk_.data() + end_, 1, chunk_.size() - end_, file_);
      end_ += n;
      if (n == 0) {
        if (std::ferror(file_)) {
          *read_errno = errno != 0 ? errno : EIO;
          return false;
        }
        at_eof_ = true;
      }
    }
  }

  // Bytes of the text up to the end of the last line returned.
  std::uint64_t consumed() const { return consumed_; }

 private:
  const char *data_ = nullptr;
  std::FILE *file_ = nullptr;
  std::uint64_t consumed_ = 0;
  bool owned_ = false;
  bool at_eof_ = false;
  std::vector<char> chunk_;
  std::size_t begin_ = 0, end_ = 0;
};

struct Field {
  std::string_view text;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

enum class NumberStatus { ok, not_a_number, out_of_range };

NumberStatus parse_number(std::string_view text, double *value) {
  const char *first = text.data();
  const char *last = first + text.size();
  // from_chars takes no leading '+'; a sign followed by another sign is still refused below.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && (*first == '+' || *first == '-')) return NumberStatus::not_a_number;
  }
  if (first == last) return NumberStatus::not_a_number;
  // Letters other than an exponent mark words such as nan and inf, which from_chars would take.
  for (const char *p = first; p != last; ++p) {
    const char c = *p;
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
      return NumberStatus::not_a_number;
  }
  double v = 0.0;
  const auto result = std::from_chars(first, last, v, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) return NumberStatus::out_of_range;
  if (result.ec != std::errc() || result.ptr != last) return NumberStatus::not_a_number;
  if (!std::isfinite(v)) return NumberStatus::out_of_range;
  *value = v;
  return NumberStatus::ok;
}

// Splits lines into fields by the rules of TextReadOptions. Field texts point into the line, or
// into the splitter for quoted fields with doubled quotes; valid until the next split.
class Splitter {
 public:
  explicit Splitter(char separator) : separator_(separator) {}

  // false with *error on a quote that does not close or is followed by other text.
  bool split(std::string_view line, long line_number, std::vector<Field> *fields,
             TextError *error) {
    fields->clear();
    unescaped_.clear();
    enum { line_start, after_field, after_separator } state = line_start;
    std::size_t i = 0;
    while (true) {
      while (i < line.size() && blank(line[i])) ++i;
      if (i == line.size() || line[i] == '#') {
        if (state == after_separator) fields->push_back({std::string_view()});
        return true;
      }
      if (is_separator(line[i])) {
        if (state != after_field) fields->push_back({std::string_view()});
        state = after_separator;
        ++i;
        continue;
      }
      Field field;
      if (line[i] == '"') {
        if (!read_quoted(line, &i, &field, line_number, fields->size() + 1, error)) return false;
        const std::size_t after_quote = i;
        while (i < line.size() && blank(line[i])) ++i;
        const bool ends = i == line.size() || line[i] == '#' || is_separator(line[i]);
        // Without a separator of its own, blanks after the quote end the field.
        if (!ends && (separator_ != 0 || i == after_quote)) {
          *error = {line_number, static_cast<long>(fields->size()) + 1,
                    "text after the closing quote"};
          return false;
        }
      } else {
        const std::size_t start = i;
        while (i < line.size() && line[i] != '#' && !is_separator(line[i]) &&
               (separator_ != 0 || !blank(line[i])))
          ++i;
        std::size_t stop = i;
        while (stop > start && blank(line[stop - 1])) --stop;
        field.text = line.substr(start, stop - start);
      }
      fields->push_back(field);
      state = after_field;
    }
  }

 private:
  bool blank(char c) const { return c != separator_ && is_blank(c); }
  bool is_separator(char c) const { return separator_ == 0 ? c == ',' : c == separator_; }

  bool read_quoted(std::string_view line, std::size_t *i, Field *field, long line_number,
                   std::size_t field_number, TextError *error) {
    const std::size_t start = *i + 1;
    std::size_t j = start;
    bool doubled = false;
    while (true) {
      const std::size_t q = line.find('"', j);
      if (q == std::string_view::npos) {
        *error = {line_number, static_cast<long>(field_number), "the quote does not close"};
        return false;
      }
      if (q + 1 < line.size() && line[q + 1] == '"') {
        doubled = true;
        j = q + 2;
        continue;
      }
      field->text = line.substr(start, q - start);
      *i = q + 1;
      break;
    }
    if (doubled) {
      std::string text;
      for (std::size_t k = 0; k < field->text.size(); ++k) {
        text += field->text[k];
        if (field->text[k] == '"') ++k;
      }
      unescaped_.push_back(std::move(text));  // a deque: earlier texts stay where they are
      field->text = unescaped_.back();
    }
    return true;
  }

  char separator_;
  std::deque<std::string> unescaped_;
};

}  // namespace

bool text_separator_allowed(char c) {
  if (c == 0) return true;
  const unsigned char u = static_cast<unsigned char>(c);
  if (c == '\t' || c == ' ') return true;
  if (u < 0x21 || u > 0x7e) return false;
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  return std::strchr("\"#.+-", c) == nullptr;
}

struct SampleReader::Impl {
  TextReadOptions options;
  LineSource source;
  Splitter splitter{0};
  TextLayout layout;
  TextError error;
  bool opened = false;
  bool failed = false;
  bool finished = false;
  bool pending = false;  // the first line with fields is a data row not yet returned
  long line_number = 0;
  std::uint64_t rows = 0;
  std::vector<Field> fields;
  std::vector<double> values;

  // Classes by first appearance; numbers and names are looked up separately.
  std::vector<TextClass> classes;
  std::vector<long> class_keys;  // the number of each class; unused for names
  std::unordered_map<long, int> number_index;
  std::unordered_map<std::string, int> name_index;
  std::string last_name;
  int last_name_index = -1;
  bool named = false;

  bool fail(long line, long field, std::string message) {
    failed = true;
    error = {line, field, std::move(message)};
    return false;
  }

  bool read_line(std::string_view *line) {
    int read_errno = 0;
    if (source.next(line, &read_errno)) {
      ++line_number;
      if (line_number == 1 && line->substr(0, 3) == "\xEF\xBB\xBF") line->remove_prefix(3);
      return true;
    }
    if (read_errno != 0)
      return fail(0, 0, std::string("cannot read: ") + std::strerror(read_errno));
    return false;
  }

  // Reads to the first line with fields and fixes the layout from it.
  bool start() {
    if (!text_separator_allowed(options.separator))
      return fail(0, 0,
                  "the separator " + quoted(std::string_view(&options.separator, 1)) +
                      " cannot separate fields: it is part of numbers, quotes or comments");
    splitter = Splitter(options.separator);
    std::string_view line;
    while (true) {
      if (!read_line(&line)) {
        if (failed) return false;
        return fail(0, 0, "no samples: the text has no data line");
      }
      if (line_number <= options.skip_lines) continue;
      if (!splitter.split(line, line_number, &fields, &error))
        return fail(error.line, error.field, error.message);
      if (!fields.empty()) break;
    }
    layout.ncolumns = static_cast<int>(fields.size());
    bool any_number = false;
    long number_field = 0;
    for (std::size_t k = 0; k < fields.size() && !any_number; ++k) {
      double v;
      if (parse_number(fields[k].text, &v) != NumberStatus::not_a_number) {
        any_number = true;
        number_field = static_cast<long>(k) + 1;
      }
    }
    if (options.header || !any_number) {
      layout.header_line = line_number;
      for (const Field &f : fields) layout.column_names.emplace_back(f.text);
    } else {
      pending = true;
    }
    const long first_line = line_number;
    std::string why;
    if (!resolve(options.class_column, "class", first_line, number_field, &layout.class_column) ||
        !resolve(options.weight_column, "weight", first_line, number_field, &layout.weight_column))
      return false;
    if (layout.class_column >= 0 && layout.class_column == layout.weight_column)
      return fail(first_line, 0, "the class and the weight column are the same column");
    std::vector<char> not_band(static_cast<std::size_t>(layout.ncolumns), 0);
    if (layout.class_column >= 0) not_band[layout.class_column] = 'c';
    if (layout.weight_column >= 0) not_band[layout.weight_column] = 'w';
    for (const std::string &selector : options.other_columns) {
      int column = -1;
      if (!resolve(selector, "other", first_line, number_field, &column)) return false;
      if (not_band[column] == 'c' || not_band[column] == 'w')
        return fail(first_line, 0,
                    std::string("column ") + std::to_string(column + 1) + " is the " +
                        (not_band[column] == 'c' ? "class" : "weight") +
                        " column; it cannot also be a column not read");
      not_band[column] = 'o';
      layout.other_columns.push_back(column);
    }
    if (options.bands.empty()) {
      for (int k = 0; k < layout.ncolumns; ++k)
        if (!not_band[k]) layout.band_columns.push_back(k);
    } else {
      std::vector<int> columns;
      if (!parse_column_ranges(options.bands, layout.column_names, layout.ncolumns, &columns, &why))
        return fail(first_line, 0, "bands: " + why);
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

  // A selector to a column from 0 (-1 for none); false with the error when it names nothing.
  bool resolve(const std::string &selector, const char *what, long first_line, long number_field,
               int *column) {
    *column = -1;
    if (selector.empty()) return true;
    bool digits = true;
    for (char c : selector) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      const long n = selector.size() > 9 ? 0 : std::stol(selector);
      if (n < 1 || n > layout.ncolumns)
        return fail(first_line, 0,
                    std::string(what) + " column " + selector + " does not exist: the text has " +
                        std::to_string(layout.ncolumns) +
                        (layout.ncolumns == 1 ? " column" : " columns"));
      *column = static_cast<int>(n - 1);
      return true;
    }
    for (std::size_t k = 0; k < layout.column_names.size(); ++k) {
      if (layout.column_names[k] == selector) {
        *column = static_cast<int>(k);
        return true;
      }
    }
    if (layout.header_line == 0)
      return fail(first_line, 0,
                  std::string(what) + " column " + quoted(selector) +
                      " is a name, but the text has no header line: line " +
                      std::to_string(first_line) + " holds a number (field " +
                      std::to_string(number_field) +
                      "), so it is read as data; --header reads it as the header");
    return fail(first_line, 0,
                std::string(what) + " column " + quoted(selector) +
                    " is not in the header line, whose names are " +
                    list_names(layout.column_names));
  }

  int class_of(std::string_view text, long field) {
    double v = 0.0;
    if (parse_number(text, &v) == NumberStatus::ok && v == std::floor(v) && v >= kMinClassNumber &&
        v <= kMaxClassNumber) {
      const long key = static_cast<long>(v);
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
    last_name.assign(text.data(), text.size());
    auto it = name_index.find(last_name);
    if (it == name_index.end()) {
      const int index = add_class(text, 0, field);
      if (index < 0) return -1;
      named = true;
      it = name_index.emplace(last_name, index).first;
    }
    last_name_index = it->second;
    return it->second;
  }

  // A new class, or -1 with the error when there would be more than max_classes.
  int add_class(std::string_view text, long key, long field) {
    if (options.max_classes > 0 && classes.size() >= options.max_classes) {
      fail(line_number, field,
           quoted(text) + " would be class " + std::to_string(classes.size() + 1) + "; at most " +
               std::to_string(options.max_classes) +
               " distinct classes are allowed (is it the right class column?)");
      return -1;
    }
    TextClass c;
    c.number = key;
    c.name.assign(text.data(), text.size());
    c.first_line = line_number;
    classes.push_back(std::move(c));
    class_keys.push_back(key);
    return static_cast<int>(classes.size()) - 1;
  }

  // The fields of the current line into *row; false with the error.
  bool make_row(TextRow *row) {
    const long line = line_number;
    if (static_cast<int>(fields.size()) != layout.ncolumns) {
      const long field =
          static_cast<int>(fields.size()) > layout.ncolumns ? layout.ncolumns + 1 : 0;
      return fail(line, field,
                  "expected " + std::to_string(layout.ncolumns) + " fields, found " +
                      std::to_string(fields.size()));
    }
    for (std::size_t b = 0; b < layout.band_columns.size(); ++b) {
      const int k = layout.band_columns[b];
      if (!number_at(k, "", &values[b])) return false;
    }
    double weight = 1.0;
    if (layout.weight_column >= 0) {
      if (!number_at(layout.weight_column, "weight ", &weight)) return false;
      if (weight < 0.0)
        return fail(line, layout.weight_column + 1,
                    "weight " + quoted(fields[layout.weight_column].text) + " is negative");
    }
    int class_index = -1;
    if (layout.class_column >= 0) {
      class_index = class_of(fields[layout.class_column].text, layout.class_column + 1);
      if (class_index < 0) return false;
      TextClass &c = classes[static_cast<std::size_t>(class_index)];
      ++c.rows;
    }
    row->values = values.data();
    row->weight = weight;
    row->class_index = class_index;
    row->line = line;
    row->row = rows++;
    return true;
  }

  bool number_at(int column, const char *what, double *value) {
    const std::string_view text = fields[column].text;
    const NumberStatus status = parse_number(text, value);
    if (status == NumberStatus::ok) return true;
    if (text.empty()) return fail(line_number, column + 1, "empty field");
    return fail(
        line_number, column + 1,
        std::string(what) + quoted(text) +
            (status == NumberStatus::out_of_range ? " is out of range" : " is not a number"));
  }

  bool next(TextRow *row) {
    if (!opened || failed || finished) return false;
    if (pending) {
      pending = false;
      return make_row(row);
    }
    std::string_view line;
    while (read_line(&line)) {
      if (!splitter.split(line, line_number, &fields, &error))
        return fail(error.line, error.field, error.message);
      if (fields.empty()) continue;
      return make_row(row);
    }
    if (failed) return false;
    finished = true;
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
  if (impl == nullptr) return on_failure;
  try {
    return step(*impl);
  } catch (const std::bad_alloc &) {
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
    if (r.opened || r.failed) return r.fail(0, 0, "the reader is already in use");
    r.options = options;
    const bool stdin_input = path == "-";
    std::FILE *f = stdin_input ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) return r.fail(0, 0, std::string("cannot open: ") + std::strerror(errno));
    r.source.use_file(f, !stdin_input);
    return r.start();
  });
}

bool SampleReader::open_stream(std::FILE *stream, const TextReadOptions &options) {
  return guarded(impl_.get(), false, [&](Impl &r) {
    if (r.opened || r.failed) return r.fail(0, 0, "the reader is already in use");
    if (stream == nullptr) return r.fail(0, 0, "cannot read: no stream");
    r.options = options;
    r.source.use_file(stream, false);
    return r.start();
  });
}

bool SampleReader::open_buffer(const char *data, std::size_t size, const TextReadOptions &options) {
  return guarded(impl_.get(), false, [&](Impl &r) {
    if (r.opened || r.failed) return r.fail(0, 0, "the reader is already in use");
    r.options = options;
    r.source.use_buffer(data, size);
    return r.start();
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
    while (block->rows() < max_rows && r.next(&row)) {
      block->values.insert(block->values.end(), row.values, row.values + nbands);
      block->weights.push_back(row.weight);
      block->class_indices.push_back(row.class_index);
      block->lines.push_back(row.line);
    }
    return block->rows();
  });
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

std::vector<TextClass> SampleReader::classes() const {
  if (!impl_) return {};
  std::vector<TextClass> out = impl_->classes;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (impl_->named) {
      out[i].number = static_cast<long>(i) + 1;
    } else {
      out[i].number = impl_->class_keys[i];
      out[i].name.clear();
    }
  }
  return out;
}

std::uint64_t SampleReader::bytes_read() const { return impl_ ? impl_->source.consumed() : 0; }

bool SampleReader::named_classes() const { return impl_ && impl_->named; }

}  // namespace gmmsig
