// Delimited-text tables: the one reader of lines, fields, quotes, comments, the header line and
// decimal numbers that every table of the project goes through (samples, priors, the label
// columns of the accuracy assessment), with the caps that keep a hostile text from growing a
// reader's memory. Nothing here prints, exits or lets an exception out.
#ifndef GMMSIG_TEXTIO_TABLE_READER_H
#define GMMSIG_TEXTIO_TABLE_READER_H

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <cstdio>   // std::FILE
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gmmsig {

// Where and why a text was refused. line counts from 1 and field (the position of a value on its
// line, as column numbers count) from 1; 0 means "not tied to a line" (an unreadable file, a
// text without samples) or "the whole line".
struct TextError {
  long line = 0;
  long field = 0;
  std::string message;
};

// "path:line: field N: message", leaving out a line or field that is 0.
std::string format_text_error(const std::string &path, const TextError &error);

// The longest line and the longest field a table may hold, in bytes (line end excluded). A
// longer one is refused with its line ("line longer than 16777216 bytes"), so a text without line
// ends (/dev/zero, a binary file) costs at most one line of memory before it is refused. A line
// of 512 bands of 25-digit numbers is 13 KB: these caps are far beyond any honest table.
constexpr std::size_t kMaxTableLineBytes = std::size_t{16} << 20;   // 16 MiB
constexpr std::size_t kMaxTableFieldBytes = std::size_t{64} << 10;  // 64 KiB

// How to read a table.
//
// Lines end with "\n" or "\r\n". Everything from a '#' outside double quotes to the end of a line
// is a comment; lines without fields are skipped. With separator 0, fields are separated by
// blanks or tabs, or by one comma with optional blanks around it; with another separator (',',
// ';', '\t', '|', ...) by that byte alone, blanks around a field not being part of it. A field may
// be written in double quotes ("New York", "a ""b"""), which may hold separators and '#'; a quote
// must close on its line. Two separators in a row, or one at the start or end of a line, make an
// empty field. A UTF-8 byte order mark at the start of the text is not part of it.
//
// Header: the first line with fields after the skipped lines is a header when `header` is set,
// or when none of its fields is a number (see parse_table_number: anything written as a decimal
// number counts, also one out of the range of a double); a first line holding a number is data
// unless `header` is set or `skip_lines` skips it. Header fields are the column names.
struct TableOptions {
  bool header = false;
  long skip_lines = 0;  // lines at the start not read at all (any bytes); negative counts as 0
  char separator = 0;   // 0: blanks, tabs or a comma; else a blank, a tab or ASCII punctuation
                        // other than '"', '#', '.', '+', '-' (letters, digits: refused)
  std::size_t max_line_bytes = kMaxTableLineBytes;    // 0 counts as the default
  std::size_t max_field_bytes = kMaxTableFieldBytes;  // 0 counts as the default
};

// Whether c may be TableOptions::separator: 0 (the default), a blank, a tab, or ASCII
// punctuation other than '"', '#', '.', '+' and '-'.
bool text_separator_allowed(char c);

enum class NumberStatus { ok, not_a_number, out_of_range };

// A decimal number in the C locale's notation, the whole text: an optional sign ('+' or '-'),
// digits with an optional point, an optional exponent. "nan", "inf", hexadecimal, blanks and
// values beyond the range of a double (out_of_range) are refused; *value is set only on ok.
NumberStatus parse_table_number(std::string_view text, double *value);

// Whether a value is a class number: an integer from -2147483648 to 2147483647, every 32-bit int.
// The one rule for class numbers in text columns, training rasters and label rasters.
bool is_class_number(double value);

// A class number: a decimal number (as above) whose value is a class number (is_class_number);
// so 3, +3, 3.0 and 3e0 are one value.
bool parse_class_number(std::string_view text, long *value);

// Reads one table from a file, standard input or a buffer, a line at a time. Typical use:
//
//   TableReader table;
//   if (!table.open(path, options)) fail(format_text_error(path, table.error()));
//   while (table.next()) use(table.fields(), table.line_number());
//   if (!table.ok()) fail(format_text_error(path, table.error()));
//
// open reads up to the first line with fields and decides whether it is the header (see
// TableOptions); next() then gives the data lines (the first line too when it is not the
// header). Memory: one line and its fields; the text itself is never held (a buffer given to
// open_buffer stays the caller's). After a failure every call returns false and error() keeps the
// first failure. Not copyable; one reader, one thread.
class TableReader {
 public:
  TableReader();
  ~TableReader();
  TableReader(const TableReader &) = delete;
  TableReader &operator=(const TableReader &) = delete;

  // Opens path ("-": standard input, which is not closed) and reads up to its first line with
  // fields. false when the file cannot be opened or read (line 0), or when the options or the
  // first lines are refused. A text without any line with fields opens with ncolumns() 0 and no
  // data line; the caller says what it misses. A reader opens once.
  bool open(const std::string &path, const TableOptions &options);
  // As open, reading from a stream the caller opened (binary mode is best) and keeps: the reader
  // neither closes it nor reads before its current position, and counts lines from there.
  bool open_stream(std::FILE *stream, const TableOptions &options);
  // As open, over size bytes at data (any bytes, NULs included; no terminating NUL needed). The
  // bytes must stay valid and unchanged while the reader is used.
  bool open_buffer(const char *data, std::size_t size, const TableOptions &options);

  // The next data line: true with fields() and line_number() set; false at the end of the text or
  // on a failure, ok() tells which. Field counts are not checked here (see check_field_count).
  bool next();

  // The fields of the current line (the first line with fields right after open), valid until the
  // next call of next(); quotes removed, blanks around a field dropped.
  const std::vector<std::string_view> &fields() const;
  long line_number() const;

  // Fields of the first line with fields (0 for a text without one), the header's line (0: no
  // header), the header's fields (empty without one), and the first field of the first line that
  // is a number (from 1; 0 when none is).
  int ncolumns() const;
  long header_line() const;
  const std::vector<std::string> &column_names() const;
  long first_number_field() const;

  // A column selector to a column from 0: digits select by number from 1, anything else by header
  // name (exact match); an empty selector gives -1. false with the error set (the reader then
  // fails) when it names no column: "<what> column 'x' is not in the header line, whose names
  // are ...", or, without a header, "... is a name, but the text has no header line ...".
  bool resolve_column(const std::string &selector, const char *what, int *column);

  // Whether the current line has ncolumns() fields; false with the error set ("expected 3
  // fields, found 2") when not.
  bool check_field_count();

  bool ok() const;
  const TextError &error() const;
  // Bytes of the text read up to the end of the last line read, for progress against the file's
  // size (counted from the stream's position for open_stream).
  std::uint64_t bytes_read() const;

  struct Impl;  // the reader's state, defined in table_reader.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace gmmsig

#endif  // GMMSIG_TEXTIO_TABLE_READER_H
