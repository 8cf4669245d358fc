/*
 * Checks the parser on made-up stat lines, then the lookups against both the live process table
 * and a fake one. The live tests use this process and a forked child, whose entry lasts until it
 * is reaped. Reuse of an id cannot be forced on the live table, so FakeProcTable plays it by
 * rewriting the stat file under one pid.
 */
#include "platform/procinfo/procinfo.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace dulm::procinfo {
namespace {

// A stat line with the given command name and start time; the other fields are plausible.
std::string StatLine(const std::string& comm, uint64_t start) {
  // The state "S" is field 3 and the 18 numbers after it are fields 4 to 21, which puts `start` at
  // field 22.
  return "4242 (" + comm + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " +
         std::to_string(start) + " 1000 100 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0\n";
}

// A fake process table in a temp directory.
class FakeProcTable {
 public:
  FakeProcTable() {
    // mkdtemp overwrites the X's in place, so it needs a writable buffer; root_ then copies the
    // finished name.
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/dulm-proc-XXXXXX";
    root_ = ::mkdtemp(tmpl.data());
  }
  ~FakeProcTable() { std::filesystem::remove_all(root_); }
  void Put(int pid, const std::string& stat) {
    std::filesystem::create_directories(root_ + "/" + std::to_string(pid));
    // Opening the stream truncates the file, so a second Put replaces the line. The temporary
    // stream closes at the end of the statement, which flushes the text before a reader opens it.
    std::ofstream(root_ + "/" + std::to_string(pid) + "/stat") << stat;
  }
  void Remove(int pid) { std::filesystem::remove_all(root_ + "/" + std::to_string(pid)); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST(ProcInfoTest, ParseStartTimeTakesField22AfterTheLastParenthesis) {
  // In the last case "S" and 1 to 18 fill indexes 0 to 18, so "x" sits at index 19, where the
  // start time belongs, and fails as a number.
  const struct {
    std::string line;
    bool ok;
    uint64_t start;
  } kCases[] = {
      {StatLine("dulm", 987654), true, 987654},
      {StatLine("a b) c (d", 17), true, 17},  // spaces and parentheses in the name
      {StatLine(")", 5), true, 5},
      {"4242 dulm S 1 2 3", false, 0},         // no command name
      {"4242 (dulm) S 1 2 3", false, 0},       // truncated
      {"4242 (dulm) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 x", false, 0},
  };
  for (const auto& c : kCases) {
    absl::StatusOr<uint64_t> got = ParseStartTime(c.line);
    EXPECT_EQ(c.ok, got.ok()) << c.line;
    if (c.ok && got.ok()) {
      EXPECT_EQ(c.start, *got) << c.line;
    }
  }
}

TEST(ProcInfoTest, FindProcessRejectsIdsThatAreNotPositive) {
  // -2147483647 - 1 is the lowest int32_t, spelled so that each element of the list stays an int.
  for (int32_t pid : {0, -1, -2147483647 - 1}) {
    absl::StatusOr<Process> p = FindProcess(pid);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ("invalid pid " + std::to_string(pid), std::string(p.status().message()));
  }
}

TEST(ProcInfoTest, OwnProcessIsFoundAndRuns) {
  absl::StatusOr<Process> self = FindProcess(::getpid());
  ASSERT_TRUE(self.ok()) << self.status();
  EXPECT_EQ(::getpid(), self->Pid);
  EXPECT_GT(self->StartTime, 0u);
  absl::StatusOr<bool> running = IsRunning(*self);
  ASSERT_TRUE(running.ok()) << running.status();
  EXPECT_TRUE(*running);
}

TEST(ProcInfoTest, EndedProcessIsNotFoundAndNotRunning) {
  pid_t child = ::fork();
  // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
  // inherited from the test.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  absl::StatusOr<Process> handle = FindProcess(child);  // a zombie until reaped: still listed
  ASSERT_TRUE(handle.ok()) << handle.status();
  int status = 0;
  // Reaping removes the child's entry; until then IsRunning would still return true.
  ASSERT_EQ(child, ::waitpid(child, &status, 0));

  absl::StatusOr<bool> running = IsRunning(*handle);
  ASSERT_TRUE(running.ok()) << running.status();
  EXPECT_FALSE(*running);
  absl::StatusOr<Process> again = FindProcess(child);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ("process " + std::to_string(child) + " does not exist",
            std::string(again.status().message()));
}

TEST(ProcInfoTest, ReusedIdWithAnotherStartTimeIsNotRunning) {
  FakeProcTable table;
  table.Put(4242, StatLine("dulm", 1000));
  absl::StatusOr<Process> p = FindProcess(4242, table.root());
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ("{4242 1000}", textform::ToString(*p));
  EXPECT_EQ("{Pid:4242 StartTime:1000}", textform::ToString(*p, {'v', true}));
  EXPECT_TRUE(*IsRunning(*p, table.root()));

  table.Put(4242, StatLine("other", 2000));  // the id now belongs to a later process
  EXPECT_FALSE(*IsRunning(*p, table.root()));
  table.Remove(4242);
  EXPECT_FALSE(*IsRunning(*p, table.root()));

  table.Put(4242, "garbage");  // present but unreadable: an error, not a verdict
  // "garbage" has no ')', so the parse fails: IsRunning passes that error on, FindProcess turns it
  // into not found.
  EXPECT_FALSE(IsRunning(*p, table.root()).ok());
  EXPECT_FALSE(FindProcess(4242, table.root()).ok());
}

}  // namespace
}  // namespace dulm::procinfo
