// Command lines that would destroy an input or lose an output, refused by every program before
// it does any work.
#include <gtest/gtest.h>

#include <sys/stat.h>  // mkdir
#include <unistd.h>    // symlink

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace gmmsig {
namespace {

using test::Outcome;
using test::read_file;
using test::run_program;
using test::TempDir;
using test::write_file;

// One refused command line. Its links are made in a fresh fixture folder, the program runs with
// the expanded args, and the error text must then hold both names.
struct Case {
  const char *program;
  std::vector<std::string> args;  // "@" stands for the fixture folder
  // Targets are relative, so they resolve from the fixture folder that holds the link: {"out.csv",
  // "p.csv"} makes out.csv lead to p.csv.
  std::vector<std::pair<std::string, std::string>>
      links;                   // symbolic links made first: name, target
  const char *first, *second;  // the two names the message holds
};

// The whole error text is compared, so a message that also named a permitted option would fail:
// the second case gives --reference-column with text inputs, and only the two raster options may
// be listed.
TEST(ProgramGuards, GmmaccuracyNamesOnlyTheMisplacedOptionsGiven) {
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"lab.tif", "test.csv", "--reference-column", "species"},
       "gmmaccuracy: --reference-column applies to text input only\n"},
      {{"a.csv", "b.csv", "--reference-column", "2", "--layer", "x", "--reject-value", "9"},
       "gmmaccuracy: --layer and --reject-value apply to raster input only\n"},
  };
  for (const auto &c : cases) {
    const Outcome r = run_program(GMMACCURACY_PATH, c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(c.message, r.err);
  }
}

TEST(ProgramGuards, GmmfitRefusesADashForAnOutput) {
  TempDir dir;
  write_file(dir.at("train.csv"), "1 2\n3 4\n");
  // The dash is tried once as the positional output and once as the value of --write-priors, where
  // the positional output is a usable path.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{dir.at("train.csv"), "-"},
        std::vector<std::string>{dir.at("train.csv"), dir.at("o.sig"), "--write-priors", "-"}}) {
    const Outcome r = run_program(GMMFIT_PATH, args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find(" -: the signature set, the priors and the Rissanen table are written to "
                         "files"))
        << r.err;
    // In the second case this also shows that o.sig was not started before the dash was refused.
    EXPECT_EQ(std::vector<std::string>{"train.csv"}, dir.entries());
    // A dash taken as a file name would land in the working directory rather than in dir, so it is
    // looked for there; a leftover file of that name fails the check too.
    EXPECT_NE(0, ::access("-", F_OK));
  }
}

// The rows reach one file through equal paths, through a different spelling such as /./ and
// through symbolic links, some of them to a target that does not exist yet.
TEST(ProgramGuards, OutputThatIsAnInputOrAnotherOutputIsRefusedBeforeAnyWork) {
  const std::vector<Case> cases = {
      {GMMCLASSIFY_PATH, {"@/s.sig", "@/scene.tif", "@/scene.tif"}, {}, "INPUT", "OUTPUT"},
      {GMMCLASSIFY_PATH, {"@/s.sig", "@/scene.tif", "@/s.sig"}, {}, "SIGNATURES", "OUTPUT"},
      {GMMCLASSIFY_PATH,
       {"@/s.sig", "@/scene.tif", "@/lab.tif", "--posterior", "@/./scene.tif"},
       {},
       "INPUT",
       "--posterior"},
      {GMMCLASSIFY_PATH, {"@/s.sig", "@/train.csv", "@/train.csv"}, {}, "INPUT", "OUTPUT"},
      {GMMCLASSIFY_PATH,
       {"@/s.sig", "@/scene.tif", "@/out.csv", "--priors", "@/p.csv"},
       {{"out.csv", "p.csv"}},
       "--priors",
       "OUTPUT"},
      // A link whose target does not exist yet makes two outputs one file.
      {GMMCLASSIFY_PATH,
       {"@/s.sig", "@/scene.tif", "@/lab.tif", "--posterior", "@/post.tif"},
       {{"post.tif", "lab.tif"}},
       "OUTPUT",
       "--posterior"},
      {GMMFIT_PATH, {"@/train.csv", "@/train.csv"}, {}, "INPUT", "OUTPUT"},
      {GMMFIT_PATH,
       {"@/train.csv", "@/o.sig", "--write-priors", "@/train.csv"},
       {},
       "INPUT",
       "--write-priors"},
      {GMMFIT_PATH,
       {"@/train.csv", "@/o.sig", "--write-priors", "@/pri.csv"},
       {{"pri.csv", "sub/../o.sig"}},
       "OUTPUT",
       "--write-priors"},
      {GMMACCURACY_PATH,
       {"@/p.csv", "@/p.csv", "--reference-column", "2", "--csv", "@/p.csv"},
       {},
       "PREDICTED",
       "--csv"},
      {GMMACCURACY_PATH,
       {"@/p.csv", "@/p.csv", "--reference-column", "2", "--csv", "@/m", "--json", "@/m"},
       {},
       "--csv",
       "--json"},
  };
  const std::vector<std::string> inputs = {"s.sig", "scene.tif", "train.csv", "p.csv"};
  for (const Case &c : cases) {
    TempDir dir;
    // The link target sub/../o.sig resolves only while sub is an existing folder.
    ASSERT_EQ(0, ::mkdir(dir.at("sub").c_str(), 0700));
    // Each input holds a line with its own name, neither a raster nor a signature set, so the
    // expected message has to come before the contents are parsed, and any overwrite shows
    // afterwards.
    for (const std::string &name : inputs) write_file(dir.at(name), name + " holds this\n");
    for (const auto &link : c.links)
      ASSERT_EQ(0, ::symlink(link.second.c_str(), dir.at(link.first).c_str()));
    std::vector<std::string> args;
    std::string shown;
    for (std::string a : c.args) {
      // "@/s.sig" becomes the folder's path followed by "/s.sig"; the loop variable is a copy, so
      // the table keeps its "@".
      if (a[0] == '@') a = dir.path() + a.substr(1);
      shown += " " + a;
      args.push_back(a);
    }
    SCOPED_TRACE(c.program + shown);
    // Taken after the links and sub are made, so the comparison at the end finds only what the
    // program added or removed.
    const std::vector<std::string> before = dir.entries();
    const Outcome r = run_program(c.program, args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("are the same file")) << r.err;
    // The trailing space keeps a longer word that merely begins with the name from matching; the
    // order of the two names is not checked.
    EXPECT_NE(std::string::npos, r.err.find(std::string(c.first) + " ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(std::string(c.second) + " ")) << r.err;
    for (const std::string &name : inputs)
      EXPECT_EQ(name + " holds this\n", read_file(dir.at(name))) << name;
    EXPECT_EQ(before, dir.entries());
  }
}

// Runs program with args and descriptor 1 closed.
Outcome run_without_standard_output(const std::string &program,
                                    const std::vector<std::string> &args) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // argv points into the strings of words, so words must stay unchanged and alive until execv has
  // run.
  for (std::string &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  // With descriptor 1 free, the next file the program opens can be given that number, so text
  // meant for standard output could end up in it.
  return test::run_in_child([&] {
    ::close(1);
    execv(argv[0], argv.data());
    // Reached only when execv fails; 127 differs from both expected statuses, 0 and 4, so a
    // program that did not start cannot pass.
    _exit(127);
  });
}

TEST(ProgramGuards, OutputForAClosedStandardOutputFailsWithStatus4) {
  TempDir dir;
  const std::string train = dir.at("train.csv"), sig = dir.at("s.sig");
  std::string rows = "class,x,y\n";
  // Classes alternate, 20 rows each, with x in 0 to 6 for class 1 and 10 to 16 for class 2: i = 9
  // gives "2,12,2".
  for (int i = 0; i < 40; ++i)
    rows += std::to_string(1 + i % 2) + "," + std::to_string(i % 7 + 10 * (i % 2)) + "," +
            std::to_string((i * 3) % 5) + "\n";
  write_file(train, rows);
  write_file(dir.at("p.csv"), "pred,ref\n1,1\n2,2\n1,2\n");
  // Runs with standard output open, because the classify rows below need this signature file.
  ASSERT_EQ(0, run_program(GMMFIT_PATH, {train, sig, "--class-column", "class", "--quiet"}).status);
  struct Run {
    const char *program;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Run> runs = {
      {GMMCLASSIFY_PATH, {sig, train, "-", "--class-column", "class"}, 4},
      {GMMACCURACY_PATH, {dir.at("p.csv"), dir.at("p.csv"), "--reference-column", "ref"}, 4},
      {GMMFIT_PATH, {train, dir.at("v.sig"), "--class-column", "class", "--verbose"}, 4},
      {GMMCLASSIFY_PATH, {"--help"}, 4},
      // Output to a file works with standard output closed.
      {GMMCLASSIFY_PATH, {sig, train, dir.at("l.csv"), "--class-column", "class"}, 0},
      {GMMACCURACY_PATH,
       {dir.at("p.csv"), dir.at("p.csv"), "--predicted-column", "pred", "--reference-column", "ref",
        "--quiet", "--csv", dir.at("m.csv")},
       0},
  };
  for (const Run &run : runs) {
    // The parentheses make a std::string first; adding the literal straight to the char pointer
    // would not compile.
    SCOPED_TRACE(run.program + (" " + run.args[0]));
    const Outcome r = run_without_standard_output(run.program, run.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(run.status, r.status) << r.err;
    if (run.status == 4) {
      EXPECT_NE(std::string::npos, r.err.find("standard output is closed")) << r.err;
    }
  }
  // Status 0 alone would not show that the results reached the files, so their contents are
  // checked as well.
  EXPECT_NE(std::string::npos, read_file(dir.at("m.csv")).find("overall_accuracy"));
  EXPECT_NE(std::string::npos, read_file(dir.at("l.csv")).find('\n'));
  // The --verbose run must fail without leaving its signature file behind.
  EXPECT_NE(0, ::access(dir.at("v.sig").c_str(), F_OK));
}

}  // namespace
}  // namespace gmmsig
