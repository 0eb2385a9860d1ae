// Streaming reader of delimited-text samples: one sample per line, read a line at a time, so a
// program holds only the rows it keeps (a seeded draw, a block being scored), never the file.
// The text format, the header rules and the class column rules are stated here once; the
// whole-table entries of io/textio/sample_text.h read the same format through this reader.
// Nothing here prints, exits or lets an exception out.
#ifndef GMMSIG_TEXTIO_SAMPLE_READER_H
#define GMMSIG_TEXTIO_SAMPLE_READER_H

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <cstdio>   // std::FILE
#include <memory>
#include <string>
#include <vector>

#include "io/textio/table_reader.h"  // TableOptions, TextError, format_text_error

namespace gmmsig {

// How to read a text of samples: the table format of io/textio/table_reader.h (separator,
// quotes, comments, header rule, skip_lines, byte order mark, line and field caps), and here the
// columns and their values.
//
// Columns: class_column, weight_column, each of other_columns and the items of bands select by
// column number from 1 or by a header name (exact match; a selector of digits is a number); empty
// selects nothing. other_columns are neither bands nor read (an identifier, a class column the
// caller has no use for): their fields may hold anything. bands is a list such as "1-3,5" or
// "red,nir,swir" (io/textio/band_list.h); empty means every column that is not the class, the
// weight or an other column, in file order. Every data row has as many fields as the first line
// with fields. An empty field is an error where a value is needed.
//
// Values: a band or weight value is a decimal number as parse_table_number reads it; "nan",
// "inf", hexadecimal and out-of-range values are refused; weights must be >= 0.
//
// Classes: a class value that parse_class_number takes (an integer from -2147483648 to
// 2147483647 written as a decimal number: 3, +3, 3.0 and 3e0 are one value) is a class number;
// any other value is a name (exact text, quotes removed; an empty name is refused). The class
// column is a name column when any of its values is a name: then every distinct value, numbers
// included, is a class numbered 1, 2, ... in order of first appearance, and its name (as first
// written) is its title. Otherwise each distinct number is a class with that number and no title.
// The choice is known only at the end of the text; rows carry a class index that serves both
// (see SampleReader::classes).
struct TextReadOptions : TableOptions {
  std::string class_column;
  std::string weight_column;
  std::string bands;
  std::vector<std::string> other_columns;
  // More distinct class values than this are refused at the first one beyond (0: no limit).
  // Each class costs memory (a class table entry here, a draw or a model in the caller), so a
  // column of identifiers taken for the class column is better stopped early.
  std::size_t max_classes = 0;
};

// The columns of a text, fixed by its first line with fields.
struct TextLayout {
  int ncolumns = 0;
  long header_line = 0;                   // 0: no header line
  std::vector<std::string> column_names;  // the header's fields; empty without a header line
  std::vector<int> band_columns;          // column of each band (from 0), in band order
  std::vector<std::string> band_names;    // names of the bands; empty without a header line
  int class_column = -1;                  // from 0; -1: none
  int weight_column = -1;                 // from 0; -1: none
  std::vector<int> other_columns;         // from 0, as listed
  int nbands() const { return static_cast<int>(band_columns.size()); }
};

// One class of a class column, in order of first appearance.
struct TextClass {
  long number = 0;      // the class number (see TextReadOptions: the value, or the position)
  std::string name;     // the title: the name in a name column, empty in a number column
  long first_line = 0;  // line of its first row
  std::uint64_t rows = 0;
};

// One data row; the pointer stays valid until the next call of the reader.
struct TextRow {
  const double *values = nullptr;  // nbands values, in band order
  double weight = 1.0;             // 1 without a weight column
  int class_index = -1;            // index into classes() (order of first appearance); -1: none
  long line = 0;                   // line number, from 1
  std::uint64_t row = 0;           // data rows before this one
};

// Rows of a text in blocks, for callers that score or store many rows at a time.
struct SampleBlock {
  std::vector<double> values;      // rows() x nbands, row-major
  std::vector<double> weights;     // one per row (1 without a weight column)
  std::vector<int> class_indices;  // one per row (-1 without a class column)
  std::vector<long> lines;         // one per row
  std::size_t rows() const { return lines.size(); }
};

// Reads one text from a file, standard input or a buffer, row after row. Typical use:
//
//   SampleReader reader;
//   if (!reader.open(path, options)) fail(format_text_error(path, reader.error()));
//   TextRow row;
//   while (reader.next(&row)) use(row);
//   if (!reader.ok()) fail(format_text_error(path, reader.error()));
//   std::vector<TextClass> classes = reader.classes();
//
// Memory: the layout, one line, one row's values and the table of distinct classes; the text
// itself is never held (a buffer given to open_buffer stays the caller's). After a failure every
// call returns false and error() keeps the first failure. Not copyable; one reader, one thread.
class SampleReader {
 public:
  SampleReader();
  ~SampleReader();
  SampleReader(const SampleReader &) = delete;
  SampleReader &operator=(const SampleReader &) = delete;

  // Opens path ("-": standard input, which is not closed) and reads up to its first line with
  // fields, fixing layout(). false when the file cannot be opened or read (line 0), when the
  // options or the column selection are refused, or when the text has no line with fields
  // ("no samples"). A reader opens once.
  bool open(const std::string &path, const TextReadOptions &options);
  // As open, reading from a stream the caller opened (binary mode is best) and keeps: the reader
  // neither closes it nor reads before its current position, and counts lines from there. It
  // must stay open while the reader is used.
  bool open_stream(std::FILE *stream, const TextReadOptions &options);
  // As open, over size bytes at data (any bytes, NULs included; no terminating NUL needed). The
  // bytes must stay valid and unchanged while the reader is used.
  bool open_buffer(const char *data, std::size_t size, const TextReadOptions &options);

  // The next data row into *row. false at the end of the text or on a failure; ok() tells which.
  // A text without any data row fails at its end ("no samples: the text has no data line").
  bool next(TextRow *row);
  // Up to max_rows next rows into *block (emptied first); the count read, 0 at the end or on a
  // failure (ok() tells which). On a failure *block holds no rows.
  std::size_t next_block(std::size_t max_rows, SampleBlock *block);

  bool ok() const;
  const TextError &error() const;
  const TextLayout &layout() const;  // after a successful open

  // The classes seen so far, by class index; their numbers and names are final once next() has
  // returned false with ok(). Empty without a class column.
  std::vector<TextClass> classes() const;
  // Bytes of the text read up to the end of the last line read, for progress against the file's
  // size (counted from the stream's position for open_stream).
  std::uint64_t bytes_read() const;
  // True when the class column is a name column (so far).
  bool named_classes() const;

  struct Impl;  // the reader's state, defined in sample_reader.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace gmmsig

#endif  // GMMSIG_TEXTIO_SAMPLE_READER_H
