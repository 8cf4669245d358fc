#include "platform/env/remove_nofollow.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/testing/dir_chain.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_env.h"

namespace dulm::env {
namespace {

using dulm::testing::ReadFile;
using dulm::testing::TempDir;
using dulm::testing::WriteFile;

bool Lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }
void MakeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Runs every test once with openat2 and once walking component by component.
class RemoveNoFollowTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) env_.SetNoOpenat2();
  }
  testing::TestEnv env_;
  TempDir tmp_;
};

TEST_P(RemoveNoFollowTest, RemovesWhatExistsAndLeavesTheRest) {
  const std::string d = tmp_.path();
  WriteFile(d + "/file", "x");
  MakeDir(d + "/empty");
  MakeDir(d + "/full");
  WriteFile(d + "/full/inner", "x");
  WriteFile(d + "/target", "x");
  MakeLink(d + "/target", d + "/link");
  MakeLink(d + "/full", d + "/dirlink");
  MakeLink(d + "/nowhere", d + "/dangling");

  const struct {
    const char* name;
    const char* error;  // empty: OK
    bool there_after;
  } kCases[] = {
      {"/file", "", false},
      {"/empty", "", false},
      {"/full", "directory not empty", true},
      {"/link", "", false},      // the link itself
      {"/dirlink", "", false},   // the link itself, not the directory it names
      {"/dangling", "", false},  // the link itself, though its target is missing
      {"/absent", "", false},
      {"/absent/deeper", "", false},
      {"/file/below", "", false},  // a parent that is a file: nothing there
  };
  for (const auto& c : kCases) {
    const std::string path = d + c.name;
    absl::Status s = RemoveFileNoFollow(path, &env_);
    if (*c.error == 0) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s;
    } else {
      EXPECT_EQ(std::string(s.message()), "remove " + path + ": " + c.error) << c.name;
    }
    EXPECT_EQ(Lexists(path), c.there_after) << c.name;
  }
  EXPECT_TRUE(Lexists(d + "/target"));
  EXPECT_TRUE(Lexists(d + "/full/inner"));
}

TEST_P(RemoveNoFollowTest, ParentSwappedForALinkIsLeftAlone) {
  // The walk saw d/tree/sub/victim; before the removal a user replaced d/tree/sub by a link
  // to a directory of someone else's that holds a file of the same name.
  const std::string d = tmp_.path();
  MakeDir(d + "/tree");
  MakeDir(d + "/tree/sub");
  WriteFile(d + "/tree/sub/victim", "x");
  MakeDir(d + "/elsewhere");
  WriteFile(d + "/elsewhere/victim", "precious");
  ASSERT_EQ(::rename((d + "/tree/sub").c_str(), (d + "/moved").c_str()), 0);
  MakeLink(d + "/elsewhere", d + "/tree/sub");

  absl::Status s = RemoveFileNoFollow(d + "/tree/sub/victim", &env_);
  EXPECT_EQ(std::string(s.message()),
            "remove " + d + "/tree/sub/victim: too many levels of symbolic links");
  EXPECT_EQ(ReadFile(d + "/elsewhere/victim"), "precious");

  // A link higher up stops it as well.
  MakeLink(d + "/moved", d + "/up");
  EXPECT_FALSE(RemoveFileNoFollow(d + "/up/victim", &env_).ok());
  EXPECT_TRUE(Lexists(d + "/moved/victim"));
}

TEST_P(RemoveNoFollowTest, RootDescriptorStandsForSlash) {
  const std::string d = tmp_.path();
  WriteFile(d + "/qq", "x");
  int root = ::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  EXPECT_TRUE(RemoveFileNoFollowAt(root, "//qq", &env_).ok());
  EXPECT_FALSE(Lexists(d + "/qq"));
  EXPECT_FALSE(RemoveFileNoFollowAt(root, "/", &env_).ok());  // the root itself: never
  ::close(root);
}

TEST_P(RemoveNoFollowTest, PathLongerThanPathMax) {
  // d/aaa…/aaa…/… deeper than PATH_MAX, made relative to descriptors.
  const std::string d = tmp_.path();
  const std::string comp(200, 'a');
  const dulm::testing::DirChain chain = dulm::testing::MakeDirChain(d, d, comp, PATH_MAX + 300);
  ASSERT_GE(chain.fd, 0);
  const int fd = chain.fd;
  const std::string& path = chain.path;
  const int levels = chain.levels;
  int f = ::openat(fd, "victim", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ::close(f);
  ASSERT_EQ(::mkdirat(fd, "emptydir", 0755), 0);

  EXPECT_TRUE(RemoveFileNoFollow(path + "/victim", &env_).ok());
  EXPECT_TRUE(RemoveFileNoFollow(path + "/emptydir", &env_).ok());
  struct stat st;
  EXPECT_NE(::fstatat(fd, "victim", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_NE(::fstatat(fd, "emptydir", &st, AT_SYMLINK_NOFOLLOW), 0);
  ::close(fd);

  // Take the chain down from the bottom so that TempDir can remove the rest.
  for (int i = levels; i > 0; --i) {
    std::string p = d;
    for (int k = 0; k < i; ++k) p += "/" + comp;
    EXPECT_TRUE(RemoveFileNoFollow(p, &env_).ok()) << i;
  }
  EXPECT_FALSE(Lexists(d + "/" + comp));
}

INSTANTIATE_TEST_SUITE_P(Modes, RemoveNoFollowTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace dulm::env
