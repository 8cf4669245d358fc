#include "utils/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/testing/fd_capture.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"

namespace dulm::utils {
namespace {

using dulm::testing::FdCapture;
using dulm::testing::ReadFile;
using dulm::testing::TempDir;
using dulm::testing::WriteFile;

TEST(PathExistsTest, FollowsLinks) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  ASSERT_EQ(0, ::symlink((dir / "missing").c_str(), (dir / "dangling").c_str()));
  EXPECT_TRUE(PathExists(dir / "f"));
  EXPECT_TRUE(PathExists(dir.path()));
  EXPECT_FALSE(PathExists(dir / "missing"));
  EXPECT_FALSE(PathExists(dir / "dangling"));
}

TEST(CreateDirTest, Messages) {
  TempDir dir;
  {
    FdCapture out(STDOUT_FILENO);
    CreateDir(dir / "a");
    EXPECT_EQ("创建成功!\n", out.Take());
    EXPECT_TRUE(PathExists(dir / "a"));
  }
  {
    FdCapture out(STDOUT_FILENO);
    CreateDir(dir / "a");
    EXPECT_EQ("文件夹已存在！\n", out.Take());
  }
  {
    FdCapture out(STDOUT_FILENO);
    CreateDir(dir / "x/y");
    EXPECT_EQ("创建目录异常 -> mkdir " + (dir / "x/y") + ": no such file or directory\n",
              out.Take());
    EXPECT_FALSE(PathExists(dir / "x"));
  }
  {
    FdCapture out(STDOUT_FILENO);
    CreateDir("");
    EXPECT_EQ("创建目录异常 -> mkdir : no such file or directory\n", out.Take());
  }
}

// Lines "<n> ... \n" of `width` bytes each (line feed included), numbered from `from`.
std::string Lines(int from, int count, int width) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = std::to_string(from + i) + " ";
    line.resize(static_cast<size_t>(width - 1), 'x');
    out += line + "\n";
  }
  return out;
}

TEST(FileMaxTest, Sizes) {
  const struct {
    const char* name;
    std::string content;
    std::string want;
  } kCases[] = {
      {"at the cap: unchanged", std::string(kLogFileMax, 'a'), std::string(kLogFileMax, 'a')},
      {"small: unchanged", "a\nb\n", "a\nb\n"},
      // One byte more: the oldest line goes, the cut falls between lines.
      {"one byte over", Lines(0, 4096, 128) + "x", Lines(1, 4095, 128) + "x"},
      // Whole lines aligned on the window: exactly the newest 524288 bytes stay.
      {"aligned", Lines(0, 8192, 128), Lines(4096, 4096, 128)},
      // The window starts right after a line feed: every line in it stays.
      {"window at a line start", "head\n" + Lines(0, 4096, 128), Lines(0, 4096, 128)},
      // The window starts inside a line: that line goes too.
      {"window inside a line", "head" + Lines(0, 4096, 128), Lines(1, 4095, 128)},
      // The newest line alone is longer than the cap.
      {"one long line", "a\n" + std::string(kLogFileMax + 10, 'b') + "\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "dulm.log", c.content);
    FdCapture out(STDOUT_FILENO);
    EXPECT_TRUE(FileMax(dir / "dulm.log").ok());
    EXPECT_EQ("", out.Take());
    std::string got = ReadFile(dir / "dulm.log");
    EXPECT_EQ(c.want.size(), got.size());
    EXPECT_TRUE(c.want == got);
  }
}

TEST(FileMaxTest, MissingPath) {
  TempDir dir;
  FdCapture out(STDOUT_FILENO);
  absl::Status s = FileMax(dir / "dulm.log");
  EXPECT_EQ("LogFileManagerstat " + (dir / "dulm.log") + ": no such file or directory",
            s.message());
  EXPECT_EQ("", out.Take());
  EXPECT_FALSE(PathExists(dir / "dulm.log"));
}

}  // namespace
}  // namespace dulm::utils
