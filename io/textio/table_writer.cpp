// Table writing: the quoting rule that matches the table reader's splitter, and shortest numbers.
#include "io/textio/table_writer.h"

#include <charconv>  // std::to_chars: shortest round trip, never the locale
#include <cmath>
#include <cstdio>  // snprintf

namespace gmmsig {

std::string shortest_number(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];  // a sign, 17 digits, a point and "e-308" fit easily
  // With no precision given, to_chars yields the shortest digits that read back to the same double
  // (0.1 gives "0.1"). It writes no terminating NUL, so the string must end at r.ptr.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // bytes below; unsigned, they are copied unchanged.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string json_number(double value) {
  return std::isfinite(value) ? shortest_number(value) : "null";
}

std::string table_field(std::string_view text, char separator) {
  if (separator == 0) separator = ',';
  bool quote = text.empty();
  for (char c : text)
    if (c == separator || c == ',' || c == '"' || c == '#' || c == ' ' || c == '\t' || c == '\r' ||
        c == '\n' || c == '\v' || c == '\f')
      quote = true;
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    // The quoting test saw the original text, so a line break still forces quotes although it
    // becomes a blank: a, line feed, b is written "a b".
    out += c == '\n' || c == '\r' ? ' ' : c;
  }
  return out + "\"";
}

void TableWriter::start_field() {
  if (row_fields_++ > 0) text_ += separator_;
}

TableWriter &TableWriter::text(std::string_view value) {
  start_field();
  // An empty value adds no quotes here; row_empty_ stays true, and end_row writes them if this
  // turns out to be the row's one field.
  if (!value.empty()) {
    text_ += table_field(value, separator_);
    row_empty_ = false;
  }
  return *this;
}

TableWriter &TableWriter::number(double value) {
  // Must return before start_field, because empty() calls it too; counting the field twice would
  // shift the later columns.
  if (!std::isfinite(value)) return empty();
  start_field();
  text_ += shortest_number(value);
  row_empty_ = false;
  return *this;
}

TableWriter &TableWriter::integer(long long value) {
  start_field();
  text_ += std::to_string(value);
  row_empty_ = false;
  return *this;
}

TableWriter &TableWriter::empty() {
  start_field();
  return *this;
}

TableWriter &TableWriter::end_row() {
  // Two empty fields already leave a separator on the line, so only a single one needs the quotes.
  // A row without fields ends as a bare line feed.
  if (row_fields_ == 1 && row_empty_) text_ += "\"\"";
  text_ += '\n';
  row_fields_ = 0;
  row_empty_ = true;
  return *this;
}

// Belongs between rows: row_fields_ is not reset, so in mid-row the next field would start its
// line with a separator.
TableWriter &TableWriter::blank_line() {
  text_ += '\n';
  return *this;
}

bool TableWriter::write_to(std::FILE *stream) const {
  if (stream == nullptr) return false;
  return std::fwrite(text_.data(), 1, text_.size(), stream) == text_.size() &&
         std::ferror(stream) == 0;
}

}  // namespace gmmsig
