// Whole-table reading of delimited-text samples, for callers that keep every row (tests, the fuzz
// target, small inputs). The format and its rules are those of io/textio/sample_reader.h, which
// reads the same text a row at a time without holding it. Nothing here exits, prints or lets an
// exception out.
#ifndef GMMSIG_TEXTIO_SAMPLE_TEXT_H
#define GMMSIG_TEXTIO_SAMPLE_TEXT_H

#include <cstddef>  // std::size_t
#include <string>
#include <vector>

#include "io/textio/sample_reader.h"  // TextError, TextReadOptions, TextClass, format_text_error

namespace gmmsig {

// The class and weight columns alone (see TextReadOptions), for callers that need no more.
struct SampleColumns {
  std::string class_column;
  std::string weight_column;
};

// The samples of a text, in reading order.
struct SampleTable {
  int nbands = 0;                       // values per sample
  std::vector<std::string> band_names;  // from the header line; empty when there is none
  std::vector<double> values;           // rows() x nbands, row-major, all finite
  std::vector<long> classes;            // class number of each row when a class column was selected
  std::vector<double> weights;          // one per row when a weight column was selected
  std::vector<long> lines;              // line number (from 1) of each row
  std::vector<TextClass> class_table;   // the distinct classes, in order of first appearance
  bool named_classes = false;           // the class column is a name column
  std::size_t rows() const { return lines.size(); }
};

// Parses size bytes at data (any bytes, NULs included; need not be NUL-terminated) by the rules
// of TextReadOptions. true with *table filled, or false with *error set and *table emptied.
bool parse_sample_table(const char *data, std::size_t size, const TextReadOptions &options,
                        SampleTable *table, TextError *error) noexcept;
// The same with only a class and a weight column.
bool parse_sample_text(const char *data, std::size_t size, const SampleColumns &columns,
                       SampleTable *table, TextError *error) noexcept;

// Reads the whole file at path ("-" for standard input) as above. Open and read failures
// (missing file, directory, permission) come back as errors with line 0.
bool read_sample_table(const std::string &path, const TextReadOptions &options, SampleTable *table,
                       TextError *error) noexcept;
// The same with only a class and a weight column.
bool read_sample_file(const std::string &path, const SampleColumns &columns, SampleTable *table,
                      TextError *error) noexcept;

}  // namespace gmmsig

#endif  // GMMSIG_TEXTIO_SAMPLE_TEXT_H
