// The shared test helpers themselves: a wrong helper would make other tests pass or fail wrongly.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testing/fd_capture.h"
#include "platform/testing/files.h"
#include "platform/testing/jwt.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace dulm::testing {
namespace {

// The inputs cover every remainder of length modulo 3, showing that no = padding is written; the
// last pair shows - and _ standing in for + and /.
TEST(Base64UrlTest, KnownValues) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"", ""},          {"f", "Zg"},           {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.out, Base64Url(c.in)) << c.in;
  // The second argument comes first in the token: {"a":1} encodes to eyJhIjoxfQ and {} to e30,
  // while the signature is passed through unencoded.
  EXPECT_EQ("eyJhIjoxfQ.e30.sig", Jwt("{}", R"({"a":1})", "sig"));
}

TEST(FilesTest, WriteReadLines) {
  TempDir dir("dulm-testing");
  ASSERT_FALSE(dir.path().empty());
  EXPECT_EQ("", ReadFile(dir / "absent"));
  WriteFile(dir / "f", "one\n\nthree");
  // Shorter than the first write, so leftover bytes would show up if the file were not truncated.
  WriteFile(dir / "f", "a\n\nc");
  EXPECT_EQ("a\n\nc", ReadFile(dir / "f"));
  EXPECT_EQ((std::vector<std::string>{"a", "", "c"}), Lines(ReadFile(dir / "f")));
  // A final newline ends the last line and adds no empty one, unlike the blank line in the middle
  // above.
  EXPECT_EQ((std::vector<std::string>{"a"}), Lines("a\n"));
}

TEST(TempDirTest, RemovedWithContent) {
  // Declared outside the scope so that the path can be checked after the destructor has run.
  std::string path;
  {
    TempDir dir("dulm-testing");
    path = dir.path();
    std::filesystem::create_directories(dir / "a/b");
    WriteFile(dir / "a/b/c", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FdCaptureTest, TakesBufferedAndRawWrites) {
  FdCapture out(STDOUT_FILENO);
  std::printf("buffered ");  // still in stdio's buffer until Take() flushes it
  ASSERT_EQ(4, ::write(STDOUT_FILENO, "raw\n", 4));
  // The raw write reached the descriptor first, so it precedes the text printed before it.
  EXPECT_EQ("raw\nbuffered ", out.Take());
}

TEST(WaitForTest, TrueWhenItHoldsFalseWhenTheBoundPasses) {
  int calls = 0;
  // Holds only at the third check, so a wait that asked once would fail here.
  EXPECT_TRUE(WaitFor([&] { return ++calls == 3; }));
  EXPECT_FALSE(WaitFor([] { return false; }, absl::Milliseconds(5)));
}

}  // namespace
}  // namespace dulm::testing
