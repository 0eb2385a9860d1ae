// Signature-set text format: the writer's exact layout, the reader's word machine and its quiet
// failures, and byte-stable round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "address_limit.h"
#include "test_support.h"
#include "sig_records.h"
#include "sig_test_util.h"
#include "sigset/sigfile.h"
#include "sigset/sigfile_detail.h"
#include "sigset/sigset.h"

namespace {

using gmmsig::test::exact_text;
using gmmsig::test::new_set;
using gmmsig::test::new_set_with_class;
using gmmsig::test::read_text;
using gmmsig::test::write_text;

// Serves both directions: the writer must produce exactly this text, and the reader must rebuild
// the set from it. Indentation is part of the writer's contract: one blank for class fields, two
// for subclass fields, four for covariance rows. The reader tests show that it does not depend on
// that layout.
const char kExample[] =
    "title: signature set for unsupervised clustering\n"
    "nbands: 2\n"
    "class:\n"
    " classnum: 0\n"
    " classtitle: Single Model Class\n"
    " classtype: 1\n"
    " subclass:\n"
    "  pi: 1\n"
    "  means: 10 20.5\n"
    "  covar:\n"
    "    4 1\n"
    "    1 9\n"
    " endsubclass:\n"
    "endclass:\n";

TEST(SigFileWriter, ExampleByteForByte) {
  // The class number 0 and class type 1 in the expected text are not set here; they are the
  // defaults I_NewClassSig gives a class, so a change of those defaults breaks this test too.
  SigSet S;
  ClassSig *C =
      new_set_with_class(&S, 2, "signature set for unsupervised clustering", "Single Model Class");
  SubSig *Sp = I_NewSubSig(&S, C);
  Sp->pi = 1.0;
  Sp->means[0] = 10;
  Sp->means[1] = 20.5;
  Sp->covar[0][0] = 4;
  Sp->covar[0][1] = 1;
  Sp->covar[1][0] = 1;
  Sp->covar[1][1] = 9;
  EXPECT_EQ(write_text(&S), kExample);
  gmmsig_sigset_release(&S);
}

// Unused classes are skipped whatever they hold, a class without subclasses closes at once, every
// subclass of a used class is written whatever its own flag, and numbers take the "%g" forms.
TEST(SigFileWriter, UnusedEmptyClassesAndNumberForms) {
  SigSet S;
  ClassSig *C = new_set_with_class(&S, 1);
  C->classnum = -7;
  C->classtype = 3;
  C = I_NewClassSig(&S);
  C->used = 0;
  I_SetClassTitle(C, "hidden");
  I_NewSubSig(&S, C);
  C = I_NewClassSig(&S);
  I_SetClassTitle(C, "forms");
  // The pairs sit on the edges of "%g" with its six significant digits: 0.0001 still prints in
  // plain form while 1e-05 takes an exponent, 123456.7 rounds to 123457, and 1e6 becomes 1e+06.
  // The covariance is the product, so the second pair gives 123456700000, printed as 1.23457e+11.
  const double values[][2] = {{0.0001, 1e-05}, {123456.7, 1e6}, {-0.5, 2.0 / 3.0}};
  for (const auto &v : values) {
    SubSig *Sp = I_NewSubSig(&S, C);
    // Only the class flag decides what is written. Clearing the flag on every subclass here shows
    // that the writer does not filter by it.
    Sp->used = 0;
    Sp->pi = v[0];
    Sp->means[0] = v[1];
    Sp->covar[0][0] = v[0] * v[1];
  }
  EXPECT_EQ(write_text(&S),
            "title: \n"
            "nbands: 1\n"
            "class:\n"
            " classnum: -7\n"
            " classtitle: \n"
            " classtype: 3\n"
            "endclass:\n"
            "class:\n"
            " classnum: 0\n"
            " classtitle: forms\n"
            " classtype: 1\n"
            " subclass:\n"
            "  pi: 0.0001\n"
            "  means: 1e-05\n"
            "  covar:\n"
            "    1e-09\n"
            " endsubclass:\n"
            " subclass:\n"
            "  pi: 123457\n"
            "  means: 1e+06\n"
            "  covar:\n"
            "    1.23457e+11\n"
            " endsubclass:\n"
            " subclass:\n"
            "  pi: -0.5\n"
            "  means: 0.666667\n"
            "  covar:\n"
            "    -0.333333\n"
            " endsubclass:\n"
            "endclass:\n");
  gmmsig_sigset_release(&S);
}

TEST(SigFileWriter, ZeroBands) {
  SigSet S;
  I_InitSigSet(&S);
  ClassSig *C = I_NewClassSig(&S);
  // The band count is never set, so it stays at the 0 that I_InitSigSet leaves. The expected
  // "means:" then ends without a trailing blank and "covar:" has no rows, because a blank is
  // written before each value and not after the tag.
  I_NewSubSig(&S, C)->pi = 0.5;
  EXPECT_EQ(write_text(&S),
            "title: \nnbands: 0\nclass:\n classnum: 0\n classtitle: \n classtype: 1\n"
            " subclass:\n  pi: 0.5\n  means:\n  covar:\n endsubclass:\nendclass:\n");
  gmmsig_sigset_release(&S);
}

// Each case: input text, what the writer gives for the set read from it, and how many
// "get_class" lines the reader printed.
struct ReadCase {
  // Also becomes the suffix of the GoogleTest name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char *name;
  // A std::string and not a C string, so that an input can contain a NUL byte.
  std::string input;
  // Comparing rewritten text covers titles, numbers and nesting in one comparison, but only to the
  // six digits the writer prints.
  std::string rewritten;
  // Counts classes the reader begins, not "class:" tags in the input: a tag met inside an open
  // class is passed over and starts nothing, as in ClassCutByEndOfInput, which has two tags and a
  // count of 1.
  int classes_started;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as ReadCase. Failures then show the case name instead of a dump of the object's bytes.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

// Gives the two lines that open every text of the writer; they appear even for empty input, as
// "title: " and "nbands: 0".
std::string head(const std::string &title, int nbands) {
  return "title: " + title + "\nnbands: " + std::to_string(nbands) + "\n";
}
// The default arguments mirror the values a new class is created with, so a case names only the
// fields its input really sets. The body is the concatenation of sub() results, or empty for a
// class without subclasses.
std::string cls(const std::string &body, long num = 0, const std::string &title = "",
                int type = 1) {
  return "class:\n classnum: " + std::to_string(num) + "\n classtitle: " + title +
         "\n classtype: " + std::to_string(type) + "\n" + body + "endclass:\n";
}
// Callers put a blank before every value, as the writer does, so an empty means string gives a
// bare "means:" for zero bands. Each row gets three more blanks here: " 4 1" becomes "    4 1",
// the four-blank indentation of the writer.
std::string sub(const std::string &pi, const std::string &means,
                const std::vector<std::string> &rows) {
  std::string s = " subclass:\n  pi: " + pi + "\n  means:" + means + "\n  covar:\n";
  for (const std::string &r : rows) s += "   " + r + "\n";
  return s + " endsubclass:\n";
}

// Covariances fill row by row and entries the text does not reach stay 0: "covar: 1 2 3" with two
// bands gives rows 1 2 and 3 0. Inside a subclass the tags of classes are passed over, so without
// "endsubclass:" a later "pi: 0.25" overwrites the earlier 0.5 in the same subclass. NulEndsTitle
// passes its length of 33 bytes explicitly, because constructing the string from the literal alone
// would stop at the NUL.
const ReadCase kReadCases[] = {
    {"Empty", "", head("", 0), 0},
    {"OnlyWhiteSpace", " \n\t\r\n", head("", 0), 0},
    {"WriterExample", kExample,
     head("signature set for unsupervised clustering", 2) +
         cls(sub("1", " 10 20.5", {" 4 1", " 1 9"}), 0, "Single Model Class"),
     1},
    {"CrlfLineEnds",
     "title: crlf set\r\nnbands: 2\r\nclass:\r\n classnum: 4\r\n classtitle: T\r\n classtype: 2\r\n"
     " subclass:\r\n  pi: 1\r\n  means: 10 20.5\r\n  covar:\r\n    4 1\r\n    1 9\r\n"
     " endsubclass:\r\nendclass:\r\n",
     head("crlf set", 2) + cls(sub("1", " 10 20.5", {" 4 1", " 1 9"}), 4, "T", 2), 1},
    {"LayoutDoesNotMatter",
     "nbands: 2 class: subclass: covar: 4 1 1 9 means:\n10\n\n20.5 pi:\n1 endsubclass: endclass:",
     head("", 2) + cls(sub("1", " 10 20.5", {" 4 1", " 1 9"})), 1},
    {"NonNumericPiIsIgnored", "nbands: 1 class: subclass: pi: abc means: 2 endsubclass: endclass:",
     head("", 1) + cls(sub("0", " 2", {" 0"})), 1},
    {"NonNumericInsideMeansStopsTheList",
     "nbands: 3 class: subclass: means: 1 x 3 pi: 0.5 endsubclass: endclass:",
     head("", 3) + cls(sub("0.5", " 1 0 0", {" 0 0 0", " 0 0 0", " 0 0 0"})), 1},
    {"NonNumericFieldsKeepEarlierValues",
     "nbands: 2 nbands: two class: classnum: 5 classnum: five classtype: 3 classtype: ?\n"
     "subclass: pi: 0.5 pi: half endsubclass: endclass:",
     head("", 2) + cls(sub("0.5", " 0 0", {" 0 0", " 0 0"}), 5, "", 3), 1},
    {"SurplusMeansAreIgnored", "nbands: 2 class: subclass: means: 1 2 3 4 endsubclass: endclass:",
     head("", 2) + cls(sub("0", " 1 2", {" 0 0", " 0 0"})), 1},
    {"CutInsideCovariance", "nbands: 2 class: subclass: pi: 1 means: 5 6 covar: 1 2 3",
     head("", 2) + cls(sub("1", " 5 6", {" 1 2", " 3 0"})), 1},
    {"MissingEndSubclassReadsToTheEnd",
     "nbands: 1 class: subclass: pi: 0.5 endclass: class: subclass: pi: 0.25 means: 7",
     head("", 1) + cls(sub("0.25", " 7", {" 0"})), 1},
    {"MissingEndClassJoinsLaterSubclasses",
     "nbands: 1 class: classnum: 1 subclass: pi: 1 endsubclass: class: classnum: 2\n"
     "subclass: pi: 2 endsubclass:",
     head("", 1) + cls(sub("1", " 0", {" 0"}) + sub("2", " 0", {" 0"}), 2), 1},
    {"ClassCutByEndOfInput", "nbands: 1 class: classnum: 9 class:", head("", 1) + cls("", 9), 1},
    {"TagsInsideTitles",
     "title: class: nbands: 7\nnbands: 2\nclass:\n classtitle: subclass: endclass: pi: 3\n"
     "endclass:\n",
     head("class: nbands: 7", 2) + cls("", 0, "subclass: endclass: pi: 3"), 1},
    {"TitleTagThenNewline", "title:\nnbands: 2\n", head("", 2), 0},
    {"TitleAtEndOfInput", "nbands: 1 title:", head("", 1), 0},
    {"TitleWithoutNewlineAtEnd", "nbands: 1 title: last words", head("last words", 1), 0},
    {"OnlyOneBlankIsDropped", "title:   three\tblanks \nnbands: 1", head("  three\tblanks ", 1), 0},
    {"TabIsKept", "title:\tx\n", head("\tx", 0), 0},
    {"TrailingCarriageReturnsAreDropped", "title: a\rb\r\r\nclasstitle: x\nnbands: 1 title: c\r",
     head("c", 1), 0},
    {"NulEndsTitle", std::string("title: ab\0cd nbands: 9\nnbands: 1\n", 33), head("ab", 1), 0},
    {"LaterTitleWins", "title: first\ntitle: second\n", head("second", 0), 0},
    {"LineBreakEndsTitle", "title: one\nnbands: 3\n", head("one", 3), 0},
    {"TagsNeedExactSpelling",
     "Title: x nbands 3 NBANDS: 4 nbands:: 5 class class:x Class: nbands: 1", head("", 1), 0},
    {"TagsOfOtherLevelsArePassedOver",
     "nbands: 1 class: nbands: 4 class: title: x\nsubclass: subclass: class: classnum: 3\n"
     "endclass: means: 8 endsubclass: endclass: endsubclass:",
     head("", 1) + cls(sub("0", " 8", {" 0"})), 1},
    {"FieldsRepeatLastWins",
     "nbands: 1 class: classtitle: a\n classtitle: b\n classnum: 1 classnum: 2\n"
     "subclass: pi: 1 pi: 2 means: 3 means: 4 endsubclass: endclass:",
     head("", 1) + cls(sub("2", " 4", {" 0"}), 2, "b"), 1},
    {"EmptyClassStaysEmpty", "nbands: 2 class: classnum: 1 endclass: class: classnum: 2 endclass:",
     head("", 2) + cls("", 1) + cls("", 2), 2},
    {"BandCountAfterFirstSubclassIsIgnored",
     "nbands: 2 class: subclass: means: 1 2 endsubclass: endclass: nbands: 3\n"
     "class: subclass: means: 4 5 6 covar: 1 2 3 4 5 endsubclass: endclass: nbands: 1000000",
     head("", 2) + cls(sub("0", " 1 2", {" 0 0", " 0 0"})) +
         cls(sub("0", " 4 5", {" 1 2", " 3 4"})),
     2},
    {"BandCountBeforeFirstSubclassMayChange",
     "nbands: 5 class: endclass: nbands: 1 class: subclass: means: 3 endsubclass: endclass:",
     head("", 1) + cls("") + cls(sub("0", " 3", {" 0"})), 2},
    {"NegativeBandCountReadsAsZero",
     "nbands: -3 class: subclass: means: 1 covar: 2 endsubclass: endclass:",
     head("", 0) + cls(sub("0", "", {})), 1},
    {"OversizedBandCountReadsAsZero",
     "nbands: 513 class: subclass: endsubclass: endclass:", head("", 0) + cls(sub("0", "", {})), 1},
};

// Matches the callback type of the host reader. The user pointer must be a live std::string for
// the whole read; texts are appended in the order they arrive, so several classes give several
// lines in one string.
void collect(void *user, const char *text) { static_cast<std::string *>(user)->append(text); }

// gmmsig_read_sigset over text; *messages receives the callback's texts (a null messages passes a
// null callback), *printed what went to standard output.
int host_read_text(const std::string &text, SigSet *S, std::string *messages,
                   std::string *printed) {
  FILE *f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  // ASSERT_NE cannot be used here because it returns without a value and so needs a void function.
  // The expectation above records the failure, and this return keeps the null stream from being
  // used.
  if (f == nullptr) return -100;
  std::fwrite(text.data(), 1, text.size(), f);
  // Moves back to the start of the text; C also requires a repositioning or a flush between
  // writing to a stream and reading from it.
  std::rewind(f);
  // Output still buffered from earlier would otherwise be flushed during the capture and be
  // mistaken for something the reader printed.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  // Callback and user pointer are null together, so collect is never called with a null string.
  const int status = gmmsig_read_sigset(f, S, messages != nullptr ? collect : nullptr, messages);
  // Pushes out whatever the reader left in the stdio buffer while standard output is still
  // redirected, so that it is counted in the captured text.
  std::fflush(stdout);
  *printed = testing::internal::GetCapturedStdout();
  std::fclose(f);
  return status;
}

// Holds no state; it only ties the parameter type to the suite so that TEST_P and the
// instantiation below can refer to it.
class SigFileRead : public ::testing::TestWithParam<ReadCase> {};

// The host reader builds the same set and hands the same texts to its callback, printing nothing.
TEST_P(SigFileRead, BuildsTheExpectedSet) {
  const ReadCase &c = GetParam();
  SigSet S;
  std::string printed;
  // S goes in uninitialised. The reader sets it up itself and therefore cannot release an earlier
  // content.
  read_text(c.input, &S, &printed);
  EXPECT_EQ(write_text(&S), c.rewritten);
  std::string expected_printed;
  for (int i = 0; i < c.classes_started; i++) expected_printed += "get_class\n";
  EXPECT_EQ(printed, expected_printed);
  // Needed before S is read into again: the second read starts the set afresh, and the storage of
  // the first would be lost.
  gmmsig_sigset_release(&S);

  std::string messages;
  // The same S and expectations serve the second entry, so any difference between the two readers
  // shows up as a failure of the same case.
  ASSERT_EQ(host_read_text(c.input, &S, &messages, &printed), GMMSIG_OK);
  EXPECT_EQ(write_text(&S), c.rewritten);
  EXPECT_EQ(messages, expected_printed);
  EXPECT_EQ(printed, "");
  gmmsig_sigset_release(&S);
}

INSTANTIATE_TEST_SUITE_P(Cases, SigFileRead, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase> &info) {
                           // Turns the case name into the last part of the test name, for example
                           // Cases/SigFileRead.BuildsTheExpectedSet/Empty, so that a single case
                           // can be picked with a filter.
                           return std::string(info.param.name);
                         });

TEST(SigFileReader, EmptyInputGivesAnEmptySet) {
  SigSet S;
  read_text("", &S);
  EXPECT_EQ(S.nbands, 0);
  EXPECT_EQ(S.nclasses, 0);
  EXPECT_EQ(S.classes, nullptr);
  // The pointer stays null when no title was read, while the getter below still returns an empty
  // string. Code that uses the field directly has to handle the null itself.
  EXPECT_EQ(S.title, nullptr);
  EXPECT_STREQ(I_GetSigTitle(&S), "");
}

// Fields the text does not carry come back with their creation values.
TEST(SigFileReader, UncarriedFieldsHaveCreationValues) {
  SigSet S;
  read_text(kExample, &S);
  ASSERT_EQ(S.nclasses, 1);
  const ClassSig &C = S.classes[0];
  EXPECT_EQ(C.used, 1);
  EXPECT_EQ(C.data.nsamples, 0);
  EXPECT_EQ(C.data.samples, nullptr);
  ASSERT_EQ(C.nsubclasses, 1);
  const SubSig &Sp = C.subsigs[0];
  EXPECT_EQ(Sp.used, 1);
  EXPECT_EQ(Sp.N, 0.0);
  // A set that was just read is not ready for scoring: the constant and the inverse covariance are
  // still 0 until ClassLogLikelihood_init computes them from covar.
  EXPECT_EQ(Sp.log_const, 0.0);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) EXPECT_EQ(Sp.covar_inv[i][j], 0.0);
  EXPECT_EQ(Sp.covar[1][0], 1.0);
  gmmsig_sigset_release(&S);
}

TEST(SigFileReader, LargestBandCountIsAccepted) {
  SigSet S;
  // Only one covariance value is given, so the text is tiny while the subclass needs its full 512
  // x 512 matrices. One such subclass has to fit into the fixed part of the reader's storage
  // budget.
  read_text("nbands: 512 class: subclass: covar: 1 endsubclass: endclass:", &S);
  EXPECT_EQ(S.nbands, GMMSIG_MAX_NBANDS);
  ASSERT_EQ(S.nclasses, 1);
  EXPECT_EQ(S.classes[0].subsigs[0].covar[0][0], 1.0);
  // The very last element checks that the whole matrix was allocated and cleared, not just the
  // part the text filled.
  EXPECT_EQ(S.classes[0].subsigs[0].covar[511][511], 0.0);
  gmmsig_sigset_release(&S);
}

// Empty subclasses of many bands cost a few bytes of text each but megabytes of storage: the
// reader stops creating them once they exceed its budget, and ends reading there. A file from the
// writer with the same subclasses written out in full (every value "0", the shortest text there
// is) reads back whole, also where it holds more than the budget's fixed part.
TEST(SigFileReader, StorageBudgetStopsEmptySubclassesButNotWrittenFiles) {
  // Two matrices, covar and covar_inv, and one vector of means: 524800 doubles, or 4198400 bytes,
  // plus the structure itself. The ULL suffix keeps the arithmetic in 64 bits, also where the
  // result is multiplied by a count further down.
  const unsigned long long per_subclass =
      (2ULL * 512 * 512 + 512) * sizeof(double) + sizeof(SubSig);
  std::string hostile = "nbands: 512\nclass:\n";
  // Each repetition is 23 bytes of text, so the 2000 subclasses come to 46000 bytes that ask for
  // about 8.4 GB of storage.
  for (int i = 0; i < 2000; i++) hostile += "subclass: endsubclass: ";
  // The second class would raise the class count to 2 if the reader went on after reaching its
  // budget.
  hostile += "endclass:\nclass:\n";
  SigSet S;
  read_text(hostile, &S);
  ASSERT_EQ(S.nclasses, 1);  // reading ended inside the first class
  const int kept = S.classes[0].nsubclasses;
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 2000);
  // The limit grows with the input: a fixed base plus an allowance for each byte of text. Since
  // the whole text is counted here, this is an upper bound wherever in the text the reader
  // stopped.
  EXPECT_LE(kept * per_subclass,
            GMMSIG_READ_STORAGE_BASE + GMMSIG_READ_STORAGE_PER_BYTE * hostile.size());
  gmmsig_sigset_release(&S);

  SigSet W;
  ClassSig *C = new_set_with_class(&W, 512);
  // Four more than fit into the fixed base, so this set can only be read back whole if the bytes
  // of its own text earn the remaining storage.
  const int nsub = static_cast<int>(GMMSIG_READ_STORAGE_BASE / per_subclass) + 4;
  for (int i = 0; i < nsub; i++) I_NewSubSig(&W, C);
  const std::string text = write_text(&W);
  read_text(text, &S);
  ASSERT_EQ(S.nclasses, 1);
  EXPECT_EQ(S.classes[0].nsubclasses, nsub);
  EXPECT_EQ(write_text(&S), text);
  gmmsig_sigset_release(&S);
  gmmsig_sigset_release(&W);
}

TEST(SigFileReader, WordsAndTitlesUpToTheCap) {
  const std::string title(GMMSIG_READ_MAX_WORD, 't');
  const std::string word(GMMSIG_READ_MAX_WORD, 'w');
  // The padding zeros bring the number to exactly the cap without changing its value, so a reader
  // that handled the longest number wrongly would not return 0.5.
  const std::string digits = "0.5" + std::string(GMMSIG_READ_MAX_WORD - 3, '0');
  SigSet S;
  // The class title drops its first letter and gains a final "x", which keeps it at the cap while
  // making its last character distinct; a title cut short by one would be noticed. The long words
  // between the tags have to be skipped as unknown words without ending the reading.
  read_text("title: " + title + "\n" + word + " nbands: 1\nclass: classtitle: " + title.substr(1) +
                "x\n" + word + " subclass: pi: " + digits + " endsubclass: endclass:",
            &S);
  EXPECT_EQ(I_GetSigTitle(&S), title);
  EXPECT_EQ(S.nbands, 1);
  ASSERT_EQ(S.nclasses, 1);
  EXPECT_EQ(I_GetClassTitle(&S.classes[0]), title.substr(1) + "x");
  ASSERT_EQ(S.classes[0].nsubclasses, 1);
  EXPECT_EQ(S.classes[0].subsigs[0].pi, 0.5);
  gmmsig_sigset_release(&S);
}

// One byte beyond the cap, a word, a number or a title ends the reading there, as the end of input
// does: what came before stays, the host entry says GMMSIG_REJECTED, the program entry sets cut.
TEST(SigFileReader, LongerWordsNumbersAndTitlesEndTheReading) {
  // Everything up to class number 4 is complete before each overlong item, which is why every case
  // expects one band and one class.
  const std::string good = "nbands: 1\nclass:\n classnum: 4\n";
  const std::string over(GMMSIG_READ_MAX_WORD + 1, '7');
  // The first three cases put another classnum after the overlong item. A reader that skipped the
  // item and went on would leave 5 or 6 in the class instead of 4. NUL bytes are not white space,
  // so a run of them counts as one long word.
  const struct {
    const char *name;
    std::string text;
    long classnum;  // of the one class begun before the cut
  } cases[] = {
      {"word", good + over + "x classnum: 5 endclass:", 4},
      {"number", good + " classnum: " + over + " classnum: 6 endclass:", 4},
      {"title", good + " classtitle: " + over + "\n classnum: 5 endclass:", 4},
      {"NUL bytes", good + std::string(GMMSIG_READ_MAX_WORD + 1, '\0'), 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SigSet S;
    std::string printed;
    EXPECT_EQ(host_read_text(c.text, &S, nullptr, &printed), GMMSIG_REJECTED);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(S.nbands, 1);
    ASSERT_EQ(S.nclasses, 1);
    EXPECT_EQ(S.classes[0].classnum, c.classnum);
    gmmsig_sigset_release(&S);
  }
  // /dev/zero has no white space at all: a quick end, not an allocation that grows.
  FILE *zero = std::fopen("/dev/zero", "r");
  ASSERT_NE(zero, nullptr);
  SigSet S;
  // Starts at 0 so that the 1 expected below can only come from the reader.
  int cut = 0;
  gmmsig_read_sigset_checked(zero, &S, &cut);
  std::fclose(zero);
  EXPECT_EQ(cut, 1);
  EXPECT_EQ(S.nclasses, 0);
  gmmsig_sigset_release(&S);
}

// Random sets written, read and written again give the same text, and the values read are the
// six-digit roundings of the originals.
TEST(SigFileRoundTrip, RandomSetsAreByteStable) {
  // A fixed seed makes the sequence of trials repeatable; the trial number in a failure message
  // then leads back to the same set.
  std::mt19937 rng(20261222);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Spreads magnitudes from below 1e-8 up to 1e9, so that "%g" uses its plain form as well as its
  // exponent form.
  auto value = [&]() {
    const double mantissa = std::uniform_real_distribution<double>(-10.0, 10.0)(rng);
    return mantissa * std::pow(10.0, uniform(-8, 8));
  };
  auto title = [&]() {
    std::string t;
    const int n = uniform(0, 12);
    // Seven characters, indices 0 to 6, with blank, tab and colon among them to try leading and
    // trailing white space in titles. Line breaks are left out on purpose, since a title ends at
    // one and would not come back the same.
    for (int i = 0; i < n; i++) t.push_back(" \tab:Z9"[uniform(0, 6)]);
    return t;
  };
  for (int trial = 0; trial < 200; trial++) {
    SigSet S;
    I_InitSigSet(&S);
    const int nbands = uniform(0, 5);
    I_SigSetNBands(&S, nbands);
    // About half of the sets keep a null title. It is written as an empty one, which is why titles
    // are compared through the getters and not by pointer.
    if (uniform(0, 1)) I_SetSigTitle(&S, title().c_str());
    const int nclasses = uniform(0, 4);
    for (int c = 0; c < nclasses; c++) {
      ClassSig *C = I_NewClassSig(&S);
      C->classnum = uniform(-100000, 100000);
      C->classtype = uniform(-3, 3);
      // About one class in five is unused and so absent from the text, which the comparison
      // further down has to allow for.
      C->used = uniform(0, 4) != 0;
      if (uniform(0, 1)) I_SetClassTitle(C, title().c_str());
      const int nsub = uniform(0, 3);
      for (int k = 0; k < nsub; k++) {
        SubSig *Sp = I_NewSubSig(&S, C);
        Sp->pi = value();
        for (int b = 0; b < nbands; b++) Sp->means[b] = value();
        for (int b = 0; b < nbands; b++)
          for (int b2 = 0; b2 < nbands; b2++) Sp->covar[b][b2] = value();
      }
    }
    const std::string first = write_text(&S);
    SigSet R;
    read_text(first, &R);
    // An assertion and not an expectation: the element-wise checks that follow index into R and
    // rely on its structure matching.
    ASSERT_EQ(write_text(&R), first) << "trial " << trial;

    ASSERT_EQ(R.nbands, nbands);
    // S.nclasses would be the wrong number here, as it includes the unused classes the writer
    // leaves out.
    ASSERT_EQ(R.nclasses, I_SigSetNClasses(&S));
    EXPECT_STREQ(I_GetSigTitle(&R), I_GetSigTitle(&S));
    // Index into R, advanced only for used classes. With classes used, unused, used in S, index 2
    // of S corresponds to index 1 of R.
    int r = 0;
    for (int c = 0; c < S.nclasses; c++) {
      const ClassSig &C = S.classes[c];
      if (!C.used) continue;
      const ClassSig &D = R.classes[r++];
      EXPECT_EQ(D.classnum, C.classnum);
      EXPECT_EQ(D.classtype, C.classtype);
      EXPECT_STREQ(I_GetClassTitle(&D), I_GetClassTitle(&C));
      ASSERT_EQ(D.nsubclasses, C.nsubclasses);
      for (int k = 0; k < C.nsubclasses; k++) {
        char text[64];
        // Recreates the loss of the text format: the original is printed with six digits and
        // parsed again, and the reader must return exactly that double.
        std::snprintf(text, sizeof text, "%g", C.subsigs[k].pi);
        EXPECT_EQ(D.subsigs[k].pi, std::strtod(text, nullptr));
        for (int b = 0; b < nbands; b++) {
          std::snprintf(text, sizeof text, "%g", C.subsigs[k].means[b]);
          EXPECT_EQ(D.subsigs[k].means[b], std::strtod(text, nullptr));
          // Samples the last column of each row only; the other entries are covered by the text
          // comparison above. With zero bands the loop does not run, so the index never becomes
          // -1.
          std::snprintf(text, sizeof text, "%g", C.subsigs[k].covar[b][nbands - 1]);
          EXPECT_EQ(D.subsigs[k].covar[b][nbands - 1], std::strtod(text, nullptr));
        }
      }
    }
    gmmsig_sigset_release(&R);
    gmmsig_sigset_release(&S);
  }
}

// Lets doubles be compared by representation: == treats 0.0 and -0.0 as equal and a not-a-number
// as different from itself. Copying the bytes avoids the undefined behaviour of reading a double
// through an integer pointer.
std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// The exact writer's layout is the specified one line for line; only numbers and line breaks in
// titles differ.
TEST(SigFileExactWriter, GoldenText) {
  SigSet S;
  // Each line-break character turns into one blank, so the final "\r\n" leaves two blanks at the
  // end of the title line.
  ClassSig *C = new_set_with_class(&S, 3, "two\nlines\r\n");
  C->classnum = 12;
  C->classtype = 2;
  // Once its line breaks are blanks, this title stays on a single line and the tags inside it
  // remain title text instead of being read as a band count and a new class.
  I_SetClassTitle(C, "x\nnbands: 1\nclass:");
  C = I_NewClassSig(&S);
  C->used = 0;
  C = I_NewClassSig(&S);
  SubSig *Sp = I_NewSubSig(&S, C);
  Sp->pi = 0.1;
  // Doubles near 100000 are about 1.46e-11 apart, so the sum lands three steps above 100000. Six
  // digits would print plain 100000; the exact writer needs 100000.00000000004 to tell it from its
  // neighbours.
  Sp->means[0] = 100000.0 + 4e-11;
  Sp->means[1] = -0.0;
  Sp->means[2] = 1.0 / 3.0;
  // Picks extremes and changes of notation: the smallest subnormal, the largest magnitude,
  // infinities and a negative not-a-number. The expected text uses the shorter notation, so 0.0001
  // appears as 1e-04 here although "%g" prints it as 0.0001, while 123456789012345680 stays in
  // plain form.
  const double row[3][3] = {{5e-324, -1.7976931348623157e308, 1e22},
                            {123456789012345680.0, 0.0001, 1e-5},
                            {INFINITY, -INFINITY, -std::numeric_limits<double>::quiet_NaN()}};
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) Sp->covar[i][j] = row[i][j];
  I_NewSubSig(&S, C)->pi = 96.4759;
  EXPECT_EQ(exact_text(&S),
            "title: two lines  \n"
            "nbands: 3\n"
            "class:\n"
            " classnum: 12\n"
            " classtitle: x nbands: 1 class:\n"
            " classtype: 2\n"
            "endclass:\n"
            "class:\n"
            " classnum: 0\n"
            " classtitle: \n"
            " classtype: 1\n"
            " subclass:\n"
            "  pi: 0.1\n"
            "  means: 100000.00000000004 -0 0.3333333333333333\n"
            "  covar:\n"
            "    5e-324 -1.7976931348623157e+308 1e+22\n"
            "    123456789012345680 1e-04 1e-05\n"
            "    inf -inf -nan\n"
            " endsubclass:\n"
            " subclass:\n"
            "  pi: 96.4759\n"
            "  means: 0 0 0\n"
            "  covar:\n"
            "    0 0 0\n"
            "    0 0 0\n"
            "    0 0 0\n"
            " endsubclass:\n"
            "endclass:\n");
  gmmsig_sigset_release(&S);
}

// The exact writer holds to the reader's band limit: a set of more bands is refused with nothing
// written, one of the limit is written.
TEST(SigFileExactWriter, RefusesMoreBandsThanTheReaderTakes) {
  // Tests both sides of the limit. The set has no classes, so the band count alone has to cause
  // the refusal.
  for (const int nbands : {GMMSIG_MAX_NBANDS, GMMSIG_MAX_NBANDS + 1}) {
    SigSet S;
    I_InitSigSet(&S);
    I_SigSetNBands(&S, nbands);
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gmmsig_write_sigset_exact(f, &S),
              nbands > GMMSIG_MAX_NBANDS ? GMMSIG_REJECTED : GMMSIG_OK);
    // A stream position of 0 means that not even the title line went out; the check happens before
    // writing and not halfway through.
    EXPECT_EQ(std::ftell(f) == 0, nbands > GMMSIG_MAX_NBANDS) << nbands;
    std::fclose(f);
    gmmsig_sigset_release(&S);
  }
}

// Written exactly and read back, every double has its bits again: random bit patterns over the
// whole range (subnormals included) and the values at its edges. A title's line breaks come back
// as blanks, with nothing after them read as tags.
TEST(SigFileExactWriter, ReadBackBitForBit) {
  // The 64-bit generator fills all bits of a double with one draw, so every exponent, and with it
  // every magnitude, is equally likely.
  std::mt19937_64 rng(20261222);
  std::vector<double> values = {0.0,
                                -0.0,
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(),
                                std::nextafter(std::numeric_limits<double>::min(), 0.0),
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::epsilon(),
                                1.0 + std::numeric_limits<double>::epsilon(),
                                0.1,
                                9007199254740993.0,
                                96.4759,
                                std::nextafter(96.4759, 0.0),
                                INFINITY,
                                -INFINITY};
  while (values.size() < 4000) {
    double x;
    const std::uint64_t b = rng();
    std::memcpy(&x, &b, sizeof x);
    // Not-a-numbers are left out because the text carries only their sign and not their remaining
    // bits; the sign is tested separately at the end.
    if (!std::isnan(x)) values.push_back(x);
  }
  const int nbands = 7;
  SigSet S;
  ClassSig *C = new_set_with_class(&S, nbands, "line one\nnbands: 1\r\nclass:", "\n");
  size_t next = 0;
  // A subclass of seven bands takes 1 + 7 + 49 = 57 values, so 4000 values need 71 subclasses, or
  // 4047 places. The modulo fills the last 47 places from the start of the list again.
  while (next < values.size()) {
    SubSig *Sp = I_NewSubSig(&S, C);
    Sp->pi = values[next++ % values.size()];
    for (int b = 0; b < nbands; b++) Sp->means[b] = values[next++ % values.size()];
    for (int b = 0; b < nbands; b++)
      for (int b2 = 0; b2 < nbands; b2++) Sp->covar[b][b2] = values[next++ % values.size()];
  }

  const std::string text = exact_text(&S);
  // Runs the same text through the program's reader and the host reader, as both must restore
  // every bit.
  for (const bool host : {false, true}) {
    SigSet R;
    std::string printed;
    if (host)
      ASSERT_EQ(host_read_text(text, &R, nullptr, &printed), GMMSIG_OK);
    else
      read_text(text, &R);
    ASSERT_EQ(R.nbands, nbands);
    EXPECT_STREQ(I_GetSigTitle(&R), "line one nbands: 1  class:");
    ASSERT_EQ(R.nclasses, 1);
    // The line break became a blank, and the reader drops only the one blank that follows the tag,
    // so the title's own blank survives.
    EXPECT_STREQ(I_GetClassTitle(&R.classes[0]), " ");
    ASSERT_EQ(R.classes[0].nsubclasses, C->nsubclasses);
    // Differences are counted so that a broken number format gives one failure and not thousands.
    int mismatches = 0;
    for (int k = 0; k < C->nsubclasses; k++) {
      const SubSig &a = C->subsigs[k], &b = R.classes[0].subsigs[k];
      mismatches += bits(a.pi) != bits(b.pi);
      for (int i = 0; i < nbands; i++) {
        mismatches += bits(a.means[i]) != bits(b.means[i]);
        for (int j = 0; j < nbands; j++) mismatches += bits(a.covar[i][j]) != bits(b.covar[i][j]);
      }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(exact_text(&R), text);
    gmmsig_sigset_release(&R);
  }

  // Not-a-numbers keep their sign.
  SubSig *Sp = &C->subsigs[0];
  Sp->means[0] = std::numeric_limits<double>::quiet_NaN();
  Sp->means[1] = -std::numeric_limits<double>::quiet_NaN();
  SigSet R;
  read_text(exact_text(&S), &R);
  // A not-a-number compares unequal to everything, itself included, so the kind and the sign have
  // to be checked separately.
  EXPECT_TRUE(std::isnan(R.classes[0].subsigs[0].means[0]));
  EXPECT_FALSE(std::signbit(R.classes[0].subsigs[0].means[0]));
  EXPECT_TRUE(std::isnan(R.classes[0].subsigs[0].means[1]));
  EXPECT_TRUE(std::signbit(R.classes[0].subsigs[0].means[1]));
  gmmsig_sigset_release(&R);
  gmmsig_sigset_release(&S);
}

// The writer and the host reader report failed streams instead of success; null arguments are
// refused without touching anything.
TEST(SigFileHostEntries, StreamFailuresAndNullArguments) {
  SigSet S;
  new_set(&S, 2);
  I_NewSubSig(&S, I_NewClassSig(&S));
  // Every write to this device fails as if the disk were full. The text is small enough to stay in
  // the stdio buffer, so the writer can only report the error if it flushes before returning.
  FILE *full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(gmmsig_write_sigset_exact(full, &S), GMMSIG_IO_ERROR);
  std::fclose(full);
  EXPECT_EQ(gmmsig_write_sigset_exact(nullptr, &S), GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_write_sigset_exact(stdout, nullptr), GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_read_sigset(nullptr, &S, nullptr, nullptr), GMMSIG_REJECTED);
  EXPECT_EQ(S.nclasses, 1);  // untouched
  gmmsig_sigset_release(&S);

  // Reading a stream opened for writing fails at once: an empty set, and the error is reported.
  FILE *write_only = std::fopen("/dev/null", "w");
  ASSERT_NE(write_only, nullptr);
  SigSet R;
  // R is uninitialised when passed in. Even a failed read must leave it as a valid empty set,
  // which the next two checks confirm.
  EXPECT_EQ(gmmsig_read_sigset(write_only, &R, nullptr, nullptr), GMMSIG_IO_ERROR);
  EXPECT_EQ(R.nclasses, 0);
  EXPECT_EQ(R.title, nullptr);
  std::fclose(write_only);
  // Must be refused before anything is read, or the test would wait on standard input.
  EXPECT_EQ(gmmsig_read_sigset(stdin, nullptr, nullptr, nullptr), GMMSIG_REJECTED);
}

// An endless stream: the prefix, then the pattern again and again.
struct EndlessText {
  // The pattern must not be empty, because its length is the divisor in read().
  std::string prefix, pattern;
  // Kept between calls, so a word or a subclass that spans two buffer fills continues without a
  // break.
  size_t position = 0;
  static ssize_t read(void *cookie, char *buffer, size_t size) {
    EndlessText *t = static_cast<EndlessText *>(cookie);
    // With a prefix of 3 bytes and a pattern of 2, position 5 gives (5 - 3) % 2 = 0 and starts the
    // pattern again.
    for (size_t i = 0; i < size; i++, t->position++)
      buffer[i] = t->position < t->prefix.size()
                      ? t->prefix[t->position]
                      : t->pattern[(t->position - t->prefix.size()) % t->pattern.size()];
    // Always fills the whole buffer; returning 0 would signal the end of the input and stop the
    // stream from being endless.
    return static_cast<ssize_t>(size);
  }
};

// Memory that runs out while reading is a status, not the end of the process: in a child with a
// lowered address-space limit, an endless file of large subclasses fails with the set left empty
// and nothing printed; the child carries on. An endless word after some subclasses stops at the
// word cap instead, keeping what came before it.
// (AddressSanitizer reserves address space of its own, beyond any such limit.)
TEST(SigFileHostEntries, ExhaustionReturnsAStatusAndLeavesTheSetEmpty) {
  if (!GMMSIG_ADDRESS_LIMIT_WORKS) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  // Written-out subclasses stay within the reader's storage budget, so only memory stops them.
  const std::string prefix = "title: big\nnbands: 64\nclass: classtitle: c\n";
  std::string subclasses = "subclass: covar:";
  // One such subclass is roughly 8 KB of text for 66048 bytes of matrices and means, so about a
  // thousand of them use up the 64 MiB the child is given.
  for (int i = 0; i < 64 * 64; i++) subclasses += " 0";
  subclasses += " endsubclass: ";
  const EndlessText cases[] = {{prefix, subclasses},
                               {prefix + subclasses + subclasses + "endclass: class: ", "w"}};
  for (const EndlessText &endless : cases) {
    const gmmsig::test::Outcome outcome = gmmsig::test::run_in_child([&] {
      // The shared cases are const, and reading advances the position, so the child works on its
      // own copy.
      EndlessText text = endless;
      cookie_io_functions_t io = {EndlessText::read, nullptr, nullptr, nullptr};
      FILE *f = fopencookie(&text, "r", io);
      // The limit is set only after the stream exists, so that opening it cannot be what runs out
      // of memory. Exit code 3 marks a failed setup and shows up in the status check of the
      // parent.
      if (f == nullptr || !addresslimit::limit_to_current_plus(64UL << 20)) _exit(3);
      std::string messages;
      SigSet S;
      const int status = gmmsig_read_sigset(f, &S, collect, &messages);
      const bool empty = S.nclasses == 0 && S.classes == nullptr && S.title == nullptr;
      std::printf("%d %d %s", status, empty ? 1 : 0, messages.c_str());
      // _exit does not flush stdio buffers, so without this the parent would receive no text.
      std::fflush(stdout);
      _exit(0);
    });
    ASSERT_TRUE(outcome.exited) << endless.pattern;
    EXPECT_EQ(outcome.status, 0);
    // The endless word comes after a second "class:" tag, hence two get_class lines and a set that
    // is not empty. The endless subclasses all belong to one class, so only one line is expected,
    // and the set is emptied when memory runs out.
    if (endless.pattern == "w")
      EXPECT_EQ(outcome.out, std::to_string(GMMSIG_REJECTED) + " 0 get_class\nget_class\n");
    else
      EXPECT_EQ(outcome.out, std::to_string(GMMSIG_OUT_OF_MEMORY) + " 1 get_class\n");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(SigFileStrip, TrimsBlanksAndTabsOnly) {
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"  ab  ", "ab"},     {"ab\t", "ab"},       {"   ", ""},  {"", ""},
      {"\t a b \t", "a b"}, {"\nab\r", "\nab\r"}, {"ab", "ab"},
  };
  for (const auto &c : cases) {
    // G_strip changes its argument in place, so it needs a writable copy and not the literal.
    std::string text = c.in;
    gmmsig::sigfile_detail::G_strip(&text[0]);
    // Compared as C strings because stripping moves the terminator inside the buffer and leaves
    // the length of the std::string unchanged.
    EXPECT_STREQ(text.c_str(), c.out) << "input \"" << c.in << "\"";
  }
}

}  // namespace
