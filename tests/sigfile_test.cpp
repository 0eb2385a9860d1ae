// Signature-set text format: the writer's exact layout, the reader's word machine and its quiet
// failures, and byte-stable round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "sig_test_util.h"
#include "sigset/sigfile.h"
#include "sigset/sigfile_detail.h"
#include "sigset/sigset.h"

namespace {

using gmmsig::test::read_text;
using gmmsig::test::write_text;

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
  SigSet S;
  I_InitSigSet(&S);
  I_SigSetNBands(&S, 2);
  I_SetSigTitle(&S, "signature set for unsupervised clustering");
  ClassSig *C = I_NewClassSig(&S);
  I_SetClassTitle(C, "Single Model Class");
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
  I_InitSigSet(&S);
  I_SigSetNBands(&S, 1);
  ClassSig *C = I_NewClassSig(&S);
  C->classnum = -7;
  C->classtype = 3;
  C = I_NewClassSig(&S);
  C->used = 0;
  I_SetClassTitle(C, "hidden");
  I_NewSubSig(&S, C);
  C = I_NewClassSig(&S);
  I_SetClassTitle(C, "forms");
  const double values[][2] = {{0.0001, 1e-05}, {123456.7, 1e6}, {-0.5, 2.0 / 3.0}};
  for (const auto &v : values) {
    SubSig *Sp = I_NewSubSig(&S, C);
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
  I_NewSubSig(&S, C)->pi = 0.5;
  EXPECT_EQ(write_text(&S),
            "title: \nnbands: 0\nclass:\n classnum: 0\n classtitle: \n classtype: 1\n"
            " subclass:\n  pi: 0.5\n  means:\n  covar:\n endsubclass:\nendclass:\n");
  gmmsig_sigset_release(&S);
}

// Each case: input text, what the writer gives for the set read from it, and how many
// "get_class" lines the reader printed.
struct ReadCase {
  const char *name;
  std::string input;
  std::string rewritten;
  int classes_started;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

std::string head(const std::string &title, int nbands) {
  return "title: " + title + "\nnbands: " + std::to_string(nbands) + "\n";
}
std::string cls(const std::string &body, long num = 0, const std::string &title = "", int type = 1) {
  return "class:\n classnum: " + std::to_string(num) + "\n classtitle: " + title +
         "\n classtype: " + std::to_string(type) + "\n" + body + "endclass:\n";
}
std::string sub(const std::string &pi, const std::string &means, const std::vector<std::string> &rows) {
  std::string s = " subclass:\n  pi: " + pi + "\n  means:" + means + "\n  covar:\n";
  for (const std::string &r : rows) s += "   " + r + "\n";
  return s + " endsubclass:\n";
}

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
    {"NonNumericPiIsIgnored",
     "nbands: 1 class: subclass: pi: abc means: 2 endsubclass: endclass:",
     head("", 1) + cls(sub("0", " 2", {" 0"})), 1},
    {"NonNumericInsideMeansStopsTheList",
     "nbands: 3 class: subclass: means: 1 x 3 pi: 0.5 endsubclass: endclass:",
     head("", 3) + cls(sub("0.5", " 1 0 0", {" 0 0 0", " 0 0 0", " 0 0 0"})), 1},
    {"NonNumericFieldsKeepEarlierValues",
     "nbands: 2 nbands: two class: classnum: 5 classnum: five classtype: 3 classtype: ?\n"
     "subclass: pi: 0.5 pi: half endsubclass: endclass:",
     head("", 2) + cls(sub("0.5", " 0 0", {" 0 0", " 0 0"}), 5, "", 3), 1},
    {"SurplusMeansAreIgnored",
     "nbands: 2 class: subclass: means: 1 2 3 4 endsubclass: endclass:",
     head("", 2) + cls(sub("0", " 1 2", {" 0 0", " 0 0"})), 1},
    {"CutInsideCovariance",
     "nbands: 2 class: subclass: pi: 1 means: 5 6 covar: 1 2 3",
     head("", 2) + cls(sub("1", " 5 6", {" 1 2", " 3 0"})), 1},
    {"MissingEndSubclassReadsToTheEnd",
     "nbands: 1 class: subclass: pi: 0.5 endclass: class: subclass: pi: 0.25 means: 7",
     head("", 1) + cls(sub("0.25", " 7", {" 0"})), 1},
    {"MissingEndClassJoinsLaterSubclasses",
     "nbands: 1 class: classnum: 1 subclass: pi: 1 endsubclass: class: classnum: 2\n"
     "subclass: pi: 2 endsubclass:",
     head("", 1) + cls(sub("1", " 0", {" 0"}) + sub("2", " 0", {" 0"}), 2), 1},
    {"ClassCutByEndOfInput", "nbands: 1 class: classnum: 9 class:",
     head("", 1) + cls("", 9), 1},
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
     "Title: x nbands 3 NBANDS: 4 nbands:: 5 class class:x Class: nbands: 1",
     head("", 1), 0},
    {"TagsOfOtherLevelsArePassedOver",
     "nbands: 1 class: nbands: 4 class: title: x\nsubclass: subclass: class: classnum: 3\n"
     "endclass: means: 8 endsubclass: endclass: endsubclass:",
     head("", 1) + cls(sub("0", " 8", {" 0"})), 1},
    {"FieldsRepeatLastWins",
     "nbands: 1 class: classtitle: a\n classtitle: b\n classnum: 1 classnum: 2\n"
     "subclass: pi: 1 pi: 2 means: 3 means: 4 endsubclass: endclass:",
     head("", 1) + cls(sub("2", " 4", {" 0"}), 2, "b"), 1},
    {"EmptyClassStaysEmpty",
     "nbands: 2 class: classnum: 1 endclass: class: classnum: 2 endclass:",
     head("", 2) + cls("", 1) + cls("", 2), 2},
    {"BandCountAfterFirstSubclassIsIgnored",
     "nbands: 2 class: subclass: means: 1 2 endsubclass: endclass: nbands: 3\n"
     "class: subclass: means: 4 5 6 covar: 1 2 3 4 5 endsubclass: endclass: nbands: 1000000",
     head("", 2) + cls(sub("0", " 1 2", {" 0 0", " 0 0"})) + cls(sub("0", " 4 5", {" 1 2", " 3 4"})),
     2},
    {"BandCountBeforeFirstSubclassMayChange",
     "nbands: 5 class: endclass: nbands: 1 class: subclass: means: 3 endsubclass: endclass:",
     head("", 1) + cls("") + cls(sub("0", " 3", {" 0"})), 2},
    {"NegativeBandCountReadsAsZero",
     "nbands: -3 class: subclass: means: 1 covar: 2 endsubclass: endclass:",
     head("", 0) + cls(sub("0", "", {})), 1},
    {"OversizedBandCountReadsAsZero", "nbands: 513 class: subclass: endsubclass: endclass:",
     head("", 0) + cls(sub("0", "", {})), 1},
};

class SigFileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SigFileRead, BuildsTheExpectedSet) {
  const ReadCase &c = GetParam();
  SigSet S;
  std::string printed;
  read_text(c.input, &S, &printed);
  EXPECT_EQ(write_text(&S), c.rewritten);
  std::string expected_printed;
  for (int i = 0; i < c.classes_started; i++) expected_printed += "get_class\n";
  EXPECT_EQ(printed, expected_printed);
  gmmsig_sigset_release(&S);
}

INSTANTIATE_TEST_SUITE_P(Cases, SigFileRead, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(SigFileReader, EmptyInputGivesAnEmptySet) {
  SigSet S;
  read_text("", &S);
  EXPECT_EQ(S.nbands, 0);
  EXPECT_EQ(S.nclasses, 0);
  EXPECT_EQ(S.classes, nullptr);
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
  EXPECT_EQ(Sp.log_const, 0.0);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) EXPECT_EQ(Sp.covar_inv[i][j], 0.0);
  EXPECT_EQ(Sp.covar[1][0], 1.0);
  gmmsig_sigset_release(&S);
}

TEST(SigFileReader, LargestBandCountIsAccepted) {
  SigSet S;
  read_text("nbands: 512 class: subclass: covar: 1 endsubclass: endclass:", &S);
  EXPECT_EQ(S.nbands, GMMSIG_MAX_NBANDS);
  ASSERT_EQ(S.nclasses, 1);
  EXPECT_EQ(S.classes[0].subsigs[0].covar[0][0], 1.0);
  EXPECT_EQ(S.classes[0].subsigs[0].covar[511][511], 0.0);
  gmmsig_sigset_release(&S);
}

// Empty subclasses of many bands cost a few bytes of text each but megabytes of storage: the
// reader stops creating them once they exceed its budget, and ends reading there. A file from the
// writer with the same subclasses written out in full (every value "0", the shortest text there
// is) reads back whole, also where it holds more than the budget's fixed part.
TEST(SigFileReader, StorageBudgetStopsEmptySubclassesButNotWrittenFiles) {
  const unsigned long long per_subclass = (2ULL * 512 * 512 + 512) * sizeof(double) + sizeof(SubSig);
  std::string hostile = "nbands: 512\nclass:\n";
  for (int i = 0; i < 2000; i++) hostile += "subclass: endsubclass: ";
  hostile += "endclass:\nclass:\n";
  SigSet S;
  read_text(hostile, &S);
  ASSERT_EQ(S.nclasses, 1);  // reading ended inside the first class
  const int kept = S.classes[0].nsubclasses;
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 2000);
  EXPECT_LE(kept * per_subclass,
            GMMSIG_READ_STORAGE_BASE + GMMSIG_READ_STORAGE_PER_BYTE * hostile.size());
  gmmsig_sigset_release(&S);

  SigSet W;
  I_InitSigSet(&W);
  I_SigSetNBands(&W, 512);
  ClassSig *C = I_NewClassSig(&W);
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

TEST(SigFileReader, WordsAndTitlesOfAnyLength) {
  const std::string title(200000, 't');
  const std::string word(300000, 'w');
  SigSet S;
  read_text("title: " + title + "\n" + word + " nbands: 1\nclass: classtitle: " + title + "x\n" +
                word + " endclass:",
            &S);
  EXPECT_EQ(I_GetSigTitle(&S), title);
  EXPECT_EQ(S.nbands, 1);
  ASSERT_EQ(S.nclasses, 1);
  EXPECT_EQ(I_GetClassTitle(&S.classes[0]), title + "x");
  gmmsig_sigset_release(&S);
}

// Random sets written, read and written again give the same text, and the values read are the
// six-digit roundings of the originals.
TEST(SigFileRoundTrip, RandomSetsAreByteStable) {
  std::mt19937 rng(20261222);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto value = [&]() {
    const double mantissa = std::uniform_real_distribution<double>(-10.0, 10.0)(rng);
    return mantissa * std::pow(10.0, uniform(-8, 8));
  };
  auto title = [&]() {
    std::string t;
    const int n = uniform(0, 12);
    for (int i = 0; i < n; i++) t.push_back(" \tab:Z9"[uniform(0, 6)]);
    return t;
  };
  for (int trial = 0; trial < 200; trial++) {
    SigSet S;
    I_InitSigSet(&S);
    const int nbands = uniform(0, 5);
    I_SigSetNBands(&S, nbands);
    if (uniform(0, 1)) I_SetSigTitle(&S, title().c_str());
    const int nclasses = uniform(0, 4);
    for (int c = 0; c < nclasses; c++) {
      ClassSig *C = I_NewClassSig(&S);
      C->classnum = uniform(-100000, 100000);
      C->classtype = uniform(-3, 3);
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
    ASSERT_EQ(write_text(&R), first) << "trial " << trial;

    ASSERT_EQ(R.nbands, nbands);
    ASSERT_EQ(R.nclasses, I_SigSetNClasses(&S));
    EXPECT_STREQ(I_GetSigTitle(&R), I_GetSigTitle(&S));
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
        std::snprintf(text, sizeof text, "%g", C.subsigs[k].pi);
        EXPECT_EQ(D.subsigs[k].pi, std::strtod(text, nullptr));
        for (int b = 0; b < nbands; b++) {
          std::snprintf(text, sizeof text, "%g", C.subsigs[k].means[b]);
          EXPECT_EQ(D.subsigs[k].means[b], std::strtod(text, nullptr));
          std::snprintf(text, sizeof text, "%g", C.subsigs[k].covar[b][nbands - 1]);
          EXPECT_EQ(D.subsigs[k].covar[b][nbands - 1], std::strtod(text, nullptr));
        }
      }
    }
    gmmsig_sigset_release(&R);
    gmmsig_sigset_release(&S);
  }
}

TEST(SigFileStrip, TrimsBlanksAndTabsOnly) {
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"  ab  ", "ab"}, {"ab\t", "ab"}, {"   ", ""}, {"", ""}, {"\t a b \t", "a b"},
      {"\nab\r", "\nab\r"}, {"ab", "ab"},
  };
  for (const auto &c : cases) {
    std::string text = c.in;
    gmmsig::sigfile_detail::G_strip(&text[0]);
    EXPECT_STREQ(text.c_str(), c.out) << "input \"" << c.in << "\"";
  }
}

}  // namespace
