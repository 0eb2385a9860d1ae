// Tests of the delimited-text tables: the caps of the table reader, the table writer's quoting and
// numbers read back, UTF-8 names; the sample reader: accepted layouts, selected columns, class
// names, header rules, refused input with the line and field the message points at, streaming
// from a file in pieces; and the band-list parser.
#include <gtest/gtest.h>
#include <unistd.h>  // mkstemp, close

#include <cstdio>
#include <string>
#include <vector>

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "io/textio/band_list.h"
#include "io/textio/sample_reader.h"
#include "io/textio/sample_text.h"
#include "io/textio/table_reader.h"
#include "io/textio/table_writer.h"
#include "io/textio/utf8.h"

namespace {

using gmmsig::SampleColumns;
using gmmsig::SampleTable;
using gmmsig::TextError;
using gmmsig::TextReadOptions;

// Passes the length along with the pointer, so a text with a NUL byte inside reaches the parser
// whole. Without columns the whole line is bands: neither a class nor a weight column is set.
bool parse(const std::string &text, SampleTable *table, TextError *error,
           const SampleColumns &columns = {}) {
  return gmmsig::parse_sample_text(text.data(), text.size(), columns, table, error);
}

// The options come second here, which keeps this overload apart from the one above. Tests take it
// when they need a separator, a band list, a header rule or a class limit, which SampleColumns
// does not carry.
bool parse(const std::string &text, const TextReadOptions &options, SampleTable *table,
           TextError *error) {
  return gmmsig::parse_sample_table(text.data(), text.size(), options, table, error);
}

// The column may be a name from the header line or a number counted from 1, written as text:
// "class" or "1".
TextReadOptions with_class(const std::string &column) {
  TextReadOptions o;
  o.class_column = column;
  return o;
}

// A temporary file holding text, removed with the object.
class TempFile {
 public:
  // mkstemp writes the name it chose over the X's of path_, so path_ has to be a writable array of
  // this object. fdopen takes over the descriptor, and fclose then flushes and closes both, so the
  // text is on disk before a test opens the file by its path.
  explicit TempFile(const std::string &text) {
    const int fd = mkstemp(path_);
    EXPECT_GE(fd, 0);
    FILE *f = fdopen(fd, "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ~TempFile() { std::remove(path_); }
  const char *path() const { return path_; }

 private:
  // The six X's must end the string, since mkstemp replaces exactly them. The name takes 22
  // characters and a NUL, which fits in 32.
  char path_[32] = "/tmp/textio_testXXXXXX";
};

// Lines and fields beyond their caps are refused with their line, from a buffer and from a file
// read in chunks alike; text up to the caps reads whole.
TEST(TableReader, LineAndFieldCaps) {
  // Small caps let short texts reach the limits: 40 bytes for a line, 8 for a field.
  gmmsig::TableOptions small;
  small.max_line_bytes = 40;
  small.max_field_bytes = 8;
  // The first text sits exactly on both caps: its last line is four fields of 7 bytes with their
  // commas, 32 bytes, plus 8 more, 40 in total. The quotes around 1234,678 do not count towards
  // the 8. In the third text the doubled quote counts as one byte, which still makes 9. The 41 x's
  // break both caps, and the line cap is the one reported.
  const struct {
    std::string text;
    const char *error;  // "" when accepted
  } cases[] = {
      {"a,b\n12345678,\"1234,678\"\n1234567,1234567,1234567,1234567,12345678\n", ""},
      {"a,b\n123456789,1\n", "2: field 1: field longer than 8 bytes, the longest a field may be"},
      {"a,b\n1,\"12345678\"\"\"\n", "2: field 2: field longer than 8 bytes"},
      {"a\n" + std::string(41, 'x') + "\nb\n", "2: line longer than 40 bytes"},
      {std::string(41, 'x'), "1: line longer than 40 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    TempFile file(c.text);
    for (int from_file = 0; from_file < 2; ++from_file) {
      gmmsig::TableReader table;
      // open can already fail when the first line is too long, so the loop below runs only after a
      // successful open, and the error is looked at once for both ways of failing.
      const bool opened = from_file ? table.open(file.path(), small)
                                    : table.open_buffer(c.text.data(), c.text.size(), small);
      while (opened && table.next()) {
      }
      const std::string said = gmmsig::format_text_error("t", table.error());
      if (*c.error == '\0') {
        EXPECT_TRUE(table.ok()) << said;
      } else {
        EXPECT_FALSE(table.ok());
        // rfind with position 0 tests for a prefix, so the table above can leave out the tail of a
        // message. "t" stands in for the file name in front of the line number.
        EXPECT_EQ(said.rfind(std::string("t:") + c.error, 0), 0u) << said;
      }
    }
  }
  // The defaults: a file without line ends is refused at 16 MiB, not read to its end.
  gmmsig::TableReader zero;
  // The device yields NUL bytes without end and never a line feed. The cap must therefore be
  // checked while the line is still growing; a check made after finding the line end would never
  // run. The failure comes from open itself, which has to read the first line.
  EXPECT_FALSE(zero.open("/dev/zero", gmmsig::TableOptions()));
  EXPECT_EQ(gmmsig::format_text_error("/dev/zero", zero.error()),
            "/dev/zero:1: line longer than 16777216 bytes, the longest a line may be (is it a "
            "text table?)");
}

// The writer quotes what the reader would split or drop, and its numbers read back bit for bit.
TEST(TableWriter, QuotingAndNumbersReadBack) {
  // Each text here needs its own decision: a comma, a blank, a quote or a leading '#' forces
  // quotes, while an empty field at the end of a longer row is written as nothing after its comma.
  gmmsig::TableWriter t;
  t.text("plain").text("a,b").text("two words").text("say \"hi\"").text("#1").text("").end_row();
  // NaN has no spelling that reads back as a number, so it becomes an empty field; negative zero
  // keeps its sign as -0.
  t.number(0.1).number(-0.0).number(1e300).number(std::nan("")).integer(-7).end_row();
  // A row whose single field is empty is written as a pair of quotes, because a blank line would
  // be skipped on reading and the row lost.
  t.empty().end_row();
  // A line break inside a field is turned into a blank, so that one row stays one line.
  t.text("line\nbreak").end_row();
  EXPECT_EQ(t.str(),
            "plain,\"a,b\",\"two words\",\"say \"\"hi\"\"\",\"#1\",\n0.1,-0,1e+300,,-7\n\"\"\n"
            "\"line break\"\n");
  // Read back with the comma and with the default separator: the same fields.
  for (char separator : {',', '\0'}) {
    // The separator '\0' stands for the default, where blanks separate as well as commas. That is
    // why "two words" had to be quoted although it holds no comma.
    gmmsig::TableOptions options;
    options.header = true;
    options.separator = separator;
    gmmsig::TableReader table;
    ASSERT_TRUE(table.open_buffer(t.str().data(), t.str().size(), options));
    EXPECT_EQ(table.column_names(),
              (std::vector<std::string>{"plain", "a,b", "two words", "say \"hi\"", "#1", ""}));
    ASSERT_TRUE(table.next());
    // Starting from 1.0 shows that the parser really stores a value.
    double v = 1.0;
    ASSERT_EQ(gmmsig::parse_table_number(table.fields()[1], &v), gmmsig::NumberStatus::ok);
    // Negative zero compares equal to 0.0, so the sign has to be tested separately.
    EXPECT_TRUE(v == 0.0 && std::signbit(v));
    ASSERT_TRUE(table.next());
    EXPECT_EQ(table.fields(), std::vector<std::string_view>{""});
  }
  // Shortest round trip over awkward doubles.
  for (double x : {0.1, 1.0 / 3.0, 5e-324, std::numeric_limits<double>::max(), -123456789.125,
                   2.2250738585072014e-308}) {
    // The list includes 5e-324, the smallest subnormal double, the largest finite double, and the
    // smallest normal one, where too few digits or a careless conversion would show first.
    double back = 0.0;
    const std::string text = gmmsig::shortest_number(x);
    ASSERT_EQ(gmmsig::parse_table_number(text, &back), gmmsig::NumberStatus::ok) << text;
    // Comparing bytes is stricter than ==, which would let a lost sign of zero pass.
    EXPECT_EQ(std::memcmp(&back, &x, sizeof x), 0) << text;
  }
  // Seventeen digits would also read back, but would print 0.29999999999999999; the shortest text
  // that gives the same double is wanted.
  EXPECT_EQ(gmmsig::shortest_number(0.3), "0.3");
}

// JSON reports: control bytes and DEL escaped, quotes and backslashes too, UTF-8 kept as it is;
// numbers as the tables write them, null where JSON has none.
TEST(TableWriter, JsonStringsAndNumbers) {
  EXPECT_EQ(gmmsig::json_string("say \"a\\b\"\tnew\nline\x7f for\xC3\xAAt"),
            "\"say \\\"a\\\\b\\\"\\u0009new\\u000aline\\u007f for\xC3\xAAt\"");
  // The explicit length is needed, since a string built from the literal alone would end at the
  // NUL and be empty.
  EXPECT_EQ(gmmsig::json_string(std::string("\0", 1)), "\"\\u0000\"");
  EXPECT_EQ(gmmsig::json_number(0.1), "0.1");
  EXPECT_EQ(gmmsig::json_number(-0.0), "-0");
  for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) EXPECT_EQ(gmmsig::json_number(v), "null");
}

// Text is judged sequence by sequence, not as a whole: valid UTF-8 sequences are copied, and a
// byte that belongs to none is taken as Latin-1 and written as two bytes. For 0xEA the top two
// bits give 0xC3 and the low six give 0xAA.
TEST(Utf8, LatinOneBytesBecomeUtf8AndValidTextStays) {
  EXPECT_EQ(gmmsig::utf8_text("for\xC3\xAAt"), "for\xC3\xAAt");              // UTF-8 already
  EXPECT_EQ(gmmsig::utf8_text("for\xEAt"), "for\xC3\xAAt");                  // Latin-1 e circumflex
  EXPECT_EQ(gmmsig::utf8_text("\xC3\xA9t\xE9"), "\xC3\xA9t\xC3\xA9");        // mixed
  // These three bytes have the shape of a UTF-8 sequence but would encode U+D800, which UTF-8
  // forbids, so each byte is converted on its own and three bytes become six.
  EXPECT_EQ(gmmsig::utf8_text("\xED\xA0\x80"), "\xC3\xAD\xC2\xA0\xC2\x80");  // a surrogate
  // Bytes that can never start a valid sequence, such as 0xC0, 0xF5 and 0xFF, must still give
  // valid output.
  EXPECT_TRUE(gmmsig::valid_utf8(gmmsig::utf8_text("\xC0\xAF\xFF\xF5\x80\x80\x80")));
  EXPECT_FALSE(gmmsig::valid_utf8("\xC0\xAF"));  // overlong
  EXPECT_EQ(gmmsig::shortened_text("short", 40), "short");
  // The limit includes the three dots: of five characters allowed, two are left for the text.
  EXPECT_EQ(gmmsig::shortened_text("abcdefgh", 5), "ab...");
  // Characters, not bytes: five two-byte letters cut to four characters.
  EXPECT_EQ(gmmsig::shortened_text("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), "\xC3\xA9...");
}

TEST(SampleText, SeparatorsCommentsHeaderAndLineEnds) {
  // Blanks, tabs, commas with blanks around them, CRLF, comments and blank lines all read alike.
  const std::string text =
      "# two bands\r\n"
      "red, \"nir\"\r\n"
      "\r\n"
      "1 2\r\n"
      "  3,\t4   # trailing comment\n"
      "+5 , -6e-1\n"
      ".5,7.";
  // The second line holds no number, so it is taken as the header without any option; the comment
  // line before it does not count as the first line.
  SampleTable t;
  TextError e;
  ASSERT_TRUE(parse(text, &t, &e)) << e.message;
  EXPECT_EQ(t.nbands, 2);
  EXPECT_EQ(t.band_names, (std::vector<std::string>{"red", "nir"}));
  EXPECT_EQ(t.values, (std::vector<double>{1, 2, 3, 4, 5, -0.6, 0.5, 7}));
  EXPECT_EQ(t.lines, (std::vector<long>{4, 5, 6, 7}));
  EXPECT_TRUE(t.classes.empty());
  EXPECT_TRUE(t.weights.empty());
}

TEST(SampleText, ExplicitSeparatorsAndQuotedFields) {
  // With a separator of its own, blanks are part of a field (trimmed at its ends), quotes hold
  // separators, '#' and doubled quotes, and an empty field is allowed in a column not read.
  TextReadOptions o = with_class("city");
  o.separator = ';';
  // Band numbers count the columns of the file, not the bands: 3-4 means x and "y;#", with id and
  // city before them.
  o.bands = "3-4";
  const std::string text =
      "id; city ;x;\"y;#\"\n"
      ";New York;1.5;2\n"
      "\"7\";\"a \"\"b\"\"; c\";3;4 # note\n";
  SampleTable t;
  TextError e;
  // The blanks around city in the header are trimmed, otherwise the class column would not be
  // found by name. The id of the first row is empty, which is accepted because that column is
  // neither class, weight nor band.
  ASSERT_TRUE(parse(text, o, &t, &e)) << e.message;
  EXPECT_EQ(t.band_names, (std::vector<std::string>{"x", "y;#"}));
  EXPECT_EQ(t.values, (std::vector<double>{1.5, 2, 3, 4}));
  ASSERT_EQ(t.class_table.size(), 2u);
  EXPECT_EQ(t.class_table[0].name, "New York");
  EXPECT_EQ(t.class_table[1].name, "a \"b\"; c");
}

TEST(SampleText, ClassAndWeightColumnsByNumberAndName) {
  const std::string text = "b1 class b2 w\n1 3 2 0.5\n4 -7 5 0\n6 3.0 7 1\n";
  SampleTable t;
  TextError e;
  // The class column is given by number and the weight column by its header name; the two ways can
  // be mixed. What remains, b1 and b2, becomes the bands.
  ASSERT_TRUE(parse(text, &t, &e, {"2", "w"})) << e.message;
  EXPECT_EQ(t.nbands, 2);
  EXPECT_EQ(t.band_names, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(t.values, (std::vector<double>{1, 2, 4, 5, 6, 7}));
  // Integers keep their value as class number; 3 and 3.0 are one class; no titles.
  EXPECT_EQ(t.classes, (std::vector<long>{3, -7, 3}));
  EXPECT_FALSE(t.named_classes);
  ASSERT_EQ(t.class_table.size(), 2u);
  EXPECT_EQ(t.class_table[0].number, 3);
  EXPECT_EQ(t.class_table[0].name, "");
  EXPECT_EQ(t.class_table[0].rows, 2u);
  EXPECT_EQ(t.class_table[0].first_line, 2);
  // A row of weight 0 is kept like the others, so values, classes and weights stay in step row by
  // row.
  EXPECT_EQ(t.weights, (std::vector<double>{0.5, 0, 1}));
}

TEST(SampleText, NameColumnsNumberClassesByFirstAppearance) {
  struct Case {
    const char *column;  // the class column's values, one per row
    std::vector<long> classes;
    std::vector<std::string> titles;  // empty: a number column
  };
  // When a column turns out to hold names, its classes are numbered 1, 2, 3 in order of
  // appearance, even those already read as numbers: in "5 3000000000" the 5 becomes class 1. Equal
  // numbers remain one class whatever their spelling, so 10.0 joins the class titled "10". A
  // fraction such as 2.5 is enough to make the column names.
  const Case cases[] = {
      // One name makes the whole column names, numbers included, titled as first written.
      {"10 20 x 10.0 20", {1, 2, 3, 1, 2}, {"10", "20", "x"}},
      {"setosa versicolor setosa virginica", {1, 2, 1, 3}, {"setosa", "versicolor", "virginica"}},
      {"\"b\" a b", {1, 2, 1}, {"b", "a"}},
      // Every 32-bit int is a number, as a raster label is; beyond that range an integer is a name.
      {"5 3000000000", {1, 2}, {"5", "3000000000"}},
      {"-2147483649 -2147483648", {1, 2}, {"-2147483649", "-2147483648"}},
      {"2147483648 2147483647", {1, 2}, {"2147483648", "2147483647"}},
      {"-2147483648 2147483647 0 -2147483648.0", {-2147483648L, 2147483647, 0, -2147483648L}, {}},
      {"2.5 2", {1, 2}, {"2.5", "2"}},
  };
  for (const Case &c : cases) {
    // Turns the list of values into a table with one value per row and the row number as its one
    // band. "setosa versicolor" becomes the lines "setosa 0" and "versicolor 1" under the header.
    std::string text = "class a\n";
    std::string values = c.column;
    std::size_t pos = 0;
    for (int row = 0;; ++row) {
      // After the last value find returns npos, which substr takes as "to the end"; the loop then
      // stops once that row is added.
      const std::size_t blank = values.find(' ', pos);
      text += values.substr(pos, blank == std::string::npos ? blank : blank - pos) + " " +
              std::to_string(row) + "\n";
      if (blank == std::string::npos) break;
      pos = blank + 1;
    }
    SampleTable t;
    TextError e;
    ASSERT_TRUE(parse(text, with_class("class"), &t, &e)) << c.column << ": " << e.message;
    EXPECT_EQ(t.classes, c.classes) << c.column;
    EXPECT_EQ(t.named_classes, !c.titles.empty()) << c.column;
    std::vector<std::string> titles;
    // In a number column the classes have empty names, so the collected list stays empty and
    // matches an empty titles entry.
    for (const gmmsig::TextClass &k : t.class_table)
      if (!k.name.empty()) titles.push_back(k.name);
    EXPECT_EQ(titles, c.titles) << c.column;
  }
}

TEST(SampleText, ClassLimitStopsAColumnOfIdentifiers) {
  TextReadOptions o = with_class("1");
  // The limit counts distinct classes, not rows: 7, 8, 7 makes two and is accepted, while x on the
  // fourth line would be the third and is refused there.
  o.max_classes = 2;
  SampleTable t;
  TextError e;
  ASSERT_TRUE(parse("7 1\n8 1\n7 2\n", o, &t, &e)) << e.message;
  EXPECT_FALSE(parse("7 1\n8 1\n7 2\nx 3\n", o, &t, &e));
  EXPECT_EQ(gmmsig::format_text_error("ids.txt", e),
            "ids.txt:4: field 1: 'x' would be class 3; at most 2 distinct classes are allowed (is "
            "it the right class column?)");
}

TEST(SampleText, HeaderRules) {
  SampleTable t;
  TextError e;
  // A first line that holds a number is data; the header option makes it the header, and
  // skipping it reads what follows.
  const std::string years = "class 2019 2020\n1 5 6\n2 7 8\n";
  // 2019 and 2020 make the first line data, so its word "class" is refused as a band value.
  EXPECT_FALSE(parse(years, &t, &e));
  EXPECT_EQ(gmmsig::format_text_error("y.txt", e), "y.txt:1: field 1: 'class' is not a number");
  // Asking for the column by name fails for the same reason, but with another message: without a
  // header there are no names to look in.
  EXPECT_FALSE(parse(years, &t, &e, {"class", ""}));
  EXPECT_EQ(e.message,
            "class column 'class' is a name, but the text has no header line: line 1 holds a "
            "number (field 2), so it is read as data; --header reads it as the header");
  TextReadOptions o = with_class("class");
  o.header = true;
  ASSERT_TRUE(parse(years, o, &t, &e)) << e.message;
  EXPECT_EQ(t.band_names, (std::vector<std::string>{"2019", "2020"}));
  EXPECT_EQ(t.classes, (std::vector<long>{1, 2}));
  // With the first line skipped there are no names left, so the class column has to be given by
  // number.
  o = with_class("1");
  o.skip_lines = 1;
  ASSERT_TRUE(parse(years, o, &t, &e)) << e.message;
  EXPECT_TRUE(t.band_names.empty());
  EXPECT_EQ(t.lines, (std::vector<long>{2, 3}));
  // Skipped lines are not read at all, and the line after them may be a header.
  o = TextReadOptions();
  o.skip_lines = 2;
  // The two skipped lines hold a control byte, an invalid UTF-8 byte, an unclosed quote and empty
  // fields, which would be refused if they were parsed.
  ASSERT_TRUE(parse("\x01\xff garbage \"\n,,,\na b\n1 2\n", o, &t, &e)) << e.message;
  EXPECT_EQ(t.band_names, (std::vector<std::string>{"a", "b"}));
  // Numbers out of range are still numbers: such a line is refused data, not a header.
  EXPECT_FALSE(parse("1e999 -1e999\n1 2\n", &t, &e));
  EXPECT_EQ(gmmsig::format_text_error("x.csv", e), "x.csv:1: field 1: '1e999' is out of range");
}

TEST(SampleText, BandSelection) {
  SampleTable t;
  TextError e;
  TextReadOptions o = with_class("label");
  // The order of the list is the order of the bands: swir is column 4, then come columns 1 and 2,
  // so the row 1 2 3 4 gives 4, 1, 2.
  o.bands = "swir, 1-2";
  ASSERT_TRUE(parse("red nir label swir\n1 2 3 4\n5 6 7 8\n", o, &t, &e)) << e.message;
  EXPECT_EQ(t.band_names, (std::vector<std::string>{"swir", "red", "nir"}));
  EXPECT_EQ(t.values, (std::vector<double>{4, 1, 2, 8, 5, 6}));
  o.bands = "1-3";
  EXPECT_FALSE(parse("red nir label swir\n1 2 3 4\n", o, &t, &e));
  EXPECT_EQ(e.message, "bands: column 3 is the class column; it cannot also be a band");
  // Columns not read may hold anything; they are not bands.
  TextReadOptions other = with_class("label");
  // Columns to leave out can be given by name or number; here 4 is note. With no band list,
  // whatever is not class, weight or left out becomes a band, which leaves red and nir.
  other.other_columns = {"id", "4"};
  ASSERT_TRUE(
      parse("\xEF\xBB\xBFid,red,label,note,nir\nA-7,1,3,,4\n,5,3,\"x, y\",6\n", other, &t, &e))
      << e.message;
  EXPECT_EQ(t.band_names, (std::vector<std::string>{"red", "nir"}))
      << "the byte order mark is not part of the first name";
  EXPECT_EQ(t.values, (std::vector<double>{1, 4, 5, 6}));
  // Naming a column both as a band and as one not read is refused instead of letting either choice
  // win.
  other.bands = "1-2";
  EXPECT_FALSE(parse("id,red,label,note,nir\n1,2,3,4,5\n", other, &t, &e));
  EXPECT_EQ(e.message, "bands: column 1 is a column not read; it cannot also be a band");
  o.bands = "blue";
  EXPECT_FALSE(parse("red nir label swir\n1 2 3 4\n", o, &t, &e));
  EXPECT_EQ(e.message,
            "bands: 'blue' is neither a column number from 1 to 4 nor a name in the header "
            "line, whose names are 'red', 'nir', 'label', 'swir'");
}

TEST(SampleText, RefusedInputNamesLineAndField) {
  // A field of 0 means that the message concerns the whole line, and a line of 0 the whole text.
  // The separator 0 is the default one.
  struct Case {
    const char *text;
    SampleColumns columns;
    char separator;
    long line, field;
    const char *message;
  };
  // A row that is too long points at its first surplus field, one that is too short at no field. A
  // wrong count is reported before an empty field: with tabs, "3\t\t4" has three fields and the
  // message speaks of the count. With a tab as separator a blank belongs to the field, hence '4
  // 5'. A comma at the end of a line opens one more, empty field. Only the first line can be a
  // header, so 'u' on the second is a bad number.
  const Case cases[] = {
      {"1 2\n3 x\n", {}, 0, 2, 2, "'x' is not a number"},
      {"1 2\n3 4 5\n", {}, 0, 2, 3, "expected 2 fields, found 3"},
      {"1 2 3\n3 4\n", {}, 0, 2, 0, "expected 3 fields, found 2"},
      {"1,,2\n", {}, 0, 1, 2, "empty field"},
      {",1\n", {}, 0, 1, 1, "empty field"},
      {"1,2,\n", {}, 0, 1, 3, "empty field"},
      {"1;2\n3\n", {}, ';', 2, 0, "expected 2 fields, found 1"},
      {"1;2\n3; \n", {}, ';', 2, 2, "empty field"},
      {"1\t2\n3\t\t4\n", {}, '\t', 2, 3, "expected 2 fields, found 3"},
      {"1\t2\n3 \t 4 5\n", {}, '\t', 2, 2, "'4 5' is not a number"},
      {"1 \"2\n", {}, 0, 1, 2, "the quote does not close"},
      {"1 \"2\"3\n", {}, 0, 1, 2, "text after the closing quote"},
      {"1;\"2\" 3\n", {}, ';', 1, 2, "text after the closing quote"},
      {"1 nan\n", {}, 0, 1, 2, "'nan' is not a number"},
      {"1 inf\n", {}, 0, 1, 2, "'inf' is not a number"},
      {"1 1e999\n", {}, 0, 1, 2, "'1e999' is out of range"},
      {"1 0x10\n", {}, 0, 1, 2, "'0x10' is not a number"},
      {"1 2\x01\n", {}, 0, 1, 2, "'2\\x01' is not a number"},
      {"1 +-2\n", {}, 0, 1, 2, "'+-2' is not a number"},
      {"1 2\n",
       {"1.5", ""},
       0,
       1,
       0,
       "class column '1.5' is a name, but the text has no header line: line 1 holds a number "
       "(field 1), so it is read as data; --header reads it as the header"},
      {"a b\n1 2\n",
       {"c", ""},
       0,
       1,
       0,
       "class column 'c' is not in the header line, whose names are 'a', 'b'"},
      {"1 2\n", {"3", ""}, 0, 1, 0, "class column 3 does not exist: the text has 2 columns"},
      {"1 2\n", {"1", "1"}, 0, 1, 0, "the class and the weight column are the same column"},
      {"1 2\n", {"1", "2"}, 0, 1, 0, "no band columns: every column is the class or the weight"},
      {"c,v\n\"\",1\n", {"c", ""}, 0, 2, 1, "empty class name"},
      {"1 -2\n", {"", "2"}, 0, 1, 2, "weight '-2' is negative"},
      {"1 w\n", {"", "2"}, 0, 1, 2, "weight 'w' is not a number"},
      {"1 2\n",
       {},
       '.',
       0,
       0,
       "the separator '.' cannot separate fields: it is part of numbers, quotes or comments"},
      {"", {}, 0, 0, 0, "no samples: the text has no data line"},
      {"# only a comment\n\n", {}, 0, 0, 0, "no samples: the text has no data line"},
      {"x y\n", {}, 0, 0, 0, "no samples: the text has no data line"},
      {"x y\nu v\n", {}, 0, 2, 1, "'u' is not a number"},
  };
  for (const Case &c : cases) {
    TextReadOptions o;
    o.class_column = c.columns.class_column;
    o.weight_column = c.columns.weight_column;
    o.separator = c.separator;
    SampleTable t;
    TextError e;
    EXPECT_FALSE(parse(c.text, o, &t, &e)) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_EQ(e.field, c.field) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
    // Rows read before the failure must go too: in "1 2\n3 x\n" the first line was good, yet the
    // table ends up empty.
    EXPECT_EQ(t.rows(), 0u) << "a refused text leaves no samples behind: " << c.text;
  }
}

TEST(SampleText, WrongNameListsAtMostThirtyNames) {
  std::string header, row;
  for (int k = 1; k <= 32; ++k) {
    header += "c" + std::to_string(k) + " ";
    row += "1 ";
  }
  SampleTable t;
  TextError e;
  // The wanted weight column is missing, and the message lists the header's names to help find the
  // right one.
  EXPECT_FALSE(parse(header + "\n" + row + "\n", &t, &e, {"", "weight"}));
  // Of 32 names 30 are listed, which leaves "2 more"; the test looks only at the end of the list,
  // where the cut happens.
  EXPECT_NE(e.message.find("'c29', 'c30', and 2 more"), std::string::npos) << e.message;
}

TEST(SampleText, NulBytesAndLongFieldsAreShownSafely) {
  // The literal is split after \0 because "\04" would be read as one octal escape. The length 9 is
  // given since the text has a NUL inside: 4 bytes for the first line, 5 for the second.
  const std::string text(
      "1 2\n3 \0"
      "4\n",
      9);
  SampleTable t;
  TextError e;
  EXPECT_FALSE(parse(text, &t, &e));
  // The NUL is shown as \x00, followed by the plain character 4.
  EXPECT_EQ(e.message, "'\\x004' is not a number");
  EXPECT_FALSE(parse("1 " + std::string(100, 'z') + "\n", &t, &e));
  // Forty characters of the field are shown before the dots, so a very long field cannot flood the
  // message.
  EXPECT_EQ(e.message, "'" + std::string(40, 'z') + "...' is not a number");
}

TEST(SampleText, FileErrorsAndFormatting) {
  SampleTable t;
  TextError e;
  EXPECT_FALSE(gmmsig::read_sample_file("/nonexistent/x.txt", SampleColumns(), &t, &e));
  EXPECT_EQ(e.message, "cannot open: No such file or directory");
  EXPECT_EQ(gmmsig::format_text_error("/nonexistent/x.txt", e),
            "/nonexistent/x.txt: cannot open: No such file or directory");
  // A directory can be opened for reading on Linux and fails at the first read, so this covers a
  // read error as opposed to an open error.
  EXPECT_FALSE(gmmsig::read_sample_file("/", SampleColumns(), &t, &e));
  EXPECT_EQ(e.message, "cannot read: Is a directory");
  // The braces give line, field and message. A zero field or line is left out of the text, as the
  // next two checks show.
  EXPECT_EQ(gmmsig::format_text_error("s.txt", {3, 7, "bad"}), "s.txt:3: field 7: bad");
  EXPECT_EQ(gmmsig::format_text_error("s.txt", {3, 0, "bad"}), "s.txt:3: bad");
  EXPECT_EQ(gmmsig::format_text_error("s.txt", {0, 0, "bad"}), "s.txt: bad");
}

TEST(SampleReader, FileReadInPiecesGivesTheRowsOfTheWholeText) {
  // Lines of every length up to beyond the reader's 1 MiB chunk, so line ends fall at every
  // position of a chunk and one line is longer than a chunk; no line end after the last line.
  std::string text = "# comment\nclass v w\n";
  std::vector<double> expected;
  for (int row = 0; row < 3000; ++row) {
    // 997 different paddings keep the line ends from falling into a regular pattern within the
    // chunks.
    const std::string pad(static_cast<std::size_t>(row % 997), ' ');
    text += (row % 2 ? "odd" : "even") + pad + " " + std::to_string(row) + " 1\n";
    expected.push_back(row);
  }
  // 3 << 20 is 3 MiB of blanks, so this line spans several chunks yet stays below the 16 MiB line
  // cap.
  text += "even" + std::string(3 << 20, ' ') + "-1 0.5";
  expected.push_back(-1);
  TempFile file(text);

  TextReadOptions o = with_class("class");
  o.weight_column = "w";
  gmmsig::SampleReader reader;
  ASSERT_TRUE(reader.open(file.path(), o)) << reader.error().message;
  EXPECT_EQ(reader.layout().nbands(), 1);
  EXPECT_EQ(reader.layout().header_line, 2);
  gmmsig::SampleBlock block;
  std::vector<double> values;
  std::vector<long> lines;
  double weight_sum = 0;
  // next_block returns 0 both at the end and after a failure, so ok() has to be asked after the
  // loop. The 3001 rows come as eleven full blocks of 256 and a last one of 185.
  while (reader.next_block(256, &block) > 0) {
    values.insert(values.end(), block.values.begin(), block.values.end());
    lines.insert(lines.end(), block.lines.begin(), block.lines.end());
    for (double w : block.weights) weight_sum += w;
  }
  ASSERT_TRUE(reader.ok()) << gmmsig::format_text_error(file.path(), reader.error());
  EXPECT_EQ(reader.bytes_read(), text.size());
  EXPECT_EQ(values, expected);
  EXPECT_EQ(lines.front(), 3);
  EXPECT_EQ(lines.back(), 3003);
  // The exact comparison is sound: 3000 ones and one 0.5 add up without rounding in a double.
  EXPECT_EQ(weight_sum, 3000.5);
  const std::vector<gmmsig::TextClass> classes = reader.classes();
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes[0].name, "even");
  // 1500 of the 3000 rows in the loop are even, and the long last line adds one.
  EXPECT_EQ(classes[0].rows, 1501u);
  EXPECT_EQ(classes[1].number, 2);

  // A stream the caller opened reads alike and stays open.
  FILE *stream = std::fopen(file.path(), "rb");
  ASSERT_NE(stream, nullptr);
  gmmsig::SampleReader from_stream;
  ASSERT_TRUE(from_stream.open_stream(stream, o)) << from_stream.error().message;
  gmmsig::TextRow row;
  std::size_t rows = 0;
  while (from_stream.next(&row)) ++rows;
  EXPECT_TRUE(from_stream.ok());
  EXPECT_EQ(rows, expected.size());
  // A result of 0 from fclose shows that the stream still belonged to the caller after the
  // reading.
  EXPECT_EQ(std::fclose(stream), 0);

  // The whole-table entry reads the same file alike.
  SampleTable t;
  TextError e;
  ASSERT_TRUE(gmmsig::read_sample_table(file.path(), o, &t, &e)) << e.message;
  EXPECT_EQ(t.values, expected);
}

TEST(SampleReader, ErrorsStopTheReading) {
  const std::string text = "1 2\n3 4\n5 x\n7 8\n";
  gmmsig::SampleReader reader;
  ASSERT_TRUE(reader.open_buffer(text.data(), text.size(), TextReadOptions()));
  gmmsig::TextRow row;
  ASSERT_TRUE(reader.next(&row));
  EXPECT_EQ(row.values[1], 2);
  // Rows count from 0 and samples only, while lines count from 1.
  EXPECT_EQ(row.row, 0u);
  ASSERT_TRUE(reader.next(&row));
  EXPECT_EQ(row.line, 2);
  // The count covers the lines handed out so far, two of 4 bytes each, not what lies further on in
  // the buffer.
  EXPECT_EQ(reader.bytes_read(), 8u);
  EXPECT_FALSE(reader.next(&row));
  EXPECT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().line, 3);
  EXPECT_FALSE(reader.next(&row)) << "no row after a failure";
  EXPECT_EQ(reader.error().line, 3);
  // The same text opened without trouble above, so the refusal comes from the reader: one that has
  // been used cannot be opened again.
  EXPECT_FALSE(reader.open_buffer(text.data(), text.size(), TextReadOptions()));

  // A block that meets a failure comes back empty.
  gmmsig::SampleReader blocks;
  gmmsig::SampleBlock block;
  ASSERT_TRUE(blocks.open_buffer(text.data(), text.size(), TextReadOptions()));
  // Two good rows come before the bad one, and they are dropped with it, so a caller never takes a
  // partial block for a complete one.
  EXPECT_EQ(blocks.next_block(10, &block), 0u);
  EXPECT_EQ(block.rows(), 0u);
  EXPECT_EQ(blocks.error().field, 2);
}

TEST(BandList, RangesAndListsWithClearErrors) {
  struct Case {
    const char *text;
    std::vector<int> bands;  // empty: refused
    const char *error;
  };
  // The lists are checked against 6 bands. The order given is kept, so "6 , 2 - 3" yields 6, 2, 3.
  // A number too large for an int gets the same message as 7, with its digits as written. A comma
  // at the end leaves an empty second item.
  const Case cases[] = {
      {"1-3,5", {1, 2, 3, 5}, ""},
      {" 6 , 2 - 3 ", {6, 2, 3}, ""},
      {"4-4", {4}, ""},
      {"", {}, "the band list is empty"},
      {"  ", {}, "the band list is empty"},
      {"1,,2", {}, "item 2 of the band list is empty"},
      {"1,", {}, "item 2 of the band list is empty"},
      {"0", {}, "band 0 does not exist: there are 6 bands"},
      {"7", {}, "band 7 does not exist: there are 6 bands"},
      {"2-9", {}, "band 9 does not exist: there are 6 bands"},
      {"99999999999", {}, "band 99999999999 does not exist: there are 6 bands"},
      {"3-1", {}, "range '3-1' runs backwards; write 1-3"},
      {"1-3,2", {}, "band 2 is listed twice"},
      {"red", {}, "'red' is not a band number or range (such as 1-3,5)"},
      {"1-", {}, "'1-' is not a band number or range (such as 1-3,5)"},
      {"-2", {}, "'-2' is not a band number or range (such as 1-3,5)"},
  };
  for (const Case &c : cases) {
    // The leftover 42 shows that the parser clears the list, also when it refuses the text.
    std::vector<int> bands{42};
    std::string error;
    EXPECT_EQ(gmmsig::parse_band_ranges(c.text, 6, &bands, &error), !c.bands.empty()) << c.text;
    EXPECT_EQ(bands, c.bands) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  std::vector<int> columns;
  std::string error;
  // b is column 2, and 1-2 covers it again. Taken as a name, 1-2 would be column 3, and the
  // message would complain about column 3 instead.
  EXPECT_FALSE(gmmsig::parse_column_ranges("b,1-2,3", {"a", "b", "1-2", "x"}, 4, &columns, &error));
  EXPECT_EQ(error, "column 2 is listed twice") << "digits-dash-digits is a range, not a name";
  EXPECT_TRUE(gmmsig::parse_column_ranges("x,a", {"a", "b", "1-2", "x"}, 4, &columns, &error));
  EXPECT_EQ(columns, (std::vector<int>{4, 1}));
  EXPECT_FALSE(gmmsig::parse_column_ranges("x", {}, 2, &columns, &error));
  EXPECT_EQ(error,
            "'x' is neither a column number from 1 to 2 nor a name: the text has no "
            "header line");
  // With a single column the message switches to the singular, "there is 1 column".
  EXPECT_FALSE(gmmsig::parse_column_ranges("3", {}, 1, &columns, &error));
  EXPECT_EQ(error, "column 3 does not exist: there is 1 column");
}

}  // namespace
