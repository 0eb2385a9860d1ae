// Table reading: a line source over a file or a buffer (one line held, capped in length), a
// splitter that keeps each field's text (capped in length), the header rule and the decimal
// number rule that every table shares.
#include "io/textio/table_reader.h"

#include <cerrno>
#include <charconv>  // std::from_chars: locale-independent, no process-wide setlocale
#include <cmath>
#include <cstring>
#include <deque>
#include <new>

#include "io/textio/messages.h"

namespace gmmsig {

std::string format_text_error(const std::string &path, const TextError &error) {
  std::string out = path;
  if (error.line > 0) out += ':' + std::to_string(error.line);
  out += ": ";
  if (error.line > 0 && error.field > 0) out += "field " + std::to_string(error.field) + ": ";
  return out + error.message;
}

bool text_separator_allowed(char c) {
  // 0 is the automatic mode, in which blanks or a comma separate fields. Returning here also keeps
  // it from strchr below, which would find the NUL that ends its list.
  if (c == 0) return true;
  const unsigned char u = static_cast<unsigned char>(c);
  if (c == '\t' || c == ' ') return true;
  // The unsigned copy matters where char is signed: bytes from 0x80 up would compare as negative.
  // Control characters, DEL and non-ASCII bytes are refused here.
  if (u < 0x21 || u > 0x7e) return false;
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  return std::strchr("\"#.+-", c) == nullptr;
}

// Writes *value only when it returns ok. The whole text must be the number: blanks around it are
// refused, so the caller passes a trimmed field.
NumberStatus parse_table_number(std::string_view text, double *value) {
  const char *first = text.data();
  const char *last = first + text.size();
  // from_chars takes no leading '+'; a sign followed by another sign is still refused below.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && (*first == '+' || *first == '-')) return NumberStatus::not_a_number;
  }
  // Catches both an empty field and a lone "+".
  if (first == last) return NumberStatus::not_a_number;
  // Letters other than an exponent mark words such as nan and inf, which from_chars would take.
  for (const char *p = first; p != last; ++p) {
    const char c = *p;
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
      return NumberStatus::not_a_number;
  }
  double v = 0.0;
  const auto result = std::from_chars(first, last, v, std::chars_format::general);
  // Kept apart from not_a_number because the header rule in Impl::start counts 1e999 as a number,
  // though it has no usable value.
  if (result.ec == std::errc::result_out_of_range) return NumberStatus::out_of_range;
  // from_chars stops at the first character it cannot use, so "1.5.2" stops at the second point
  // and "3e" before the e; the end pointer tells these from whole numbers.
  if (result.ec != std::errc() || result.ptr != last) return NumberStatus::not_a_number;
  if (!std::isfinite(v)) return NumberStatus::out_of_range;
  *value = v;
  return NumberStatus::ok;
}

// The limits are those of a 32-bit signed integer, so a value that passes fits a long on every
// platform. A NaN fails the first comparison and an infinity fails the range.
bool is_class_number(double value) {
  return value == std::floor(value) && value >= -2147483648.0 && value <= 2147483647.0;
}

bool parse_class_number(std::string_view text, long *value) {
  double v = 0.0;
  // The range is checked before the cast, since converting a double that does not fit a long is
  // undefined. "3.0" and "3e0" both give 3; "3.5" is refused.
  if (parse_table_number(text, &v) != NumberStatus::ok || !is_class_number(v)) return false;
  *value = static_cast<long>(v);
  return true;
}

namespace {

// A limit of 0 in the options stands for the default, not for no limit.
std::size_t or_default(std::size_t value, std::size_t fallback) {
  return value == 0 ? fallback : value;
}

// Lines of a buffer or of a file read in chunks; a line is valid until the next call.
class LineSource {
 public:
  // A source reads from a buffer when file_ is null and from the file otherwise. In both cases
  // begin_ is the start of the next line and end_ is the end of the bytes available.
  LineSource() = default;
  LineSource(const LineSource &) = delete;
  LineSource &operator=(const LineSource &) = delete;
  ~LineSource() {
    // Standard input and a caller's stream come with owned_ false and stay open.
    if (file_ != nullptr && owned_) std::fclose(file_);
  }

  void use_buffer(const char *data, std::size_t size) {
    data_ = data;
    end_ = size;
  }
  void use_file(std::FILE *file, bool owned, std::size_t max_line) {
    // The file and its ownership are recorded before the chunk is allocated, so the destructor
    // still closes the file if the allocation throws.
    file_ = file;
    owned_ = owned;
    // One byte more than the cap is enough for the longest line and its line end: with max_line
    // 10, ten bytes and "\n" fill 11, and 11 bytes without a line end prove the line too long.
    chunk_.resize(std::min<std::size_t>(std::size_t{1} << 20, max_line + 1));
  }

  enum Result { line, end, read_error, too_long };

  // The next line without its "\n" into *line. On read_error *read_errno holds the cause. A line
  // of more than max_line bytes is too_long: no more than max_line + 1 bytes of it are held.
  Result next(std::string_view *out, std::size_t max_line, int *read_errno) {
    *read_errno = 0;
    if (file_ == nullptr) {
      // Ends the text after a final "\n" without returning an extra empty line. A last line
      // without "\n" is still returned, because its stop is then end_.
      if (begin_ >= end_) return end;
      const void *nl = std::memchr(data_ + begin_, '\n', end_ - begin_);
      const std::size_t stop =
          nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - data_) : end_;
      // The line end does not count towards the cap, but a "\r" before it does. The position does
      // not move, so a further call would meet the same line.
      if (stop - begin_ > max_line) return too_long;
      *out = std::string_view(data_ + begin_, stop - begin_);
      begin_ = nl ? stop + 1 : end_;
      consumed_ = begin_;
      return line;
    }
    // Starting the search past the bytes already examined keeps a long line that arrives over many
    // reads from being scanned again from its start each time.
    std::size_t scanned = begin_;  // bytes before it hold no line end
    while (true) {
      const char *base = chunk_.data();
      const void *nl = std::memchr(base + scanned, '\n', end_ - scanned);
      if (nl != nullptr) {
        const std::size_t stop = static_cast<std::size_t>(static_cast<const char *>(nl) - base);
        if (stop - begin_ > max_line) return too_long;
        *out = std::string_view(base + begin_, stop - begin_);
        // Adds up line by line, because begin_ is an offset into the chunk and goes back to 0 when
        // the chunk is refilled; in the buffer case begin_ is itself the count.
        consumed_ += stop + 1 - begin_;
        begin_ = stop + 1;
        return line;
      }
      // Must come before the refill: it ensures that at most max_line bytes are kept, so the
      // chunk, which may grow to max_line + 1, has room for at least one more byte.
      if (end_ - begin_ > max_line) return too_long;
      if (at_eof_) {
        if (begin_ == end_) return end;
        *out = std::string_view(base + begin_, end_ - begin_);
        consumed_ += end_ - begin_;
        begin_ = end_;
        return line;
      }
      // Keep the unfinished line at the front, making room for a line longer than the chunk (up
      // to one byte beyond the cap, which tells that the line is too long).
      const std::size_t kept = end_ - begin_;
      // Moves the unfinished line over the one returned before, which is why a returned line is
      // valid only until the next call. memmove is needed as the two ranges may overlap.
      if (begin_ > 0) std::memmove(chunk_.data(), chunk_.data() + begin_, kept);
      begin_ = 0;
      end_ = kept;
      scanned = kept;
      // Grows only when the kept line fills the chunk. Without free space fread would be asked for
      // 0 bytes, and its 0 would be taken for the end of the file.
      if (end_ == chunk_.size()) chunk_.resize(std::min(chunk_.size() * 2, max_line + 1));
      const std::size_t n = std::fread(chunk_.data() + end_, 1, chunk_.size() - end_, file_);
      end_ += n;
      if (n == 0) {
        // fread returns 0 both at the end and on an error. The check waits for a read that brings
        // nothing, so bytes that came before an error are still searched for lines.
        if (std::ferror(file_)) {
          *read_errno = errno != 0 ? errno : EIO;
          return read_error;
        }
        // Goes round once more instead of returning, so that a last line without "\n" is checked
        // against the cap and handed out.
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

// Counting "\r" as a blank lets files with "\r\n" line ends read like the others: it is trimmed
// from the last field, and a line holding nothing else has no fields.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits lines into fields by the rules of TableOptions. Field texts point into the line, or
// into the splitter for quoted fields with doubled quotes; valid until the next split.
class Splitter {
 public:
  Splitter() = default;
  Splitter(char separator, std::size_t max_field) : separator_(separator), max_field_(max_field) {}

  // false with *error on a quote that does not close or is followed by other text, or a field
  // longer than the cap.
  bool split(std::string_view line, long line_number, std::vector<std::string_view> *fields,
             TextError *error) {
    fields->clear();
    unescaped_.clear();
    // The state decides whether a separator or the line's end stands for an empty field. "a,,b"
    // gives a, empty, b; "a," gives a, empty; "," gives two empty fields; a blank line gives none.
    enum { line_start, after_field, after_separator } state = line_start;
    std::size_t i = 0;
    while (true) {
      while (i < line.size() && blank(line[i])) ++i;
      // A "#" outside quotes starts a comment even in the middle of a field, so "a#b" is the field
      // a. A line with a comment alone has no fields.
      if (i == line.size() || line[i] == '#') {
        if (state == after_separator) fields->push_back(std::string_view());
        return true;
      }
      if (is_separator(line[i])) {
        // After a field the separator merely ends it; at the start of the line or after another
        // separator it leaves an empty field. In automatic mode "a , b" is therefore two fields,
        // not three.
        if (state != after_field) fields->push_back(std::string_view());
        state = after_separator;
        ++i;
        continue;
      }
      std::string_view field;
      const long field_number = static_cast<long>(fields->size()) + 1;
      if (line[i] == '"') {
        if (!read_quoted(line, &i, &field, line_number, field_number, error)) return false;
        const std::size_t after_quote = i;
        while (i < line.size() && blank(line[i])) ++i;
        // With the separator ";", the line "\"a\" b" is refused, but in automatic mode the blank
        // separates and b is the next field. "\"a\"b" is refused in both modes.
        const bool ends = i == line.size() || line[i] == '#' || is_separator(line[i]);
        // Without a separator of its own, blanks after the quote end the field.
        if (!ends && (separator_ != 0 || i == after_quote)) {
          *error = {line_number, field_number, "text after the closing quote"};
          return false;
        }
      } else {
        const std::size_t start = i;
        // With a separator of its own, a field keeps its inner blanks and "red band;nir" is two
        // fields; in automatic mode the same text is split at the blank as well. A quote inside an
        // unquoted field is plain text.
        while (i < line.size() && line[i] != '#' && !is_separator(line[i]) &&
               (separator_ != 0 || !blank(line[i])))
          ++i;
        std::size_t stop = i;
        while (stop > start && blank(line[stop - 1])) --stop;
        field = line.substr(start, stop - start);
      }
      // The length is taken after trimming and after doubled quotes are made single, so the cap
      // applies to the text the caller sees.
      if (field.size() > max_field_) {
        *error = {line_number, field_number,
                  "field longer than " + std::to_string(max_field_) +
                      " bytes, the longest a field may be"};
        return false;
      }
      fields->push_back(field);
      state = after_field;
    }
  }

 private:
  // A separator that is itself a blank must not be skipped as one: with a tab as separator, two
  // tabs in a row enclose an empty field.
  bool blank(char c) const { return c != separator_ && is_blank(c); }
  bool is_separator(char c) const { return separator_ == 0 ? c == ',' : c == separator_; }

  // Expects *i at the opening quote and leaves it just past the closing one. A quoted field cannot
  // run over a line end, as only one line is at hand.
  bool read_quoted(std::string_view line, std::size_t *i, std::string_view *field, long line_number,
                   long field_number, TextError *error) {
    const std::size_t start = *i + 1;
    std::size_t j = start;
    bool doubled = false;
    while (true) {
      const std::size_t q = line.find('"', j);
      if (q == std::string_view::npos) {
        *error = {line_number, field_number, "the quote does not close"};
        return false;
      }
      // A quote followed at once by another is one quote of the text, and the search goes on after
      // the pair. In "a""b" inside outer quotes, the field becomes a"b.
      if (q + 1 < line.size() && line[q + 1] == '"') {
        doubled = true;
        j = q + 2;
        continue;
      }
      *field = line.substr(start, q - start);
      *i = q + 1;
      break;
    }
    // A field without doubled quotes stays a view into the line and costs no copy; otherwise the
    // text is rebuilt, dropping the second quote of each pair.
    if (doubled) {
      std::string text;
      for (std::size_t k = 0; k < field->size(); ++k) {
        text += (*field)[k];
        if ((*field)[k] == '"') ++k;
      }
      // Short strings may keep their bytes inside the object, so a container that moved its
      // elements when growing would leave the earlier views pointing at old storage.
      unescaped_.push_back(std::move(text));  // a deque: earlier texts stay where they are
      *field = unescaped_.back();
    }
    return true;
  }

  char separator_ = 0;
  std::size_t max_field_ = kMaxTableFieldBytes;
  std::deque<std::string> unescaped_;
};

}  // namespace

// start() fixes the columns from the first line with fields, and next() then replaces fields line
// by line. failed, once set, stops next(), while finished marks the end of the text.
struct TableReader::Impl {
  TableOptions options;
  std::size_t max_line = kMaxTableLineBytes;
  LineSource source;
  Splitter splitter;
  TextError error;
  bool opened = false;
  bool failed = false;
  bool finished = false;
  bool pending = false;  // the first line with fields is a data line not yet returned
  long line_number = 0;
  // Views into the source's line or the splitter's strings, valid until the next line is read;
  // column_names holds copies since it must outlive them.
  std::vector<std::string_view> fields;
  int ncolumns = 0;
  long header_line = 0;
  long first_number_field = 0;
  std::vector<std::string> column_names;

  // Returns false so that a caller can fail and return in one statement. The message comes by
  // value, so next_fields can pass error.message although error is overwritten here.
  bool fail(long line, long field, std::string message) {
    failed = true;
    error = {line, field, std::move(message)};
    return false;
  }

  bool read_line(std::string_view *line) {
    int read_errno = 0;
    switch (source.next(line, max_line, &read_errno)) {
      case LineSource::line:
        ++line_number;
        if (line_number == 1 && line->substr(0, 3) == "\xEF\xBB\xBF") line->remove_prefix(3);
        return true;
      case LineSource::end: return false;
      case LineSource::read_error:
        return fail(0, 0, std::string("cannot read: ") + std::strerror(read_errno));
      case LineSource::too_long:
        // The line was not handed out and so not counted yet, hence the + 1.
        return fail(line_number + 1, 0,
                    "line longer than " + std::to_string(max_line) +
                        " bytes, the longest a line may be (is it a text table?)");
    }
    return false;
  }

  // The next line with fields after the skipped lines; false at the end or on a failure.
  bool next_fields() {
    std::string_view line;
    while (read_line(&line)) {
      // skip_lines counts lines of the text, blank and comment lines included. Skipped lines are
      // never split, so a stray quote in them does no harm, but the line cap still holds for them.
      if (line_number <= options.skip_lines) continue;
      if (!splitter.split(line, line_number, &fields, &error))
        return fail(error.line, error.field, error.message);
      if (!fields.empty()) return true;
    }
    return false;
  }

  bool start() {
    max_line = or_default(options.max_line_bytes, kMaxTableLineBytes);
    if (!text_separator_allowed(options.separator))
      return fail(0, 0,
                  "the separator " + quoted_text(std::string_view(&options.separator, 1)) +
                      " cannot separate fields: it is part of numbers, quotes or comments");
    splitter =
        Splitter(options.separator, or_default(options.max_field_bytes, kMaxTableFieldBytes));
    opened = true;
    // A text without fields is no failure here: the open succeeds with ncolumns 0, and next()
    // returns false at once.
    if (!next_fields()) {
      if (failed) return false;
      finished = true;
      return true;
    }
    ncolumns = static_cast<int>(fields.size());
    for (std::size_t k = 0; k < fields.size() && first_number_field == 0; ++k) {
      double v;
      // An out-of-range number counts as a number, while "nan" and an empty field do not. In
      // "id,red,2020" the first number is field 3, so the line is data unless options.header is
      // set.
      if (parse_table_number(fields[k], &v) != NumberStatus::not_a_number)
        first_number_field = static_cast<long>(k) + 1;
    }
    if (options.header || first_number_field == 0) {
      header_line = line_number;
      for (std::string_view f : fields) column_names.emplace_back(f);
    } else {
      // The line is already split, so the first next() hands out these same fields instead of
      // reading on; otherwise the first data row would be lost.
      pending = true;
    }
    return true;
  }

  bool next() {
    if (!opened || failed || finished) return false;
    if (pending) {
      pending = false;
      return true;
    }
    if (next_fields()) return true;
    // Set on a failure too; ok() looks at failed, so the two endings stay distinct. The fields are
    // cleared because their views no longer point at a current line.
    finished = true;
    fields.clear();
    return false;
  }

  bool resolve(const std::string &selector, const char *what, int *column) {
    *column = -1;
    // An empty selector is a success with column -1, so optional columns need no test in the
    // caller.
    if (selector.empty()) return true;
    if (ncolumns == 0)
      return fail(0, 0,
                  std::string(what) + " column " + quoted_text(selector) +
                      ": the text has no line with fields (it is empty, or all comments or "
                      "skipped lines)");
    const long first_line = header_line != 0 ? header_line : line_number;
    bool digits = true;
    for (char c : selector) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      // Nine digits fit a 32-bit long, so stol cannot overflow. A longer selector becomes 0 and is
      // refused as a column that does not exist, leading zeros included.
      const long n = selector.size() > 9 ? 0 : std::stol(selector);
      if (n < 1 || n > ncolumns)
        return fail(first_line, 0,
                    std::string(what) + " column " + selector + " does not exist: the text has " +
                        std::to_string(ncolumns) + (ncolumns == 1 ? " column" : " columns"));
      *column = static_cast<int>(n - 1);
      return true;
    }
    for (std::size_t k = 0; k < column_names.size(); ++k) {
      // Compares exactly, case included. When a name occurs twice in the header, the first column
      // wins; the other can be selected by its number.
      if (column_names[k] == selector) {
        *column = static_cast<int>(k);
        return true;
      }
    }
    if (header_line == 0)
      return fail(first_line, 0,
                  std::string(what) + " column " + quoted_text(selector) +
                      " is a name, but the text has no header line: line " +
                      std::to_string(first_line) + " holds a number (field " +
                      std::to_string(first_number_field) +
                      "), so it is read as data; --header reads it as the header");
    return fail(first_line, 0,
                std::string(what) + " column " + quoted_text(selector) +
                    " is not in the header line, whose names are " + quoted_list(column_names));
  }
};

TableReader::TableReader() {
  try {
    impl_.reset(new Impl);
  } catch (...) {
    // Left without state: every call then fails with "out of memory".
  }
}
// Defined here because destroying the unique_ptr needs the complete Impl.
TableReader::~TableReader() = default;

namespace {

// Returned by reference when there is no state, so the accessors stay usable even then.
const std::vector<std::string_view> kNoFields;
const std::vector<std::string> kNoNames;

// Runs step on the reader's state, turning an exception into the reader's failure.
template <typename Result, typename Step>
Result guarded(TableReader::Impl *impl, Result on_failure, Step step) {
  // The constructor may have left no state; there is then nowhere to store an error, and error()
  // supplies "out of memory" itself.
  if (impl == nullptr) return on_failure;
  try {
    return step(*impl);
  } catch (const std::bad_alloc &) {
    impl->failed = true;
    impl->error = {0, 0, "out of memory"};
  } catch (...) {
    impl->failed = true;
    impl->error = {0, 0, "unexpected failure while reading"};
  }
  return on_failure;
}

}  // namespace

bool TableReader::open(const std::string &path, const TableOptions &options) {
  return guarded(impl_.get(), false, [&](Impl &r) {
    // A reader serves one text. A second open is itself a failure, so a reader in use stops there.
    if (r.opened || r.failed) return r.fail(0, 0, "the reader is already in use");
    r.options = options;
    const bool stdin_input = path == "-";
    // Binary mode keeps the bytes as they are on platforms that translate line ends, so
    // bytes_read() can be compared with the file's size.
    std::FILE *f = stdin_input ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) return r.fail(0, 0, std::string("cannot open: ") + std::strerror(errno));
    // The source takes the file before start() runs, so it is closed even if the options are then
    // refused. The cap must be the one start() computes, since the chunk is sized for it.
    r.source.use_file(f, !stdin_input, or_default(options.max_line_bytes, kMaxTableLineBytes));
    return r.start();
  });
}

bool TableReader::open_stream(std::FILE *stream, const TableOptions &options) {
  return guarded(impl_.get(), false, [&](Impl &r) {
    if (r.opened || r.failed) return r.fail(0, 0, "the reader is already in use");
    if (stream == nullptr) return r.fail(0, 0, "cannot read: no stream");
    r.options = options;
    r.source.use_file(stream, false, or_default(options.max_line_bytes, kMaxTableLineBytes));
    return r.start();
  });
}

bool TableReader::open_buffer(const char *data, std::size_t size, const TableOptions &options) {
  return guarded(impl_.get(), false, [&](Impl &r) {
    if (r.opened || r.failed) return r.fail(0, 0, "the reader is already in use");
    r.options = options;
    r.source.use_buffer(data, size);
    return r.start();
  });
}

bool TableReader::next() {
  return guarded(impl_.get(), false, [&](Impl &r) { return r.next(); });
}

const std::vector<std::string_view> &TableReader::fields() const {
  return impl_ ? impl_->fields : kNoFields;
}
long TableReader::line_number() const { return impl_ ? impl_->line_number : 0; }
int TableReader::ncolumns() const { return impl_ ? impl_->ncolumns : 0; }
long TableReader::header_line() const { return impl_ ? impl_->header_line : 0; }
const std::vector<std::string> &TableReader::column_names() const {
  return impl_ ? impl_->column_names : kNoNames;
}
long TableReader::first_number_field() const { return impl_ ? impl_->first_number_field : 0; }

bool TableReader::resolve_column(const std::string &selector, const char *what, int *column) {
  *column = -1;
  // A selector that cannot be resolved fails the whole reader, so no rows can be read after it. On
  // a reader that has already failed, the earlier error is kept.
  return guarded(impl_.get(), false,
                 [&](Impl &r) { return !r.failed && r.resolve(selector, what, column); });
}

// next() does not compare the number of fields itself; a caller that needs equal rows calls this
// after it.
bool TableReader::check_field_count() {
  return guarded(impl_.get(), false, [&](Impl &r) {
    const int found = static_cast<int>(r.fields.size());
    if (found == r.ncolumns) return true;
    // With 3 columns and 5 fields found, the error names field 4, the first one too many. With too
    // few there is no field to point at, so it concerns the whole line.
    return r.fail(
        r.line_number, found > r.ncolumns ? r.ncolumns + 1 : 0,
        "expected " + std::to_string(r.ncolumns) + " fields, found " + std::to_string(found));
  });
}

bool TableReader::ok() const { return impl_ && !impl_->failed; }

const TextError &TableReader::error() const {
  // Made static because error() returns a reference, which must outlive the call.
  static const TextError no_memory{0, 0, "out of memory"};
  return impl_ ? impl_->error : no_memory;
}

std::uint64_t TableReader::bytes_read() const { return impl_ ? impl_->source.consumed() : 0; }

}  // namespace gmmsig
