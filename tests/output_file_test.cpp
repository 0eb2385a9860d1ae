// The safe output file: whole-or-nothing replacement, modes, links and direct outputs.
#include <gtest/gtest.h>

#include <sys/stat.h>  // umask, chmod, lstat
#include <unistd.h>    // access, symlink

#include <cerrno>
#include <string>
#include <vector>

#include "io/output_file/output_file.h"
#include "test_support.h"

namespace {

using gmmsig::test::read_file;
using gmmsig::test::write_file;

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = umask(027); }
  void TearDown() override { umask(old_mask_); }
  std::string at(const std::string &name) const { return dir_.at(name); }
  std::vector<std::string> entries() const { return dir_.entries(); }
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
  EXPECT_NE(access(at("new.sig").c_str(), F_OK), 0);
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(read_file(at("new.sig")), "hello\n");
  EXPECT_EQ(mode_of(at("new.sig")), 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"new.sig"});
}

TEST_F(OutputFileTest, ExistingFileKeepsItsModeAndIsReplacedWhole) {
  write_file(at("old.sig"), "old contents that are longer\n");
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
  EXPECT_EQ(a.write_path().substr(a.write_path().rfind('/')), "/a.tif");
  write_file(a.write_path() + ".aux.xml", "new\n");
  for (gmmsig::OutputFile *f : {&a, &b}) {
    f->replaces_side_file(".aux.xml");
    ASSERT_TRUE(f->commit());
  }
  EXPECT_EQ(read_file(at("a.tif.aux.xml")), "new\n");
  EXPECT_EQ(mode_of(at("a.tif.aux.xml")), 0640u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.tif", "a.tif.aux.xml", "b.tif"}));
}

TEST_F(OutputFileTest, NamesUpToTheSystemLimit) {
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
    gmmsig::OutputFile out(at("keep.sig"));
    ASSERT_TRUE(out.open());
    std::fputs("partial", out.stream());
  }
  EXPECT_EQ(read_file(at("keep.sig")), "keep\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"keep.sig"});
}

TEST_F(OutputFileTest, LinksAreFollowedAndKept) {
  write_file(at("real.sig"), "old\n");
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
  ASSERT_EQ(symlink("b", at("a").c_str()), 0);
  ASSERT_EQ(symlink("a", at("b").c_str()), 0);
  gmmsig::OutputFile out(at("a"));
  EXPECT_FALSE(out.open());
  EXPECT_EQ(errno, ELOOP);
}

TEST_F(OutputFileTest, WriterByNameUsesWritePath) {
  gmmsig::OutputFile out(at("named.sig"));
  ASSERT_TRUE(out.open());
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
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(OutputFile, FullDeviceFailsAtCommit) {
  gmmsig::OutputFile out("/dev/full");
  ASSERT_TRUE(out.open());
  std::fputs("does not fit\n", out.stream());
  errno = 0;
  EXPECT_FALSE(out.commit());
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
