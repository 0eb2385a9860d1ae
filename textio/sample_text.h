// Delimited-text samples for the programs: one sample per line, values separated by white space or
// commas, '#' comments, an optional header line, and optional class and weight columns.
// Errors come back as values with the line and column of the offending text; nothing here exits,
// prints or lets an exception out.
#ifndef GMMSIG_TEXTIO_SAMPLE_TEXT_H
#define GMMSIG_TEXTIO_SAMPLE_TEXT_H

#include <cstddef>  // std::size_t
#include <string>
#include <vector>

namespace gmmsig {

// Columns that are not bands. A selector is empty (no such column), a column number counted from
// 1, or a name from the header line.
struct SampleColumns {
  std::string class_column;   // integer class numbers (within the range of a 32-bit int)
  std::string weight_column;  // finite weights >= 0
};

// The samples of a text, in reading order.
struct SampleTable {
  int nbands = 0;                       // values per sample: the columns that are neither selected
  std::vector<std::string> band_names;  // from the header line; empty when there is none
  std::vector<double> values;           // rows() x nbands, row-major, all finite
  std::vector<long> classes;            // one per row when a class column was selected
  std::vector<double> weights;          // one per row when a weight column was selected
  std::vector<long> lines;              // line number (from 1) of each row
  std::size_t rows() const { return lines.size(); }
};

// Where and why a text was refused. line and column count from 1; 0 means "not tied to a line"
// (an unreadable file, a text without samples) or "the whole line".
struct TextError {
  long line = 0;
  long column = 0;
  std::string message;
};

// Parses size bytes at data (any bytes, NULs included; need not be NUL-terminated).
//
// Lines end with "\n" or "\r\n". Everything from '#' to the end of a line is a comment; blank
// lines are skipped. Fields are separated by blanks, tabs or one comma with optional blanks
// around it; an empty field (two commas in a row, a comma at the start or end of a line) is an
// error. The first line with fields is a header when none of its fields is a number; its fields
// are column names (surrounding double quotes removed). Every row must have as many fields as the
// first row (or header). A value is a decimal number in the C locale's notation (optional sign,
// digits, point, exponent); "nan", "inf", hexadecimal and out-of-range values are refused.
//
// Returns true with *table filled, or false with *error set and *table emptied. A text with no
// data row is refused. Never throws; running out of memory is reported as an error.
bool parse_sample_text(const char *data, std::size_t size, const SampleColumns &columns,
                       SampleTable *table, TextError *error) noexcept;

// Reads the whole file at path ("-" for standard input) and parses it as above. Open and read
// failures (missing file, directory, permission) come back as errors with line 0.
bool read_sample_file(const std::string &path, const SampleColumns &columns, SampleTable *table,
                      TextError *error) noexcept;

// "path:line:column: message", leaving out a line or column that is 0.
std::string format_text_error(const std::string &path, const TextError &error);

}  // namespace gmmsig

#endif  // GMMSIG_TEXTIO_SAMPLE_TEXT_H
