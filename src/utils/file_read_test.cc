/*
 * Checks the readers against real files in a temporary directory: line ranges, line endings, the
 * kMaxLine limit, and paths that are missing or not regular files. Most cases sit in tables, with
 * a trace or message naming the one that failed. FileReadLine tells of a failed open on standard
 * output, so that test captures the descriptor, while ReadFirstLine is judged by its status.
 */
#include "utils/file_read.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <string>

#include "gtest/gtest.h"
#include "platform/testing/fd_capture.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"

namespace dulm::utils {
namespace {

using dulm::testing::FdCapture;
using dulm::testing::TempDir;
using dulm::testing::WriteFile;

TEST(FileReadLineTest, Ranges) {
  TempDir dir;
  WriteFile(dir / "lf", "a\nb\nc\nd\n");
  WriteFile(dir / "crlf", "a\r\nb\r\nc\r\nd");
  const struct {
    int64_t first, last;
    const char* want;
  } kCases[] = {
      {0, 1, "a"},  {2, 3, "bc"}, {-1, 0, "abcd"}, {3, -1, "abcd"},
      {3, 2, ""},   {4, 9, "d"},  {5, 9, ""},      {1, 1, "a"},
  };
  // Both files hold lines a to d but only "lf" ends with a line feed, so the ranges must not
  // depend on it. 0..1 equals 1..1 since no line is numbered 0, and 4..9 stops at the end of the
  // file.
  for (const char* name : {"lf", "crlf"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(c.first) + ".." +
                   std::to_string(c.last));
      EXPECT_EQ(c.want, FileReadLine(dir / name, c.first, c.last));
    }
  }
}

TEST(FileReadLineTest, LineEnds) {
  TempDir dir;
  const struct {
    std::string content;
    std::string want;
  } kCases[] = {
      {"tok\r\nrest\n", "tok"},
      {"tok", "tok"},
      {"a\rb\n", "a\rb"},  // only a carriage return before the line feed goes
      {"\nx\n", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    WriteFile(dir / "au", c.content);
    EXPECT_EQ(c.want, FileReadLine(dir / "au", 0, 1)) << c.content;
  }
}

TEST(FileReadLineTest, LongLineEndsTheReading) {
  TempDir dir;
  std::string fits(kMaxLine - 1, 'f');       // with its line feed: exactly the limit
  std::string too_long(kMaxLine, 'l');
  // The third line is 65536 bytes plus its line feed, one over the limit: reading stops there, so
  // "z" is not in the result.
  WriteFile(dir / "f", "a\n" + fits + "\n" + too_long + "\nz\n");
  EXPECT_EQ("a" + fits, FileReadLine(dir / "f", -1, -1));
  EXPECT_EQ("a", FileReadLine(dir / "f", 0, 1));
}

TEST(FileReadLineTest, MissingAndUnreadable) {
  TempDir dir;
  FdCapture out(STDOUT_FILENO);
  EXPECT_EQ("", FileReadLine(dir / "none", 0, 1));
  EXPECT_EQ("", out.Take());
  // A socket exists but cannot be opened, even by root.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = dir / "au";
  // sun_path is a fixed array and the copy below takes the terminating null too, hence strictly
  // less.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(0, ::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr));
  FdCapture out2(STDOUT_FILENO);
  EXPECT_EQ("", FileReadLine(path, 0, 1));
  EXPECT_EQ("FileReadLine open " + path + ": no such device or address\n", out2.Take());
  ::close(sock);
}

// The first line as FileReadLine gives it, from a regular file only: a FIFO without a writer
// or a device never holds the reader, and a symbolic link is not followed.
TEST(ReadFirstLineTest, RegularFilesOnly) {
  TempDir dir;
  WriteFile(dir / "crlf", "tok\r\nrest\n");
  WriteFile(dir / "bare", "tok");
  WriteFile(dir / "fits", std::string(kMaxLine - 1, 'f') + "\nrest\n");
  WriteFile(dir / "too long", std::string(kMaxLine, 'l') + "\nrest\n");
  // 65536 bytes use up the whole allowance with no line feed seen, so this is too long, unlike
  // "bare".
  WriteFile(dir / "too long, no lf", std::string(kMaxLine, 'l'));
  ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
  // The link leads to a readable regular file, so the error expected below comes from the link
  // itself.
  ASSERT_EQ(0, ::symlink((dir / "crlf").c_str(), (dir / "link").c_str()));
  const struct {
    const char* name;
    std::string want;  // the line, or "!" and the error
  } kCases[] = {
      {"crlf", "tok"},
      {"bare", "tok"},
      {"fits", std::string(kMaxLine - 1, 'f')},
      {"too long", ""},
      {"too long, no lf", ""},
      {"none", "!open " + (dir / "none") + ": no such file or directory"},
      {"fifo", "!not a regular file"},
      {"link", "!open " + (dir / "link") + ": too many levels of symbolic links"},
      {".", "!not a regular file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> got = ReadFirstLine(dir / c.name);
    // The "!" keeps an error apart from an empty line, which is the valid result for "too long".
    EXPECT_EQ(got.ok() ? *got : "!" + std::string(got.status().message()), c.want);
  }
  EXPECT_TRUE(absl::IsNotFound(ReadFirstLine(dir / "none").status()));
  EXPECT_EQ("not a regular file", ReadFirstLine("/dev/zero").status().message());
}

TEST(FileReadBytesTest, WholeFile) {
  TempDir dir;
  std::string content;
  // Bytes 0 to 250 in turn, null and line feed among them, so a reader that stops at either would
  // fail.
  for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>(i % 251));
  WriteFile(dir / "f", content);
  EXPECT_EQ(content, FileReadBytes(dir / "f"));
  WriteFile(dir / "empty", "");
  EXPECT_EQ("", FileReadBytes(dir / "empty"));
  EXPECT_EQ("", FileReadBytes(dir / "none"));
  EXPECT_EQ("", FileReadBytes(dir.path()));  // a directory: the read fails
}

}  // namespace
}  // namespace dulm::utils
