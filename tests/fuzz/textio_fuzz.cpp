// Fuzz target: the delimited-text sample reader of the programs on arbitrary bytes. The first byte
// picks the columns (class and weight by number or by header name, band lists) and the second
// the reading rules (separator, header, skipped lines, a class limit); the rest is the text. An
// accepted text gives a consistent table (sizes agree, every value finite, weights >= 0, line
// numbers rising, every row's class in the class table, numbering by the table's rule); a refused
// one gives an empty table and a position in the text. A text without carriage returns must read
// exactly the same with every line end made CRLF, and row by row in small blocks exactly as whole.
// The same text through the table reader gives lines whose fields the table writer writes so that
// they read back the same, field for field; small line and field caps are honoured.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <string_view>
#include <vector>

#include "io/textio/sample_reader.h"
#include "io/textio/sample_text.h"
#include "io/textio/table_reader.h"
#include "io/textio/table_writer.h"

namespace {

struct ColumnChoice {
  const char *class_column, *weight_column, *bands;
};
const ColumnChoice kColumnChoices[] = {
    {"", "", ""},    {"1", "", ""},        {"", "2", ""},      {"1", "2", ""},
    {"3", "1", ""},  {"class", "", ""},    {"", "weight", ""}, {"class", "weight", ""},
    {"2", "2", ""},  {"0", "", ""},        {"", "99", ""},     {"1", "", "2-3"},
    {"", "", "2,1"}, {"class", "", "b,a"}, {"1", "", "1"},     {"", "", "1-2,2"},
};
constexpr size_t kColumns = sizeof kColumnChoices / sizeof kColumnChoices[0];
const char kSeparators[] = {0, ',', ';', '\t', '|', '.'};
constexpr size_t kSeparatorCount = sizeof kSeparators;

bool same(const gmmsig::SampleTable &a, const gmmsig::SampleTable &b) {
  if (a.nbands != b.nbands || a.band_names != b.band_names || a.classes != b.classes ||
      a.lines != b.lines || a.weights != b.weights || a.values.size() != b.values.size() ||
      a.named_classes != b.named_classes || a.class_table.size() != b.class_table.size())
    return false;
  for (size_t i = 0; i < a.class_table.size(); ++i)
    if (a.class_table[i].number != b.class_table[i].number ||
        a.class_table[i].name != b.class_table[i].name ||
        a.class_table[i].rows != b.class_table[i].rows)
      return false;
  return a.values.empty() ||
         std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(double)) == 0;
}

bool same(const gmmsig::TextError &a, const gmmsig::TextError &b) {
  return a.line == b.line && a.field == b.field && a.message == b.message;
}

// Every line of a table as its fields: the header's, then the data lines'.
bool table_lines(const char *text, size_t length, const gmmsig::TableOptions &options,
                 std::vector<std::vector<std::string>> *lines, gmmsig::TextError *error) {
  gmmsig::TableReader table;
  lines->clear();
  if (!table.open_buffer(text, length, options)) {
    *error = table.error();
    return false;
  }
  if (table.header_line() != 0) lines->push_back(table.column_names());
  while (table.next()) {
    std::vector<std::string> fields;
    for (std::string_view f : table.fields()) fields.emplace_back(f);
    lines->push_back(fields);
  }
  *error = table.error();
  return table.ok();
}

void table_round_trip(const char *text, size_t length, const gmmsig::TableOptions &options) {
  std::vector<std::vector<std::string>> lines;
  gmmsig::TextError error;
  if (!table_lines(text, length, options, &lines, &error)) {
    if (error.message.empty()) std::abort();
    return;
  }
  const size_t max_field =
      options.max_field_bytes == 0 ? gmmsig::kMaxTableFieldBytes : options.max_field_bytes;
  gmmsig::TableWriter writer(
      options.separator == ' ' || options.separator == '\t' ? ',' : options.separator);
  writer.text("written").end_row();  // a first line of its own: read back as the header
  bool line_breaks = false;
  for (const std::vector<std::string> &fields : lines) {
    for (const std::string &f : fields) {
      if (f.size() > max_field) std::abort();
      line_breaks = line_breaks || f.find_first_of("\r\n") != std::string::npos;
      writer.text(f);
    }
    writer.end_row();
  }
  if (line_breaks) return;  // written as blanks: not the same text
  gmmsig::TableOptions back_options;
  back_options.header = true;
  back_options.separator =
      options.separator == ' ' || options.separator == '\t' ? ',' : options.separator;
  std::vector<std::vector<std::string>> back;
  const std::string &written = writer.str();
  if (!table_lines(written.data(), written.size(), back_options, &back, &error)) std::abort();
  back.erase(back.begin());
  // A line of one empty field is written "" and read back as such; other lines read back whole.
  if (back != lines) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const ColumnChoice &choice = kColumnChoices[data[0] % kColumns];
  gmmsig::TextReadOptions options;
  options.class_column = choice.class_column;
  options.weight_column = choice.weight_column;
  options.bands = choice.bands;
  options.separator = kSeparators[data[1] % kSeparatorCount];
  options.header = (data[1] / kSeparatorCount) % 2 == 1;
  options.skip_lines = static_cast<long>((data[1] / kSeparatorCount / 2) % 3);
  options.max_classes = (data[1] / kSeparatorCount / 6) % 2 == 1 ? 3 : 0;
  const char *text = reinterpret_cast<const char *>(data + 2);
  const size_t length = size - 2;
  long line_count = 1;
  for (size_t i = 0; i < length; ++i) line_count += text[i] == '\n';

  gmmsig::SampleTable table;
  gmmsig::TextError error;
  const bool accepted = gmmsig::parse_sample_table(text, length, options, &table, &error);

  gmmsig::TableOptions table_options = options;
  if ((data[1] / kSeparatorCount / 12) % 2 == 1) {
    table_options.max_line_bytes = 200;
    table_options.max_field_bytes = 20;
  }
  table_round_trip(text, length, table_options);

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
        gmmsig::parse_sample_table(crlf.data(), crlf.size(), options, &table2, &error2);
    if (accepted2 != accepted || !same(table, table2) || !same(error, error2)) std::abort();
  }

  // Blocks of three rows give the rows, the error and the classes of the whole reading (a
  // refused text may give whole blocks before the one that meets its error).
  {
    gmmsig::SampleReader reader;
    gmmsig::SampleBlock block;
    size_t rows = 0;
    bool opened = reader.open_buffer(text, length, options);
    while (opened && reader.next_block(3, &block) > 0) {
      if (block.rows() > 3) std::abort();
      for (size_t r = 0; r < block.rows(); ++r, ++rows) {
        if (accepted &&
            (rows >= table.rows() || block.lines[r] != table.lines[rows] ||
             std::memcmp(&block.values[r * table.nbands], &table.values[rows * table.nbands],
                         sizeof(double) * table.nbands) != 0))
          std::abort();
      }
    }
    if (reader.ok() != accepted || (accepted && rows != table.rows()) ||
        (!accepted && !same(reader.error(), error)))
      std::abort();
  }

  if (!accepted) {
    if (table.rows() != 0 || !table.values.empty() || !table.classes.empty() ||
        !table.weights.empty() || error.message.empty() || error.line < 0 ||
        error.line > line_count || error.field < 0)
      std::abort();
    if (gmmsig::format_text_error("input.txt", error).find(error.message) == std::string::npos)
      std::abort();
    return 0;
  }

  const size_t rows = table.rows();
  const bool with_class = !options.class_column.empty();
  if (rows == 0 || table.nbands < 1 ||
      table.values.size() != rows * static_cast<size_t>(table.nbands) ||
      table.classes.size() != (with_class ? rows : 0) ||
      table.weights.size() != (options.weight_column.empty() ? 0 : rows) ||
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
  // Classes: named ones are numbered 1, 2, ... by first appearance, numbered ones keep their
  // value without a title; every row's class is in the table and the row counts add up.
  uint64_t counted = 0;
  for (size_t i = 0; i < table.class_table.size(); ++i) {
    const gmmsig::TextClass &c = table.class_table[i];
    if (table.named_classes ? c.number != static_cast<long>(i) + 1 : !c.name.empty()) std::abort();
    if (c.rows == 0 || c.number < -2147483648L || c.number > 2147483647L) std::abort();
    counted += c.rows;
  }
  if (counted != table.classes.size() || (with_class && table.class_table.empty()) ||
      (options.max_classes > 0 && table.class_table.size() > options.max_classes))
    std::abort();
  return 0;
}
