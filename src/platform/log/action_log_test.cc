/*
 * Runs ActionLog against a real file in a temporary directory and checks what reading it back
 * gives. The fixture pins clock and zone, so expected lines can be written out byte for byte. One
 * test compares exact text and file mode; the other two join the older generation and the current
 * file, in that order, and check that the numbers placed in the records run on without a gap.
 */
#include "platform/log/action_log.h"

#include <sys/stat.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/civil_time.h"
#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_env.h"

namespace dulm::log {
namespace {

// Text after the last '\n' is not returned but fails the check: "a\nb" gives {"a"} with start 2
// against size 3. Empty text passes and gives no lines.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "a line without its end";
  return lines;
}

class ActionLogTest : public ::testing::Test {
 protected:
  ActionLogTest() {
    // Zone and clock use the same +01:00 offset, so the time key reads 10:00:00+01:00 whatever the
    // machine's zone.
    env_.SetZone(absl::FixedTimeZone(3600));
    env_.SetClock([] {
      return absl::FromCivil(absl::CivilSecond(2026, 12, 30, 10, 0, 0), absl::FixedTimeZone(3600));
    });
  }
  dulm::testing::TempDir dir_{"dulm-actions"};
  // Initialized from dir_, so it must stay declared after it.
  const std::string path_ = dir_.path() + "/actions.log";
  dulm::testing::TestEnv env_;
};

TEST_F(ActionLogTest, OneLinePerActionWithItsPathEscaped) {
  ActionLog log(path_, "check", &env_);
  // The second path holds a line break, which must come out as the two characters \n; the third
  // holds an escape byte and has an empty row, written bare as "row=". That case's text contains
  // )" and so needs the raw string delimiter x.
  const struct {
    ActionLog::Entry entry;
    const char* line;
  } kCases[] = {
      {{"quarantined", "/home/u/qq.exe", "QQ", 1000, {{"id", "6f1c-1"}}},
       R"(time="2026-12-30T10:00:00+01:00" action=quarantined path=/home/u/qq.exe row=QQ )"
       R"(uid=1000 id=6f1c-1 by=check)"},
      {{"removed", "/tmp/a b\nkept, allowed: /x", "Forbidden Tool", 0, {}},
       R"(time="2026-12-30T10:00:00+01:00" action=removed path="/tmp/a b\nkept, allowed: /x" )"
       R"(row="Forbidden Tool" uid=0 by=check)"},
      {{"kept", "//\x1b[2J", "", -1, {{"reason", "failed (permission denied)"}}},
       R"(time="2026-12-30T10:00:00+01:00" action=kept path="//\u001b[2J" row= uid=-1 )"
       R"x(reason="failed (permission denied)" by=check)x"},
  };
  std::string want;
  for (const auto& c : kCases) {
    ASSERT_TRUE(log.Record(c.entry).ok());
    want += std::string(c.line) + "\n";
  }
  EXPECT_EQ(want, dulm::testing::ReadFile(path_));
  struct stat st;
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// Past its cap the file becomes actions.log.1 (the older one goes) and a new one begins: the two
// always hold the newest whole lines, in order, each file within the cap.
TEST_F(ActionLogTest, PastTheCapOneOlderGenerationIsKept) {
  // A line here is 81 bytes, so a file takes 12 (972 bytes) and the 13th, which would make 1053,
  // starts a new one.
  ActionLog log(path_, "check", &env_, 1000);
  const std::string prefix = ActionLog(path_, "check", &env_).Line({"removed", "/p", "R", 1, {}});
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(log.Record({"removed", "/p" + std::to_string(1000 + i), "R", 1, {}}).ok());
    const std::string current = dulm::testing::ReadFile(path_);
    const std::string older = dulm::testing::ReadFile(path_ + ".1");
    ASSERT_LE(current.size(), 1000u);
    ASSERT_LE(older.size(), 1000u);
    std::vector<std::string> lines = LinesOf(older);
    for (const std::string& l : LinesOf(current)) lines.push_back(l);
    ASSERT_FALSE(lines.empty());
    for (size_t k = 0; k < lines.size(); ++k) {
      // Counts back from the newest line, which must be record i. At i = 24 the files hold 12 + 1
      // lines, so k = 0 must be record 12.
      const int n = i - static_cast<int>(lines.size() - 1 - k);
      ASSERT_NE(std::string::npos, lines[k].find("path=/p" + std::to_string(1000 + n) + " "))
          << i << ": " << lines[k];
    }
    // The first rotation comes at i = 12; from then on the older file alone has the 1000 / 77 = 12
    // lines asked for.
    if (i > 20) ASSERT_GE(lines.size(), 1000u / prefix.size()) << "at least one file's worth";
  }
}

// Writers at once (each Record its own descriptor, as two processes have), across a rotation:
// every line whole, none lost (the two files hold them all), each writer's lines in its order.
TEST_F(ActionLogTest, ConcurrentWritersAcrossARotation) {
  constexpr int kWriters = 4, kLines = 500;  // about 176 KB in all
  // The total must lie between one cap and two: less would not rotate, and a second rotation would
  // replace the older file and lose its lines.
  ActionLog log(path_, "check", &env_, 128 << 10);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&log, w] {
      for (int i = 0; i < kLines; ++i) {
        ASSERT_TRUE(log.Record({"quarantined", "/w" + std::to_string(w), "R", w,
                                {{"n", std::to_string(i)}}})
                        .ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  // Older file first, so that each writer's numbers rise across the join.
  std::vector<std::string> lines = LinesOf(dulm::testing::ReadFile(path_ + ".1"));
  for (const std::string& l : LinesOf(dulm::testing::ReadFile(path_))) lines.push_back(l);
  std::map<int, int> last;  // writer: its last n seen
  for (const std::string& l : lines) {
    const size_t w = l.find("path=/w"), n = l.find(" n=");
    ASSERT_TRUE(w != std::string::npos && n != std::string::npos) << l;
    ASSERT_EQ(l.size(), l.find(" by=check") + 9) << l;
    const int writer = std::stoi(l.substr(w + 7)), number = std::stoi(l.substr(n + 3));
    if (last.count(writer) != 0) {
      ASSERT_EQ(last[writer] + 1, number) << "writer " << writer << " lost or reordered a line";
    }
    last[writer] = number;
  }
  // The loop does not check where a writer's numbers start. The total does: four gapless runs
  // ending at 499 make 2000 lines only if each began at 0.
  EXPECT_EQ(static_cast<size_t>(kWriters * kLines), lines.size());
  EXPECT_FALSE(dulm::testing::ReadFile(path_ + ".1").empty()) << "no rotation";
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(kLines - 1, last[w]) << w;
}

}  // namespace
}  // namespace dulm::log
