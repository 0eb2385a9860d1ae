// Fuzz target: the delimited-text sample reader of the programs on arbitrary bytes. The first byte
// picks the class and weight columns (none, by number or by header name); the rest is the text.
// An accepted text gives a consistent table (sizes agree, every value finite, weights >= 0, line
// numbers rising within the text); a refused one gives an empty table and a position in the text.
// A text without carriage returns must read exactly the same with every line end made CRLF.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "textio/sample_text.h"

namespace {

const gmmsig::SampleColumns kColumnChoices[] = {
    {"", ""}, {"1", ""}, {"", "2"}, {"1", "2"}, {"3", "1"}, {"class", ""}, {"", "weight"},
    {"class", "weight"}, {"2", "2"}, {"0", ""}, {"", "99"},
};
constexpr size_t kChoices = sizeof kColumnChoices / sizeof kColumnChoices[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const gmmsig::SampleColumns &columns = kColumnChoices[data[0] % kChoices];
  const char *text = reinterpret_cast<const char *>(data + 1);
  const size_t length = size - 1;
  long line_count = 1;
  for (size_t i = 0; i < length; ++i) line_count += text[i] == '\n';

  gmmsig::SampleTable table;
  gmmsig::TextError error;
  const bool accepted = gmmsig::parse_sample_text(text, length, columns, &table, &error);

  const std::string plain(text, length);
  if (plain.find('\r') == std::string::npos) {
    std::string crlf;
    for (char c : plain) {
      if (c == '\n') crlf.push_back('\r');
      crlf.push_back(c);
    }
    gmmsig::SampleTable table2;
    gmmsig::TextError error2;
    const bool accepted2 =
        gmmsig::parse_sample_text(crlf.data(), crlf.size(), columns, &table2, &error2);
    if (accepted2 != accepted || table2.nbands != table.nbands ||
        table2.band_names != table.band_names || table2.classes != table.classes ||
        table2.lines != table.lines || table2.values.size() != table.values.size() ||
        (!table.values.empty() &&
         std::memcmp(table2.values.data(), table.values.data(),
                     table.values.size() * sizeof(double)) != 0) ||
        table2.weights != table.weights || error2.line != error.line ||
        error2.column != error.column || error2.message != error.message)
      std::abort();
  }

  if (!accepted) {
    if (table.rows() != 0 || !table.values.empty() || !table.classes.empty() ||
        !table.weights.empty() || error.message.empty() || error.line < 0 ||
        error.line > line_count || error.column < 0)
      std::abort();
    if (gmmsig::format_text_error("input.txt", error).find(error.message) == std::string::npos)
      std::abort();
    return 0;
  }

  const size_t rows = table.rows();
  if (rows == 0 || table.nbands < 0 ||
      table.values.size() != rows * static_cast<size_t>(table.nbands) ||
      table.classes.size() != (columns.class_column.empty() ? 0 : rows) ||
      table.weights.size() != (columns.weight_column.empty() ? 0 : rows) ||
      (!table.band_names.empty() && table.band_names.size() != static_cast<size_t>(table.nbands)))
    std::abort();
  for (double v : table.values)
    if (!std::isfinite(v)) std::abort();
  for (double w : table.weights)
    if (!std::isfinite(w) || w < 0) std::abort();
  for (size_t r = 0; r < rows; ++r)
    if (table.lines[r] < 1 || table.lines[r] > line_count ||
        (r > 0 && table.lines[r] <= table.lines[r - 1]))
      std::abort();
  return 0;
}
