// Delimited-text sample reader: a one-pass parser over a byte buffer that keeps the line and column
// of every field, so a refused value can be shown where it stands.
#include "textio/sample_text.h"

#include <cerrno>
#include <charconv>  // std::from_chars: locale-independent, no process-wide setlocale
#include <climits>   // INT_MIN, INT_MAX
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

namespace gmmsig {
namespace {

// Turns delimited text into the parallel vectors of a SampleTable in one pass. Parser::run cuts
// the buffer into lines and split_line cuts each line into fields; the first line with fields goes
// to start, which fixes the column count and the role of each column, and add_row converts and
// stores the data rows. The first problem fills *error and stops the parse, after which
// parse_sample_text empties the table. Fields are views into the buffer, so it must stay unchanged
// until parsing ends. The file reader loads its whole input before parsing.
struct Field {
  std::string_view text;
  long column;  // from 1
};

// Counting '\r' as a blank is what makes "\r\n" line ends work, since run cuts only at '\n'.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The field as it may be shown in a message: at most 40 bytes, non-printable bytes as \xHH.
std::string quoted(std::string_view text) {
  std::string out = "'";
  std::size_t n = 0;
  for (unsigned char c : text) {
    if (++n > 40) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7f && c != '\'') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "'";
}

// The three failures differ only in the message add_row gives; start asks just whether the status
// is ok.
enum class NumberStatus { ok, not_a_number, out_of_range, not_finite };

// Writes *value only when it returns ok.
NumberStatus parse_number(std::string_view text, double *value) {
  const char *first = text.data();
  const char *last = first + text.size();
  // from_chars takes no leading '+'; a sign followed by another sign is still refused below.
  if (first != last && *first == '+') {
    ++first;
    // Without this test "+-5" would lose its plus and be read as -5.
    if (first != last && (*first == '+' || *first == '-')) return NumberStatus::not_a_number;
  }
  // Catches a lone "+" as well as an empty text.
  if (first == last) return NumberStatus::not_a_number;
  // Letters other than an exponent mark words such as nan and inf, which from_chars would take.
  for (const char *p = first; p != last; ++p) {
    const char c = *p;
    // This checks characters, not their order; "1-2" passes here and is refused below, where
    // from_chars stops before the end.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
      return NumberStatus::not_a_number;
  }
  double v = 0.0;
  const auto result = std::from_chars(first, last, v, std::chars_format::general);
  // For example, "1e999" is well formed but too large for a double, and gets its own message.
  if (result.ec == std::errc::result_out_of_range) return NumberStatus::out_of_range;
  if (result.ec != std::errc() || result.ptr != last) return NumberStatus::not_a_number;
  if (!std::isfinite(v)) return NumberStatus::not_finite;
  *value = v;
  return NumberStatus::ok;
}

// Splits one line (without its end) into fields; false with *error on an empty field.
bool split_line(std::string_view line, long line_number, std::vector<Field> *fields,
                TextError *error) {
  // The caller reuses one vector for all lines, so clearing it keeps its storage.
  fields->clear();
  bool want_field = true;    // at the start of the line or after a comma
  long comma_column = 0;     // column of a comma not yet followed by a field
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    // A line of blanks ends here with no fields and no error, and run skips it.
    if (i == line.size()) break;
    if (line[i] == ',') {
      // In "1,,2" the first comma sets want_field and the second is refused at column 3. A comma
      // at the start of a line is refused the same way.
      if (want_field) {
        *error = {line_number, static_cast<long>(i) + 1, "empty value before ','"};
        return false;
      }
      want_field = true;
      comma_column = static_cast<long>(i) + 1;
      ++i;
      continue;
    }
    // Only blanks and commas end a field. Double quotes do not protect them, so a quoted name with
    // a space in it becomes two fields.
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i]) && line[i] != ',') ++i;
    fields->push_back({line.substr(start, i - start), static_cast<long>(start) + 1});
    want_field = false;
    comma_column = 0;
  }
  // For "1,2," this points at the last comma, column 4.
  if (comma_column != 0) {
    *error = {line_number, comma_column, "empty value after ','"};
    return false;
  }
  return true;
}

// Strips one pair of quotes; the size test leaves a name that is a single quote character as it
// is.
std::string_view unquote(std::string_view name) {
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    return name.substr(1, name.size() - 2);
  return name;
}

// Resolves a selector to a 0-based column, -1 for none. false with *error when it names nothing.
bool resolve_column(const std::string &selector, const char *what,
                    const std::vector<std::string> &header, std::size_t ncolumns,
                    long header_line, int *column, TextError *error) {
  *column = -1;
  if (selector.empty()) return true;
  bool digits = true;
  for (char c : selector) digits = digits && c >= '0' && c <= '9';
  // Digits always mean a position, even if a quoted header name consists of the same digits.
  if (digits) {
    // More than 9 digits become 0, which the next test refuses, so std::stoul never sees a number
    // too large for it.
    const std::size_t n = selector.size() > 9 ? 0 : std::stoul(selector);
    if (n < 1 || n > ncolumns) {
      *error = {header_line, 0,
                std::string(what) + " column " + selector + " does not exist: the text has " +
                    std::to_string(ncolumns) + " columns"};
      return false;
    }
    *column = static_cast<int>(n - 1);
    return true;
  }
  // Header names were stored without their quotes, so the selector must be written without them
  // too. The first of several equal names wins.
  for (std::size_t k = 0; k < header.size(); ++k) {
    if (header[k] == selector) {
      *column = static_cast<int>(k);
      return true;
    }
  }
  *error = {header_line, 0,
            header.empty() ? std::string(what) + " column '" + selector +
                                 "' is a name, but the text has no header line"
                           : std::string(what) + " column '" + selector +
                                 "' is not in the header line"};
  return false;
}

// Good for one text only: the column count and header line are never reset. It keeps a reference
// and pointers to the caller's objects, which must outlive it, and it adds to a table that must
// start out empty.
class Parser {
 public:
  Parser(const SampleColumns &columns, SampleTable *table, TextError *error)
      : columns_(columns), table_(table), error_(error) {}

  bool run(std::string_view text) {
    long line_number = 0;
    std::size_t pos = 0;
    std::vector<Field> fields;
    while (pos < text.size()) {
      ++line_number;
      std::size_t end = text.find('\n', pos);
      // A last line without '\n' ends at the end of the text; pos then lies past the size and the
      // loop stops. A final '\n' adds no extra line.
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      // The comment is cut off before splitting, even inside quotes. Only the tail is removed, so
      // field columns stay correct.
      const std::size_t hash = line.find('#');
      if (hash != std::string_view::npos) line = line.substr(0, hash);
      if (!split_line(line, line_number, &fields, error_)) return false;
      // The line is already counted, so skipped lines do not shift later line numbers.
      if (fields.empty()) continue;
      // A count of 0 means no line with fields has been seen yet; start sets it to at least 1, so
      // it runs once.
      if (ncolumns_ == 0 && !start(fields, line_number)) return false;
      // Without a header, header_line_ stays 0 and never matches, so the first line goes on to
      // add_row as data.
      if (header_line_ == line_number) continue;
      if (!add_row(fields, line_number)) return false;
    }
    if (table_->rows() == 0) {
      *error_ = {0, 0, "no samples: the text has no data line"};
      return false;
    }
    return true;
  }

 private:
  // The first line with fields: header or first row; fixes the column count and the selectors.
  bool start(const std::vector<Field> &fields, long line_number) {
    ncolumns_ = fields.size();
    bool any_number = false;
    // One readable number makes the line a data row: "red 5 nir" is no header, and add_row then
    // refuses "red". A line of only "nan" fields does count as a header.
    for (const Field &f : fields) {
      double v;
      any_number = any_number || parse_number(f.text, &v) == NumberStatus::ok;
    }
    std::vector<std::string> header;
    if (!any_number) {
      header_line_ = line_number;
      for (const Field &f : fields) header.emplace_back(unquote(f.text));
    }
    if (!resolve_column(columns_.class_column, "class", header, ncolumns_, line_number,
                        &class_column_, error_) ||
        !resolve_column(columns_.weight_column, "weight", header, ncolumns_, line_number,
                        &weight_column_, error_))
      return false;
    // The test for 0 or more is needed because both are -1 when neither column was selected.
    if (class_column_ >= 0 && class_column_ == weight_column_) {
      *error_ = {line_number, 0, "the class and the weight column are the same column"};
      return false;
    }
    // Names are stored in column order, the same order in which add_row stores values, so
    // band_names[k] belongs to value k of each row.
    for (std::size_t k = 0; k < ncolumns_; ++k) {
      if (static_cast<int>(k) == class_column_ || static_cast<int>(k) == weight_column_) continue;
      ++table_->nbands;
      if (!header.empty()) table_->band_names.push_back(header[k]);
    }
    if (table_->nbands == 0) {
      *error_ = {line_number, 0, "no band columns: every column is the class or the weight"};
      return false;
    }
    return true;
  }

  bool add_row(const std::vector<Field> &fields, long line_number) {
    if (fields.size() != ncolumns_) {
      // With too many fields the error points at the first surplus one; with too few there is
      // nothing to point at, and 0 stands for the whole line.
      const long column = fields.size() > ncolumns_ ? fields[ncolumns_].column : 0;
      *error_ = {line_number, column,
                 "expected " + std::to_string(ncolumns_) + " values, found " +
                     std::to_string(fields.size())};
      return false;
    }
    // Values go straight into the table, so a refusal midway leaves a partial row behind;
    // parse_sample_text discards it.
    for (std::size_t k = 0; k < ncolumns_; ++k) {
      const Field &f = fields[k];
      double v = 0.0;
      const NumberStatus status = parse_number(f.text, &v);
      if (status != NumberStatus::ok) {
        const char *why = status == NumberStatus::out_of_range ? " is out of range"
                          : status == NumberStatus::not_finite ? " is not a finite number"
                                                                : " is not a number";
        *error_ = {line_number, f.column, quoted(f.text) + why};
        return false;
      }
      if (static_cast<int>(k) == class_column_) {
        // The value is judged, not its spelling: "3.0" and "3e0" pass, "3.5" does not. The range
        // test must come before the cast to long, which is undefined for a double that does not
        // fit.
        if (v != std::floor(v) || v < INT_MIN || v > INT_MAX) {
          *error_ = {line_number, f.column,
                     "class number " + quoted(f.text) + " is not an integer of 32 bits"};
          return false;
        }
        table_->classes.push_back(static_cast<long>(v));
      } else if (static_cast<int>(k) == weight_column_) {
        if (v < 0.0) {
          *error_ = {line_number, f.column, "weight " + quoted(f.text) + " is negative"};
          return false;
        }
        table_->weights.push_back(v);
      } else {
        table_->values.push_back(v);
      }
    }
    // Added last because rows() counts these entries, so a row counts only once all its values are
    // stored.
    table_->lines.push_back(line_number);
    return true;
  }

  const SampleColumns &columns_;
  SampleTable *table_;
  TextError *error_;
  std::size_t ncolumns_ = 0;
  // 0 until a header is found; real line numbers start at 1.
  long header_line_ = 0;
  int class_column_ = -1;
  int weight_column_ = -1;
};

}  // namespace

bool parse_sample_text(const char *data, std::size_t size, const SampleColumns &columns,
                       SampleTable *table, TextError *error) noexcept {
  *table = SampleTable();
  *error = TextError();
  // The parser writes directly into the caller's table, so a refusal and both handlers must all
  // reach the reset below.
  try {
    Parser parser(columns, table, error);
    if (parser.run(std::string_view(data, size))) return true;
  } catch (const std::bad_alloc &) {
    *error = {0, 0, "out of memory"};
  } catch (...) {
    *error = {0, 0, "unexpected failure while reading"};
  }
  *table = SampleTable();
  return false;
}

bool read_sample_file(const std::string &path, const SampleColumns &columns, SampleTable *table,
                      TextError *error) noexcept {
  *table = SampleTable();
  *error = TextError();
  try {
    // A file actually named "-" needs a path such as "./-".
    const bool stdin_input = path == "-";
    // Binary mode leaves the bytes of a named file untouched, so line ends reach the parser as
    // they are stored.
    std::FILE *f = stdin_input ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      *error = {0, 0, std::string("cannot open: ") + std::strerror(errno)};
      return false;
    }
    std::string text;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // errno is saved before fclose, which may overwrite it.
    const int read_errno = std::ferror(f) ? errno : 0;
    // Standard input was not opened here and stays open for the rest of the program.
    if (!stdin_input) std::fclose(f);
    if (read_errno != 0) {
      *error = {0, 0, std::string("cannot read: ") + std::strerror(read_errno)};
      return false;
    }
    // The text dies on return, which is fine because the table holds copies of names and numbers,
    // not views.
    return parse_sample_text(text.data(), text.size(), columns, table, error);
  } catch (const std::bad_alloc &) {
    *error = {0, 0, "out of memory"};
  } catch (...) {
    *error = {0, 0, "unexpected failure while reading"};
  }
  *table = SampleTable();
  return false;
}

std::string format_text_error(const std::string &path, const TextError &error) {
  std::string out = path;
  if (error.line > 0) {
    out += ':' + std::to_string(error.line);
    if (error.column > 0) out += ':' + std::to_string(error.column);
  }
  return out + ": " + error.message;
}

}  // namespace gmmsig
