// mixsep: the split in process, and the real program as a process for its statuses, exact
// messages and the whole-or-nothing output.
#include <gtest/gtest.h>

#include <signal.h>        // kill, SIGTERM
#include <sys/resource.h>  // rlim_t
#include <sys/stat.h>      // mkdir
#include <sys/wait.h>      // waitpid
#include <unistd.h>        // fork, execl

#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include "app/mixsep_cli.h"
#include "sig_records.h"
#include "sig_test_util.h"
#include "test_support.h"

namespace {

using gmmsig::test::new_set;
using gmmsig::test::Outcome;
using gmmsig::test::read_file;
using gmmsig::test::write_file;

// Two tests call the split on sets held in memory; the others start the program at MIXSEP_PATH and
// compare its exit status, its output streams and the files left behind. Each process test works
// in its own temporary directory, so the directory listing also shows any leftover temporary.
// Inputs and expected results come from the sig folder of the test data. Most process tests use
// run(), which returns once the program has ended; the termination test forks by itself because it
// must act while the program is still running.
std::string data(const std::string &name) { return std::string(GMMSIG_TEST_DATA) + "/sig/" + name; }

std::string repeat(const std::string &text, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += text;
  return s;
}

// Input: class 0 with three subclasses, an unused class with two, a class without subclasses.
TEST(MixsepSplit, EverySubclassBecomesAClassInReadingOrder) {
  SigSet in;
  new_set(&in, 2, "input title");
  // 3 + 2 + 0 subclasses give the five output classes expected below, so the two of the unused
  // class count as well.
  const int counts[] = {3, 2, 0};
  // Never reset, and each step multiplies it by 1.7 or -1.3, so its magnitude keeps growing and no
  // two means or covariances are equal. A value taken from the wrong subclass, band or matrix cell
  // therefore shows up.
  double v = 1.0 / 3.0;
  for (int c = 0; c < 3; c++) {
    ClassSig *C = I_NewClassSig(&in);
    // Number, type and title all differ from what the output must hold (0, 1 and "Single Model
    // Class"), so a field carried over from the input would fail the test.
    C->classnum = 40 + c;
    C->classtype = 5;
    C->used = c == 1 ? 0 : 1;
    I_SetClassTitle(C, "input class");
    for (int k = 0; k < counts[c]; k++) {
      SubSig *Sp = I_NewSubSig(&in, C);
      // Neither weight is 1.0, and N, log_const and the inverse's diagonal are nonzero, so the
      // checks below can tell a fresh subclass from one copied whole.
      Sp->pi = k == 0 ? 0.25 : 0.75;
      Sp->N = 12.0;
      Sp->log_const = -3.0;
      for (int b = 0; b < 2; b++) {
        Sp->means[b] = (v *= 1.7);
        for (int b2 = 0; b2 < 2; b2++) Sp->covar[b][b2] = (v *= -1.3);
        Sp->covar_inv[b][b] = 9.0;
      }
    }
  }
  SigSet out;
  gmmsig::mixsep_split(&in, &out);
  EXPECT_EQ(out.nbands, 2);
  EXPECT_STREQ(I_GetSigTitle(&out), "signature set for unsupervised clustering");
  // Fatal on a mismatch, because the loop below indexes out.classes up to 4.
  ASSERT_EQ(out.nclasses, 5);
  // Runs on across the input classes: class 0 fills outputs 0 to 2, class 1 fills 3 and 4, and
  // class 2 adds none.
  int o = 0;
  for (int c = 0; c < 3; c++) {
    for (int k = 0; k < counts[c]; k++, o++) {
      const SubSig &from = in.classes[c].subsigs[k];
      const ClassSig &C = out.classes[o];
      EXPECT_EQ(C.classnum, 0);
      EXPECT_EQ(C.classtype, 1);
      EXPECT_EQ(C.used, 1);
      EXPECT_STREQ(I_GetClassTitle(&C), "Single Model Class");
      ASSERT_EQ(C.nsubclasses, 1);
      const SubSig &to = C.subsigs[0];
      EXPECT_EQ(to.pi, 1.0);
      EXPECT_EQ(to.N, 0.0);
      EXPECT_EQ(to.log_const, 0.0);
      EXPECT_EQ(to.used, 1);
      for (int b = 0; b < 2; b++) {
        EXPECT_EQ(to.means[b], from.means[b]);  // copied, so bit for bit
        for (int b2 = 0; b2 < 2; b2++) {
          EXPECT_EQ(to.covar[b][b2], from.covar[b][b2]);
          EXPECT_EQ(to.covar_inv[b][b2], 0.0);
        }
      }
    }
  }
  gmmsig_sigset_release(&in);
  gmmsig_sigset_release(&out);
}

// A file that changes its band count after the first subclass: every subclass keeps the size it
// was created with and the copy stays inside it (checked by the sanitizers).
TEST(MixsepSplit, LaterBandCountsCannotWidenTheCopy) {
  SigSet in;
  gmmsig::test::read_text(
      "nbands: 1 class: subclass: means: 4 covar: 5 endsubclass: endclass:\n"
      "nbands: 300 class: subclass: means: 6 7 endsubclass: endclass:",
      &in);
  SigSet out;
  gmmsig::mixsep_split(&in, &out);
  // The second subclass comes out with one band: its mean 6 stays, the 7 is gone, and the
  // covariance the input never gave is written as 0.
  EXPECT_EQ(gmmsig::test::write_text(&out),
            "title: signature set for unsupervised clustering\nnbands: 1\n"
            "class:\n classnum: 0\n classtitle: Single Model Class\n classtype: 1\n"
            " subclass:\n  pi: 1\n  means: 4\n  covar:\n    5\n endsubclass:\nendclass:\n"
            "class:\n classnum: 0\n classtitle: Single Model Class\n classtype: 1\n"
            " subclass:\n  pi: 1\n  means: 6\n  covar:\n    0\n endsubclass:\nendclass:\n");
  gmmsig_sigset_release(&in);
  gmmsig_sigset_release(&out);
}

// GoogleTest builds a new fixture object for each test, so no test sees files written by another.
class MixsepProcess : public ::testing::Test {
 protected:
  std::string at(const std::string &name) const { return dir_.at(name); }
  std::vector<std::string> entries() const { return dir_.entries(); }
  // Runs the program with args; before the program starts, the child's file size is limited to
  // file_limit bytes and its address space to memory_limit bytes, each when not 0.
  static Outcome run(const std::vector<std::string> &args, rlim_t file_limit = 0,
                     rlim_t memory_limit = 0) {
    gmmsig::test::ProcessLimits limits;
    limits.file_size = file_limit;
    limits.address_space = memory_limit;
    return gmmsig::test::run_program(MIXSEP_PATH, args, limits);
  }
  // Has no newline at the end, unlike the write-failure message; the tests compare the whole error
  // stream, so this matters.
  static std::string cannot_open(const std::string &path) {
    return "\nError: Can't open parameter file " + path;
  }

  gmmsig::test::TempDir dir_{"gmmsig_mixsep"};
};

TEST_F(MixsepProcess, WrongArgumentCountsGiveTheUsageText) {
  const std::string program = MIXSEP_PATH;
  const std::string usage = "\nUsage: " + program + " InputParameters OutputParameters\n\n" +
                            program +
                            " separates GMM components into individual classes.\n"
                            "This can be useful for unsupervised segmentation applications.\n\n";
  // None, one and three arguments, on both sides of the required two.
  const std::vector<std::vector<std::string>> cases = {
      {}, {data("two_classes.sig")}, {data("two_classes.sig"), at("a.sig"), at("b.sig")}};
  for (const auto &args : cases) {
    const Outcome r = run(args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255) << args.size() << " arguments";
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(MixsepProcess, SplitsTwoClassesOfThreeAndTwoSubclasses) {
  const Outcome r = run({data("two_classes.sig"), at("out.sig")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, repeat("get_class\n", 3));
  EXPECT_EQ(read_file(at("out.sig")), read_file(data("two_classes_split.sig")));
  EXPECT_EQ(entries(), std::vector<std::string>{"out.sig"});
}

TEST_F(MixsepProcess, ClassWithoutSubclassesGivesOnlyTitleAndBandCount) {
  const Outcome r = run({data("no_subclasses.sig"), at("out.sig")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "get_class\n");
  EXPECT_EQ(read_file(at("out.sig")), read_file(data("no_subclasses_split.sig")));
}

// Passes only if the input has been read completely before its path is replaced.
TEST_F(MixsepProcess, SamePathInAndOut) {
  write_file(at("set.sig"), read_file(data("two_classes.sig")));
  const Outcome r = run({at("set.sig"), at("set.sig")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(at("set.sig")), read_file(data("two_classes_split.sig")));
  EXPECT_EQ(entries(), std::vector<std::string>{"set.sig"});
}

TEST_F(MixsepProcess, StandardOutputIsWrittenDirectly) {
  // The program's progress lines share this stream, so they are expected ahead of the signature
  // text.
  const Outcome r = run({data("two_classes.sig"), "/dev/stdout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, repeat("get_class\n", 3) + read_file(data("two_classes_split.sig")));
}

TEST_F(MixsepProcess, MissingInput) {
  const Outcome r = run({at("absent.sig"), at("out.sig")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, cannot_open(at("absent.sig")));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(entries().empty());
}

TEST_F(MixsepProcess, OutputThatCannotBeOpened) {
  ASSERT_EQ(mkdir(at("subdir").c_str(), 0755), 0);
  // A missing folder, an existing directory, and that directory with a trailing slash. The message
  // must repeat the path exactly as it was given, slash included.
  for (const std::string &output : {at("nowhere/out.sig"), at("subdir"), at("subdir/")}) {
    const Outcome r = run({data("two_classes.sig"), output});
    EXPECT_EQ(r.status, 255) << output;
    EXPECT_EQ(r.err, cannot_open(output));
    // The progress lines are still there, so the input is read before the output fails to open.
    EXPECT_EQ(r.out, repeat("get_class\n", 3));
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"subdir"});
}

TEST_F(MixsepProcess, FailedWriteIsAnErrorAndKeepsTheOldOutput) {
  // /dev/full opens normally and fails each write with ENOSPC, so this reaches the write error and
  // not the open error.
  const Outcome full = run({data("two_classes.sig"), "/dev/full"});
  EXPECT_EQ(full.status, 255);
  EXPECT_EQ(full.err, "\nError: Can't write parameter file /dev/full: No space left on device\n");

  write_file(at("out.sig"), "old contents\n");
  // The limit of 200 bytes is smaller than the result. Exceeding it raises SIGXFSZ, which ends a
  // process by default; a normal exit with the EFBIG text needs that signal not to be fatal.
  const Outcome big = run({data("two_classes.sig"), at("out.sig")}, 200);
  EXPECT_EQ(big.status, 255);
  EXPECT_EQ(big.err, "\nError: Can't write parameter file " + at("out.sig") + ": File too large\n");
  EXPECT_EQ(read_file(at("out.sig")), "old contents\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.sig"});
}

// Forty subclasses of 512 bands need about 170 MB; in a 96 MB address space the allocation fails
// for real. The sanitizers reserve far more address space than that, so the test runs without them.
TEST_F(MixsepProcess, ExhaustionEndsTheRunWithoutOutput) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs a lowered address-space limit, which AddressSanitizer cannot run under";
#else
  // One 512-band matrix of doubles takes 512 * 512 * 8 = 2,097,152 bytes. With a covariance and an
  // inverse each, 40 subclasses need 167,772,160 bytes, against a limit of 96 * 2^20 =
  // 100,663,296.
  write_file(at("big.sig"), "nbands: 512\nclass:\n" + repeat("subclass: endsubclass:\n", 40));
  // The 0 leaves the file size unlimited, so only memory can fail here.
  const Outcome r = run({at("big.sig"), at("out.sig")}, 0, 96u << 20);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Out Of Memory\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"big.sig"});
#endif
}

// SIGTERM while the output is being written: the private directory goes with the process, which
// ends by the signal. 40 subclasses of 512 bands make 20 MB of output, so the write takes long
// enough to be caught.
TEST_F(MixsepProcess, TerminationLeavesNoTemporary) {
  write_file(at("big.sig"), "nbands: 512\nclass:\n" + repeat("subclass: endsubclass:\n", 40));
  // The parent needs the process id to send the signal, and run() returns only an Outcome.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    // The path is passed twice, as the file to run and as argv[0]. The cast gives the variadic
    // call a real null pointer to end the list.
    execl(MIXSEP_PATH, MIXSEP_PATH, at("big.sig").c_str(), at("out.sig").c_str(),
          static_cast<char *>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers that the child
    // inherited from the test process.
    _exit(127);
  }
  bool seen = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!seen && std::chrono::steady_clock::now() < until) {
    // rfind with position 0 can match only at the start of the name, so this is a prefix test.
    for (const std::string &name : entries()) seen = seen || name.rfind(".gmmsig-", 0) == 0;
    if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    int wstatus;
    // WNOHANG returns 0 while the child runs. Getting its id here means it ended before a
    // temporary was seen. The check is skipped once one has been seen, which leaves the child's
    // status for the blocking wait below.
    if (!seen && waitpid(pid, &wstatus, WNOHANG) == pid) FAIL() << "mixsep ended before it wrote";
  }
  ASSERT_TRUE(seen);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  // The program may finish between the sighting and the signal. That is a lost race and says
  // nothing about cleanup, so the test is skipped.
  if (WIFEXITED(wstatus)) GTEST_SKIP() << "mixsep finished before the signal came";
  ASSERT_TRUE(WIFSIGNALED(wstatus));
  EXPECT_EQ(WTERMSIG(wstatus), SIGTERM);
  // Neither the private directory nor a partial out.sig may remain.
  EXPECT_EQ(entries(), std::vector<std::string>{"big.sig"});
}

}  // namespace
