// gmminfo: the table and the JSON of a small set with hand-computed condition numbers (a
// diagonal covariance, an indefinite and a nonsymmetric one), its band record, and the statuses
// of bad files and command lines, in-process and from the real program.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/gmminfo.h"
#include "test_support.h"

namespace {

// Class 1: covariance diag(4, 1) (condition 4) and [[1, 2], [2, 1]] (eigenvalues -1 and 3);
// class 2 ("a \"quoted\" title"): [[1, 0.5], [0.25, 1]], not symmetric; class 3: no subclass.
const char kSet[] =
    "title: two bands\n"
    "nbands: 2\n"
    "class:\n classnum: 7\n classtitle: water\n classtype: 1\n"
    " subclass:\n  pi: 0.75\n  means: 1 2\n  covar:\n 4 0\n 0 1\n endsubclass:\n"
    " subclass:\n  pi: 0.25\n  means: 1 2\n  covar:\n 1 2\n 2 1\n endsubclass:\n"
    "endclass:\n"
    "class:\n classnum: 9\n classtitle: a \"quoted\" title\n classtype: 1\n"
    " subclass:\n  pi: 1\n  means: 0 0\n  covar:\n 1 0.5\n 0.25 1\n endsubclass:\n"
    "endclass:\n"
    "class:\n classnum: 3\n classtitle: empty\n classtype: 1\nendclass:\n";

// GoogleTest builds a new fixture object for each test, so each test has its own dir_ member and
// two of them can both write a set.sig.
class Info : public testing::Test {
 protected:
  // The full path is returned because the program prints it back in its table, JSON and messages,
  // and the expected texts are built from it.
  std::string write(const std::string &name, const std::string &text) {
    const std::string path = dir_.at(name);
    gmmsig::test::write_file(path, text);
    return path;
  }
  // The args hold no program name, so an empty vector stands for a bare command line. Both strings
  // are overwritten, not appended to, so a test can pass the same pair to several calls.
  int run(const std::vector<std::string> &args, std::string *out, std::string *err) {
    std::ostringstream o, e;
    const int status = gmmsig::gmminfo_run(args, o, e);
    *out = o.str();
    *err = e.str();
    return status;
  }
  gmmsig::test::TempDir dir_{"gmminfo_test"};
};

TEST_F(Info, TableAndJson) {
  // The record follows the last endclass. Its leading 2 equals nbands, so it is accepted:
  // 4=near%20ir gives position 4 with the description "near ir" (%20 decodes to a space), and the
  // bare 3 gives a position without a description.
  const std::string path = write("set.sig", std::string(kSet) + "fitted-bands 2 4=near%20ir 3\n");
  std::string out, err;
  ASSERT_EQ(run({path}, &out, &err), 0) << err;
  EXPECT_EQ(err, "");
  // The table prints the inner quotes of class 2's title as they are and drops the quotes after
  // band 3, which has no description. Headings count from 1 in file order, apart from the
  // classnum: the second class is "class 2: number 9".
  EXPECT_EQ(out, path +
                     ": \"two bands\", 2 bands, 3 classes\n"
                     "bands: 4 \"near ir\", 3\n"
                     "\n"
                     "class 1: number 7, \"water\", type 1, 2 subclasses\n"
                     "  subclass      weight   condition\n"
                     "         1        0.75  4\n"
                     "         2        0.25  inf (not positive definite)\n"
                     "\n"
                     "class 2: number 9, \"a \"quoted\" title\", type 1, 1 subclass\n"
                     "  subclass      weight   condition\n"
                     "         1           1  nonsymmetric\n"
                     "\n"
                     "class 3: number 3, \"empty\", type 1, 0 subclasses\n");

  ASSERT_EQ(run({"--json", path}, &out, &err), 0) << err;
  // The same set as JSON differs where the format demands it: inner quotes are escaped, a missing
  // description is an empty string, and a condition number that is infinite or undefined becomes
  // null, as JSON has no infinity, with the reason in "problem". A usable subclass has a null
  // problem instead.
  EXPECT_EQ(out, "{\n  \"file\": \"" + path +
                     "\",\n"
                     "  \"title\": \"two bands\",\n"
                     "  \"nbands\": 2,\n"
                     "  \"bands\": [{\"position\": 4, \"description\": \"near ir\"}, "
                     "{\"position\": 3, \"description\": \"\"}],\n"
                     "  \"classes\": [\n"
                     "    {\"index\": 1, \"classnum\": 7, \"title\": \"water\", \"classtype\": 1, "
                     "\"subclasses\": [{\"weight\": 0.75, \"condition_number\": 4, \"problem\": "
                     "null}, {\"weight\": 0.25, \"condition_number\": null, \"problem\": \"not "
                     "positive definite\"}]},\n"
                     "    {\"index\": 2, \"classnum\": 9, \"title\": \"a \\\"quoted\\\" title\", "
                     "\"classtype\": 1, \"subclasses\": [{\"weight\": 1, \"condition_number\": "
                     "null, \"problem\": \"nonsymmetric\"}]},\n"
                     "    {\"index\": 3, \"classnum\": 3, \"title\": \"empty\", \"classtype\": 1, "
                     "\"subclasses\": []}\n"
                     "  ]\n}\n");
}

TEST_F(Info, RecordNotWellFormedIsANote) {
  // The record is consistent in itself, three positions after a count of 3, but the set has nbands
  // 2, so it is the mismatch with the set that gets it ignored.
  const std::string path = write("set.sig", std::string(kSet) + "fitted-bands 3 1 2 3\n");
  std::string out, err;
  // A bad band record must not cost the user the rest of the report: the status stays 0, the table
  // says "not recorded" and the reason goes to standard error.
  ASSERT_EQ(run({path}, &out, &err), 0);
  EXPECT_NE(out.find("bands: not recorded\n"), std::string::npos);
  EXPECT_EQ(err, "gmminfo: note: " + path +
                     ": band record ignored: a count of \"3\" bands for a set of 2\n");
}

// Status 3 means the input could not be used and 2 that the command line was wrong. The --tree row
// passes a file that alone would give 3, so its 2 shows that options are checked before the file
// is read.
TEST_F(Info, BadFilesAndCommandLines) {
  const std::string no_bands = write("no_bands.sig", "title: x\nclass:\nendclass:\n");
  const std::string no_class = write("no_class.sig", "title: x\nnbands: 2\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    // A fragment to look for in standard error, not the whole text.
    std::string message;
  } cases[] = {
      {{dir_.at("missing.sig")}, 3, "cannot open: No such file or directory"},
      {{dir_.path()}, 3, "cannot open: Is a directory"},
      {{no_bands}, 3, "no positive \"nbands:\""},
      {{no_class}, 3, "no class"},
      {{}, 2, "SIG is required"},
      {{"--tree", no_class}, 2, "--tree"},
  };
  for (const Case &c : cases) {
    std::string out, err;
    EXPECT_EQ(run(c.args, &out, &err), c.status) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // A failed run writes nothing to standard output, so a reader of that stream never gets part
    // of a report.
    EXPECT_EQ(out, "");
  }
}

TEST_F(Info, Program) {
  const gmmsig::test::Outcome help = gmmsig::test::run_program(GMMINFO_PATH, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: gmminfo [OPTIONS] SIG"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--json"), std::string::npos);
  // Nothing creates "none" in this test's folder, so the open fails.
  const gmmsig::test::Outcome bad = gmmsig::test::run_program(GMMINFO_PATH, {dir_.at("none")});
  EXPECT_EQ(bad.status, 3);
  // The whole of standard error is compared here, which also fixes the program-name prefix and the
  // single closing newline.
  EXPECT_EQ(bad.err, "gmminfo: " + dir_.at("none") + ": cannot open: No such file or directory\n");
}

}  // namespace
