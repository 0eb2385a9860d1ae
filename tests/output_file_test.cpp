// The safe output file: whole-or-nothing replacement, of one output and of several together
// (a failing rename undone), modes, links, direct outputs, files the user may not write, and the
// reason of a failed write.
#include <gtest/gtest.h>

#include <grp.h>           // setgroups
#include <sys/resource.h>  // setrlimit
#include <sys/stat.h>      // umask, chmod, lstat
#include <sys/wait.h>      // waitpid
#include <unistd.h>        // access, symlink, fork

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "failing_rename.h"
#include "io/output_file/output_file.h"
#include "test_support.h"

namespace {

using gmmsig::test::before_rename;
using gmmsig::test::fail_rename_to;
using gmmsig::test::read_file;
using gmmsig::test::write_file;

// The umask belongs to the whole process, so it is set before each test and restored afterwards.
// With 027 a new file gets 0666 & ~027 = 0640, whatever mask the test run was started with.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = umask(027); }
  void TearDown() override { umask(old_mask_); }
  std::string at(const std::string &name) const { return dir_.at(name); }
  std::vector<std::string> entries() const { return dir_.entries(); }
  // Keeps the permission, set-id and sticky bits and drops the file type. stat follows links, so
  // for a link this is the mode of its target.
  static mode_t mode_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  gmmsig::test::TempDir dir_{"gmmsig_output"};
  mode_t old_mask_ = 0;
};

TEST_F(OutputFileTest, NewFileAppearsOnlyAtCommitWithCreateMode) {
  gmmsig::OutputFile out(at("new.sig"));
  ASSERT_TRUE(out.open());
  EXPECT_FALSE(out.direct());
  EXPECT_NE(out.write_path(), at("new.sig"));
  std::fputs("hello\n", out.stream());
  // The data has already gone to the stream, yet the target name must not exist before commit.
  EXPECT_NE(access(at("new.sig").c_str(), F_OK), 0);
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(read_file(at("new.sig")), "hello\n");
  EXPECT_EQ(mode_of(at("new.sig")), 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"new.sig"});
}

TEST_F(OutputFileTest, ExistingFileKeepsItsModeAndIsReplacedWhole) {
  write_file(at("old.sig"), "old contents that are longer\n");
  // 0604 differs from the 0640 that a new file would get, so the check below can only pass if the
  // mode is taken from the old file. The new text is also shorter than the old, so a leftover tail
  // would show.
  chmod(at("old.sig").c_str(), 0604);
  gmmsig::OutputFile out(at("old.sig"));
  ASSERT_TRUE(out.open());
  std::fputs("new\n", out.stream());
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(read_file(at("old.sig")), "new\n");
  EXPECT_EQ(mode_of(at("old.sig")), 0604u);
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(OutputFileTest, SideFilesComeAlongAndStaleOnesGo) {
  // A writer that derives a side file from the name leaves it in the private directory; it is
  // committed with the file. A side file that the new output does not have is removed.
  write_file(at("a.tif.aux.xml"), "stale\n");
  write_file(at("b.tif.aux.xml"), "stale\n");
  gmmsig::OutputFile a(at("a.tif")), b(at("b.tif"));
  ASSERT_TRUE(a.open() && b.open());
  // The private directory keeps the target's own base name, so a side file named after the write
  // path already has its final name.
  EXPECT_EQ(a.write_path().substr(a.write_path().rfind('/')), "/a.tif");
  write_file(a.write_path() + ".aux.xml", "new\n");
  for (gmmsig::OutputFile *f : {&a, &b}) {
    // Names the suffix before commit. For a, the new side file replaces the stale one; b wrote
    // none, so its stale one is deleted.
    f->replaces_side_file(".aux.xml");
    ASSERT_TRUE(f->commit());
  }
  EXPECT_EQ(read_file(at("a.tif.aux.xml")), "new\n");
  EXPECT_EQ(mode_of(at("a.tif.aux.xml")), 0640u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.tif", "a.tif.aux.xml", "b.tif"}));
}

TEST_F(OutputFileTest, NamesUpToTheSystemLimit) {
  // 255 bytes is the usual limit for one file name, so a temporary made by adding a suffix to the
  // target name would fail here. One more byte must already fail in open, leaving nothing behind.
  const std::string name(255, 'x');
  gmmsig::OutputFile out(at(name));
  ASSERT_TRUE(out.open());
  std::fputs("long\n", out.stream());
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(read_file(at(name)), "long\n");
  EXPECT_EQ(entries(), std::vector<std::string>{name});
  gmmsig::OutputFile too_long(at(name + "y"));
  EXPECT_FALSE(too_long.open());
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(entries(), std::vector<std::string>{name});
}

TEST_F(OutputFileTest, AbandonedOutputLeavesTargetAndNoTemporary) {
  write_file(at("keep.sig"), "keep\n");
  {
    // The inner block ends without a commit, so the destructor alone has to discard the partial
    // output.
    gmmsig::OutputFile out(at("keep.sig"));
    ASSERT_TRUE(out.open());
    std::fputs("partial", out.stream());
  }
  EXPECT_EQ(read_file(at("keep.sig")), "keep\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"keep.sig"});
}

TEST_F(OutputFileTest, LinksAreFollowedAndKept) {
  write_file(at("real.sig"), "old\n");
  // Both link targets are relative and must be resolved from the link's directory, not from the
  // working directory. Renaming the output onto the link's own name would replace the link, so the
  // target has to be found first. For the dangling link, commit creates absent.sig, which makes
  // four entries.
  ASSERT_EQ(symlink("real.sig", at("link.sig").c_str()), 0);
  ASSERT_EQ(symlink("absent.sig", at("dangling.sig").c_str()), 0);
  for (const char *name : {"link.sig", "dangling.sig"}) {
    gmmsig::OutputFile out(at(name));
    ASSERT_TRUE(out.open());
    std::fputs(name, out.stream());
    ASSERT_TRUE(out.commit());
  }
  struct stat st;
  ASSERT_EQ(lstat(at("link.sig").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat(at("dangling.sig").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(at("real.sig")), "link.sig");
  EXPECT_EQ(read_file(at("absent.sig")), "dangling.sig");
  EXPECT_EQ(entries().size(), 4u);
}

TEST_F(OutputFileTest, LinkLoopFailsToOpen) {
  // a points to b and b back to a, so following the links never reaches a file; open has to give
  // up with ELOOP.
  ASSERT_EQ(symlink("b", at("a").c_str()), 0);
  ASSERT_EQ(symlink("a", at("b").c_str()), 0);
  gmmsig::OutputFile out(at("a"));
  EXPECT_FALSE(out.open());
  EXPECT_EQ(errno, ELOOP);
}

TEST_F(OutputFileTest, WriterByNameUsesWritePath) {
  gmmsig::OutputFile out(at("named.sig"));
  ASSERT_TRUE(out.open());
  // For a writer that opens the file itself by name: the stream is closed first, and commit must
  // then work without one and publish what was written at write_path().
  ASSERT_TRUE(out.close_stream());
  EXPECT_EQ(out.stream(), nullptr);
  write_file(out.write_path(), "by name\n");
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(read_file(at("named.sig")), "by name\n");
  EXPECT_EQ(mode_of(at("named.sig")), 0640u);
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(OutputFileTest, MissingDirectoryOrEmptyPathFailsToOpen) {
  gmmsig::OutputFile out(at("nowhere/out.sig"));
  EXPECT_FALSE(out.open());
  EXPECT_EQ(errno, ENOENT);
  // A commit after a failed open reports failure too and creates nothing.
  EXPECT_FALSE(out.commit());
  gmmsig::OutputFile unnamed("");
  EXPECT_FALSE(unnamed.open());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(entries().empty());
}

TEST(OutputFile, NonRegularTargetsAreWrittenDirectly) {
  gmmsig::OutputFile null_out("/dev/null");
  ASSERT_TRUE(null_out.open());
  EXPECT_TRUE(null_out.direct());
  EXPECT_EQ(null_out.write_path(), "/dev/null");
  std::fputs("gone\n", null_out.stream());
  EXPECT_TRUE(null_out.commit());
  struct stat st;
  // Renaming a finished file over /dev/null would turn the device into a regular file; it must
  // still be a character device after the commit.
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(OutputFile, FullDeviceFailsAtCommit) {
  gmmsig::OutputFile out("/dev/full");
  ASSERT_TRUE(out.open());
  std::fputs("does not fit\n", out.stream());
  // The short text fits in the stream's buffer, so the device's error appears only when commit
  // flushes it. Clearing errno first ensures that ENOSPC comes from the commit.
  errno = 0;
  EXPECT_FALSE(out.commit());
  EXPECT_EQ(errno, ENOSPC);
}

TEST(OutputFile, AWriteThatFailsGivesItsOwnReason) {
  // More than a stream buffer: the first write fails inside fputs, long before the close.
  const std::string block(1 << 20, 'x');
  gmmsig::OutputFile out("/dev/full");
  ASSERT_TRUE(out.open());
  std::fputs(block.c_str(), out.stream());
  errno = 0;
  EXPECT_FALSE(out.commit());
  EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);

  // A regular file beyond the process's file size limit.
  gmmsig::test::TempDir dir("gmmsig_output");
  const gmmsig::test::Outcome r = gmmsig::test::run_in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {1 << 16, 1 << 16};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
    gmmsig::OutputFile big(dir.at("big"));
    if (!big.open()) std::_Exit(3);
    std::fputs(block.c_str(), big.stream());
    errno = 0;
    if (big.commit()) std::_Exit(4);
    std::fprintf(stderr, "%s", std::strerror(errno));
    std::_Exit(errno == EFBIG ? 0 : 5);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir.entries().empty());
}

TEST(OutputFile, AFileTheUserMayNotWriteIsRefused) {
  gmmsig::test::TempDir dir("gmmsig_output");
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // the folder would let anyone rename over it
  write_file(dir.at("locked.sig"), "old\n");
  write_file(dir.at("open.sig"), "old\n");
  ASSERT_EQ(chmod(dir.at("locked.sig").c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.at("open.sig").c_str(), 0666), 0);
  if (geteuid() != 0) {
    gmmsig::OutputFile out(dir.at("locked.sig"));
    errno = 0;
    EXPECT_FALSE(out.open());
    EXPECT_EQ(errno, EACCES);
    GTEST_SKIP() << "not root: the writable control case needs a second user";
  }
  // Root may write the file, so the rule is checked as user nobody.
  const gmmsig::test::Outcome r = gmmsig::test::run_in_child([&] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
    gmmsig::OutputFile locked(dir.at("locked.sig")), open(dir.at("open.sig"));
    errno = 0;
    if (locked.open()) std::_Exit(3);
    if (errno != EACCES) std::_Exit(4);
    if (!open.open()) std::_Exit(5);
    std::fputs("new\n", open.stream());
    std::_Exit(open.commit() ? 0 : 6);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.at("locked.sig")), "old\n");
  EXPECT_EQ(read_file(dir.at("open.sig")), "new\n");
  // Root writes it as it could write it in place.
  gmmsig::OutputFile root(dir.at("locked.sig"));
  ASSERT_TRUE(root.open());
  std::fputs("root\n", root.stream());
  EXPECT_TRUE(root.commit());
  EXPECT_EQ(read_file(dir.at("locked.sig")), "root\n");
}

// Outputs of one run: a failure at any output's rename, or at staging, leaves every target as it
// was (an old file back, a new one removed), side files included, and no private directory.
TEST_F(OutputFileTest, OutputsCommittedTogetherAreAllReplacedOrNone) {
  struct Case {
    const char *name;
    const char *fail_rename_to;  // "" for none
    bool remove_third_folder;    // the third output's private directory vanishes before commit
    bool replaced;
    const char *failed;  // the failing output's name
  } cases[] = {
      {"all good", "", false, true, ""},
      {"first rename fails", "/a.sig", false, false, "a.sig"},
      {"side file rename fails", "/b.tif.aux.xml", false, false, "b.tif"},
      {"last rename fails", "/c.csv", false, false, "c.csv"},
      {"staging fails", "", true, false, "c.csv"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(at("a.sig"), "old a\n");
    write_file(at("b.tif.aux.xml"), "old b side\n");  // b.tif itself is new
    write_file(at("c.csv"), "old c\n");
    gmmsig::OutputFile a(at("a.sig")), b(at("b.tif")), c3(at("c.csv"));
    ASSERT_TRUE(a.open() && b.open() && c3.open());
    std::fputs("new a\n", a.stream());
    ASSERT_TRUE(b.close_stream());
    write_file(b.write_path(), "new b\n");  // written by name, as GDAL does
    write_file(b.write_path() + ".aux.xml", "new b side\n");
    b.replaces_side_file(".aux.xml");
    std::fputs("new c\n", c3.stream());
    if (c.remove_third_folder) {
      const std::string stage = c3.write_path().substr(0, c3.write_path().rfind('/'));
      ASSERT_EQ(unlink(c3.write_path().c_str()), 0);
      ASSERT_EQ(rmdir(stage.c_str()), 0);
    }
    fail_rename_to = c.fail_rename_to;
    std::string failed;
    const bool ok = gmmsig::commit_outputs({&a, &b, &c3}, &failed);
    fail_rename_to.clear();
    EXPECT_EQ(ok, c.replaced);
    if (!ok) {
      EXPECT_EQ(failed, at(c.failed));
    }
    EXPECT_EQ(read_file(at("a.sig")), c.replaced ? "new a\n" : "old a\n");
    EXPECT_EQ(read_file(at("b.tif.aux.xml")), c.replaced ? "new b side\n" : "old b side\n");
    EXPECT_EQ(read_file(at("c.csv")), c.replaced ? "new c\n" : "old c\n");
    const std::vector<std::string> left = entries();
    if (c.replaced)
      EXPECT_EQ(left, (std::vector<std::string>{"a.sig", "b.tif", "b.tif.aux.xml", "c.csv"}));
    else
      EXPECT_EQ(left, (std::vector<std::string>{"a.sig", "b.tif.aux.xml", "c.csv"}));
    for (const std::string &name : left) unlink(at(name).c_str());
  }
}

// A signal sent to the process between two renames, while another thread that does not block
// it runs (a pool's worker, which the signal then goes to), waits for the renames to be done or
// undone: every target new, or every target old, no private directory, and the process ends by
// the signal all the same.
TEST_F(OutputFileTest, ASignalToAnotherThreadWaitsForTheRenames) {
  struct Case {
    const char *name;
    const char *fail_rename_to;
    bool replaced;
  } cases[] = {{"renames done", "", true}, {"renames undone", "/c.csv", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(at("a.sig"), "old a\n");
    write_file(at("b.tif.aux.xml"), "old b side\n");
    write_file(at("c.csv"), "old c\n");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      gmmsig::remove_outputs_on_signals();
      std::atomic<bool> stop{false};
      std::thread worker([&] {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      gmmsig::OutputFile a(at("a.sig")), b(at("b.tif")), c3(at("c.csv"));
      if (!a.open() || !b.open() || !c3.open()) std::_Exit(2);
      std::fputs("new a\n", a.stream());
      if (!b.close_stream()) std::_Exit(3);
      write_file(b.write_path(), "new b\n");
      write_file(b.write_path() + ".aux.xml", "new b side\n");
      std::fputs("new c\n", c3.stream());
      // Before the last rename: SIGTERM to the process, and time for the worker to take it.
      before_rename = [](const std::string &to) {
        if (to.size() < 6 || to.compare(to.size() - 6, 6, "/c.csv") != 0) return;
        kill(getpid(), SIGTERM);
        for (int i = 0; i < 5000; ++i) {
          sigset_t pending;
          sigpending(&pending);
          if (sigismember(&pending, SIGTERM) == 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      };
      fail_rename_to = c.fail_rename_to;
      gmmsig::commit_outputs({&a, &b, &c3});
      stop.store(true);
      worker.join();
      std::_Exit(0);  // the signal should have ended the process
    }
    ASSERT_GT(pid, 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << "status " << wstatus;
    EXPECT_EQ(read_file(at("a.sig")), c.replaced ? "new a\n" : "old a\n");
    EXPECT_EQ(read_file(at("b.tif.aux.xml")), c.replaced ? "new b side\n" : "old b side\n");
    EXPECT_EQ(read_file(at("c.csv")), c.replaced ? "new c\n" : "old c\n");
    const std::vector<std::string> left = entries();
    if (c.replaced)
      EXPECT_EQ(left, (std::vector<std::string>{"a.sig", "b.tif", "b.tif.aux.xml", "c.csv"}));
    else
      EXPECT_EQ(left, (std::vector<std::string>{"a.sig", "b.tif.aux.xml", "c.csv"}));
    for (const std::string &name : left) unlink(at(name).c_str());
  }
}

}  // namespace
