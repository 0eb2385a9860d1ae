// Tests of the delimited-text sample reader: accepted layouts, selected columns, and refused input
// with the line and column the message points at.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "textio/sample_text.h"

namespace {

using gmmsig::SampleColumns;
using gmmsig::SampleTable;
using gmmsig::TextError;

bool parse(const std::string &text, SampleTable *table, TextError *error,
           const SampleColumns &columns = {}) {
  return gmmsig::parse_sample_text(text.data(), text.size(), columns, table, error);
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

TEST(SampleText, ClassAndWeightColumnsByNumberAndName) {
  const std::string text = "b1 class b2 w\n1 3 2 0.5\n4 -7 5 0\n";
  SampleTable t;
  TextError e;
  ASSERT_TRUE(parse(text, &t, &e, {"2", "w"})) << e.message;
  EXPECT_EQ(t.nbands, 2);
  EXPECT_EQ(t.band_names, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(t.values, (std::vector<double>{1, 2, 4, 5}));
  EXPECT_EQ(t.classes, (std::vector<long>{3, -7}));
  EXPECT_EQ(t.weights, (std::vector<double>{0.5, 0}));

  // Without a header only numbers select; a class written as 3.0 is still the integer 3.
  ASSERT_TRUE(parse("3.0 1 2\n", &t, &e, {"1", ""})) << e.message;
  EXPECT_EQ(t.classes, (std::vector<long>{3}));
  EXPECT_EQ(t.values, (std::vector<double>{1, 2}));
}

TEST(SampleText, RefusedInputNamesLineAndColumn) {
  struct Case {
    const char *text;
    SampleColumns columns;
    long line, column;
    const char *message;
  };
  const Case cases[] = {
      {"1 2\n3 x\n", {}, 2, 3, "'x' is not a number"},
      {"1 2\n3 4 5\n", {}, 2, 5, "expected 2 values, found 3"},
      {"1 2 3\n3 4\n", {}, 2, 0, "expected 3 values, found 2"},
      {"1,,2\n", {}, 1, 3, "empty value before ','"},
      {",1\n", {}, 1, 1, "empty value before ','"},
      {"1,2,\n", {}, 1, 4, "empty value after ','"},
      {"1 nan\n", {}, 1, 3, "'nan' is not a number"},
      {"1 inf\n", {}, 1, 3, "'inf' is not a number"},
      {"1 1e999\n", {}, 1, 3, "'1e999' is out of range"},
      {"1 0x10\n", {}, 1, 3, "'0x10' is not a number"},
      {"1 2\x01\n", {}, 1, 3, "'2\\x01' is not a number"},
      {"1 +-2\n", {}, 1, 3, "'+-2' is not a number"},
      {"1 2\n", {"1.5", ""}, 1, 0, "class column '1.5' is a name, but the text has no header line"},
      {"a b\n1 2\n", {"c", ""}, 1, 0, "class column 'c' is not in the header line"},
      {"1 2\n", {"3", ""}, 1, 0, "class column 3 does not exist: the text has 2 columns"},
      {"1 2\n", {"1", "1"}, 1, 0, "the class and the weight column are the same column"},
      {"1 2\n", {"1", "2"}, 1, 0, "no band columns: every column is the class or the weight"},
      {"1 2\n2.5 3\n", {"1", ""}, 2, 1, "class number '2.5' is not an integer of 32 bits"},
      {"3e9 2\n", {"1", ""}, 1, 1, "class number '3e9' is not an integer of 32 bits"},
      {"1 -2\n", {"", "2"}, 1, 3, "weight '-2' is negative"},
      {"", {}, 0, 0, "no samples: the text has no data line"},
      {"# only a comment\n\n", {}, 0, 0, "no samples: the text has no data line"},
      {"x y\n", {}, 0, 0, "no samples: the text has no data line"},
      {"x y\nu v\n", {}, 2, 1, "'u' is not a number"},
  };
  for (const Case &c : cases) {
    SampleTable t;
    TextError e;
    EXPECT_FALSE(parse(c.text, &t, &e, c.columns)) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_EQ(e.column, c.column) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(t.rows(), 0u) << "a refused text leaves no samples behind: " << c.text;
  }
}

TEST(SampleText, NulBytesAndLongFieldsAreShownSafely) {
  const std::string text("1 2\n3 \0" "4\n", 9);
  SampleTable t;
  TextError e;
  EXPECT_FALSE(parse(text, &t, &e));
  EXPECT_EQ(e.message, "'\\x004' is not a number");
  EXPECT_FALSE(parse("1 " + std::string(100, 'z') + "\n", &t, &e));
  EXPECT_EQ(e.message, "'" + std::string(40, 'z') + "...' is not a number");
}

TEST(SampleText, FileErrorsAndFormatting) {
  SampleTable t;
  TextError e;
  EXPECT_FALSE(gmmsig::read_sample_file("/nonexistent/x.txt", {}, &t, &e));
  EXPECT_EQ(e.message, "cannot open: No such file or directory");
  EXPECT_EQ(gmmsig::format_text_error("/nonexistent/x.txt", e),
            "/nonexistent/x.txt: cannot open: No such file or directory");
  EXPECT_FALSE(gmmsig::read_sample_file("/", {}, &t, &e));
  EXPECT_EQ(e.message, "cannot read: Is a directory");
  EXPECT_EQ(gmmsig::format_text_error("s.txt", {3, 7, "bad"}), "s.txt:3:7: bad");
  EXPECT_EQ(gmmsig::format_text_error("s.txt", {3, 0, "bad"}), "s.txt:3: bad");

  char path[] = "/tmp/textio_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *f = fdopen(fd, "w");
  std::fputs("1 2\n3 4\n", f);
  std::fclose(f);
  EXPECT_TRUE(gmmsig::read_sample_file(path, {}, &t, &e)) << e.message;
  EXPECT_EQ(t.rows(), 2u);
  std::remove(path);
}

}  // namespace
