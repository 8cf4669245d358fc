/*
 * Checks that a write replaces the whole file, sets the right permissions and leaves nothing else
 * behind. Each test works in its own temporary directory and counts its entries afterwards, since
 * a forgotten temporary file would show up there. The file-creation mask belongs to the whole
 * process, so the tests that change it put the old one back after writing.
 */
#include "utils/file_write.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "utils/file.h"

namespace dulm::utils {
namespace {

using dulm::testing::ReadFile;
using dulm::testing::TempDir;
using dulm::testing::WriteFile;

// The order is whatever the directory gives; the tests use only the count.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// 0664 before the mask: the agent's mask (077) makes the run files its owner's alone.
TEST(FileWriteTest, ReplacesWholeWithMode0664BeforeTheMask) {
  TempDir dir;
  // Expected modes: 0664 & ~022 is 0644, and 0664 & ~077 is 0600.
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    mode_t old = ::umask(mask);
    WriteFile(dir / "dulm.sock", "a much longer old content");
    // Neither mask yields 0666, so permissions carried over from the old file would be noticed.
    ASSERT_EQ(0, ::chmod((dir / "dulm.sock").c_str(), 0666));
    EXPECT_TRUE(FileWrite(dir / "dulm.sock", "51234").ok());
    // The literal is split because "\03" would be read as one octal escape; the length 4 keeps the
    // embedded null.
    EXPECT_TRUE(FileWriteBytes(dir / "dulm.pid", std::string("12\0" "3", 4)).ok());
    ::umask(old);

    EXPECT_EQ("51234", ReadFile(dir / "dulm.sock"));
    EXPECT_EQ(std::string("12\0" "3", 4), ReadFile(dir / "dulm.pid"));
    for (const char* name : {"dulm.sock", "dulm.pid"}) {
      struct stat st;
      ASSERT_EQ(0, ::stat((dir / name).c_str(), &st));
      EXPECT_EQ(0664u & ~mask, st.st_mode & 07777) << name;
    }
    EXPECT_EQ(2u, Names(dir.path()).size());  // no temporary file left
  }
}

// A file for another user's program (node-exporter's text file) has its mode whatever the mask.
TEST(FileWriteTest, ModeIsExactUnderTheAgentsMask) {
  TempDir dir;
  const mode_t old = ::umask(077);
  // Under mask 077 a mode given only at creation would end as 0600.
  EXPECT_TRUE(FileWriteMode(dir / "dulm.prom", "dulm_up 1\n", 0644).ok());
  ::umask(old);
  struct stat st;
  ASSERT_EQ(0, ::stat((dir / "dulm.prom").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ("dulm_up 1\n", ReadFile(dir / "dulm.prom"));
  EXPECT_EQ(1u, Names(dir.path()).size());
}

TEST(FileWriteTest, MissingDirectory) {
  TempDir dir;
  absl::Status s = FileWrite(dir / "run/dulm.sock", "51234");
  EXPECT_EQ("open " + (dir / "run/dulm.sock") + ": no such file or directory", s.message());
  EXPECT_FALSE(PathExists(dir / "run"));
  EXPECT_TRUE(Names(dir.path()).empty());
}

}  // namespace
}  // namespace dulm::utils
