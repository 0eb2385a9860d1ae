// Writing delimited-text tables that the table reader (io/textio/table_reader.h) reads back
// field for field: the quoting rule, the shortest text of a double that reads back to the same
// bits, and a row builder; and the same numbers and strings in JSON reports. Every table the
// project writes (priors, the accuracy report, the classification of text samples) goes through
// here. Nothing here prints or exits.
#ifndef GMMSIG_TEXTIO_TABLE_WRITER_H
#define GMMSIG_TEXTIO_TABLE_WRITER_H

#include <cstddef>  // std::size_t
#include <cstdio>   // std::FILE
#include <string>
#include <string_view>

namespace gmmsig {

// The shortest decimal text that reads back to the same double, bit for bit (with
// parse_table_number, strtod or from_chars; "-0" for negative zero), the same in every locale.
// Not-a-number is "nan" and infinities "inf" and "-inf", which readers of tables refuse: callers
// that may hold them decide what to write (an empty field, null).
std::string shortest_number(double value);

// text as one field of a table with this separator (',' when 0), so that the table reader, with
// this separator or with the default one (blanks, tabs or a comma), reads the same text back: in
// double quotes, inner quotes doubled, when it is empty or holds the separator, a comma, a blank,
// a tab, a quote or '#'. A line break cannot be part of a field (a quote closes on its line):
// each carriage return and line feed is written as a blank.
std::string table_field(std::string_view text, char separator = ',');

// text as a JSON string: in double quotes, with quotes, backslashes and the control bytes (below
// 0x20, and 0x7F) escaped (\" \\ \u00XX), every other byte as it is: the caller gives UTF-8.
std::string json_string(std::string_view text);

// A JSON number: shortest_number where finite, null otherwise (JSON has no not-a-number).
std::string json_number(double value);

// A table built row by row in memory: fields are joined by the separator (',' when 0) and rows
// end with "\n". A row of one empty field is written "" so that it is not read as a blank line.
class TableWriter {
 public:
  explicit TableWriter(char separator = ',') : separator_(separator == 0 ? ',' : separator) {}

  TableWriter &text(std::string_view value);  // quoted as table_field does
  TableWriter &number(double value);          // shortest_number; an empty field when not finite
  TableWriter &integer(long long value);
  TableWriter &empty();  // an empty field
  TableWriter &end_row();
  TableWriter &blank_line();  // an empty line, which readers skip: separates blocks of a report

  const std::string &str() const { return text_; }
  // Forgets the text written so far (a writer that hands rows on as it goes); the row being
  // built, if any, starts again empty.
  void clear() {
    text_.clear();
    row_fields_ = 0;
    row_empty_ = true;
  }
  // Writes the table to stream; false when a write failed or the stream's error flag is set (the
  // caller still checks fclose or the commit of its file).
  bool write_to(std::FILE *stream) const;

 private:
  void start_field();

  char separator_;
  std::string text_;
  std::size_t row_fields_ = 0;
  bool row_empty_ = true;  // every field of the row so far is empty
};

}  // namespace gmmsig

#endif  // GMMSIG_TEXTIO_TABLE_WRITER_H
