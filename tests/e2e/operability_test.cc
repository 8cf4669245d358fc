// What an administrator runs the agent by, seen from outside: the journal's priorities and the
// privacy of the agent's home.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/e2e/agent_env.h"

namespace dulm::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kRun = {"-config", Fixture::kHome};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
}

// A home that an earlier version left readable by everyone (a store, its log, 0755 and 0644):
// the agent started under systemd's journal makes it root's alone, and each line it writes to
// the journal starts with the priority of its level, while the log file's lines stay as they
// were. Without a token and without a server, a check gives one line of each of error, warning
// and info.
TEST(OperabilityTest, JournalLinesCarryTheirPriorityAndTheHomeBecomesPrivate) {
  namespace fs = std::filesystem;
  Fixture f;
  Companion companion(/*hold=*/false);
  {
    auto first = f.StartAgent(kRun);
    ASSERT_TRUE(f.Serving(20)) << f.Log() << first->Err();
    ASSERT_TRUE(WaitFor([&] { return f.Log().find("check summary:") != std::string::npos; },
                        absl::Seconds(30), kPoll));
    f.Exit(*first);
  }
  const std::string home = f.Host(Fixture::kHome);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(home)) {
    ASSERT_EQ(0, ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644)) << e.path();
  }
  ASSERT_EQ(0, ::truncate(f.LogFile().c_str(), 0));

  auto agent = f.StartAgent(kRun, {}, Stdout::kJournal);
  ASSERT_TRUE(f.Serving(20)) << f.Log() << agent->Err();
  ASSERT_TRUE(WaitFor([&] { return f.Log().find("check summary:") != std::string::npos; },
                      absl::Seconds(30), kPoll))
      << f.Log();

  const std::string log = f.Log();
  EXPECT_THAT(log, HasSubstr("level=info msg=\"blacklist: rows=0 source=none\"\n"));
  const std::vector<std::string> file_lines = SplitLines(log);
  for (const std::string& line : file_lines) EXPECT_EQ(0u, line.rfind("time=", 0)) << line;
  // Standard output may still be behind the log file by the record being written.
  const std::vector<std::string> journal = SplitLines(agent->Out());
  ASSERT_GE(journal.size(), file_lines.size() - 1);
  const std::regex with_priority(R"(<([0-9])>(time="[^"]+" level=([a-z]+) .*))");
  const std::map<std::string, std::string> kPriority = {
      {"error", "3"}, {"warning", "4"}, {"info", "6"}, {"trace", "7"}};
  std::set<std::string> seen;
  for (size_t i = 0; i < journal.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(journal[i], m, with_priority)) << journal[i];
    EXPECT_EQ(kPriority.at(m[3].str()), m[1].str()) << journal[i];
    EXPECT_EQ(file_lines[i], m[2].str());
    seen.insert(m[3].str());
  }
  EXPECT_EQ((std::set<std::string>{"error", "info", "warning"}), seen);

  for (const char* dir : {"/logs", "/run", "/db", "/db/info.db"}) {
    EXPECT_EQ(0700u, ModeOf(home + dir)) << dir;
  }
  size_t files = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(home)) {
    if (e.is_directory()) continue;
    EXPECT_EQ(0u, ModeOf(e.path()) & 077) << e.path();
    ++files;
  }
  EXPECT_GE(files, 7u) << "log, pid, port, lock and the store's files";
  f.Exit(*agent);
}

// The fixture's /etc/dulm/dulm.conf, root's with mode 0644.
void WriteConfig(const Fixture& f, const std::string& text) {
  std::filesystem::create_directories(f.Host("/etc/dulm"));
  WriteFile(f.Host("/etc/dulm/dulm.conf"), text);
  ASSERT_EQ(0, ::chmod(f.Host("/etc/dulm/dulm.conf").c_str(), 0644));
}

// Starts a check through POST /start and waits for its summary: the `n`th of the agent's life.
// The check before has logged its summary, but may still be writing the agent's status: /start
// answers "busy" until it has ended.
bool CheckNumber(const Fixture& f, size_t n) {
  if (!StartCheck(f)) return false;
  return WaitFor([&] { return Count(f.Log(), "check summary:") >= n; }, absl::Seconds(30), kPoll);
}

// A configuration file that cannot be used ends the start with status 1 and one line naming
// the file and the line; one that becomes unusable later leaves the last good settings in use,
// with the error at each check; a good one is in use from the next check on.
TEST(OperabilityTest, ConfigurationFileAtStartAndAtEveryCheck) {
  Fixture f;
  f.WriteToken();
  OaServer oa(f, kForbiddenRow);
  ASSERT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
  Companion companion(/*hold=*/false);
  const std::string planted = "/opt/demo/bin/DulmForbidden-Tool.EXE";
  f.Plant(planted);

  WriteConfig(f, "# dulm\nchek_hours = 24\n");
  {
    auto agent = f.StartAgent(kRun);
    EXPECT_EQ(1, agent->Wait(20)) << f.Log();
    EXPECT_THAT(f.Log(), HasSubstr("level=error msg=\"dulm config: /etc/dulm/dulm.conf:2: "
                                   "unknown setting \\\"chek_hours\\\"\"\n"));
    EXPECT_FALSE(Exists(f.PortFile())) << "nothing served";
  }
  WriteConfig(f, "mode = report\n");
  ASSERT_EQ(0, ::chmod(f.Host("/etc/dulm/dulm.conf").c_str(), 0666));
  {
    auto agent = f.StartAgent(kRun);
    EXPECT_EQ(1, agent->Wait(20)) << f.Log();
    EXPECT_THAT(f.Log(), HasSubstr("msg=\"dulm config: /etc/dulm/dulm.conf: writable by group "
                                   "or others (mode 0666)\"\n"));
  }

  WriteConfig(f, "mode = report\n");
  auto agent = f.StartAgent(kRun);
  ASSERT_TRUE(f.Serving(20)) << f.Log() << agent->Err();
  ASSERT_TRUE(WaitFor([&] { return Count(f.Log(), "check summary:") >= 1; }, absl::Seconds(30),
                      kPoll))
      << f.Log();
  EXPECT_THAT(f.Log(), HasSubstr("msg=\"kept, report-only: " + planted + "\"\n"));
  EXPECT_TRUE(Exists(f.Host(planted)));

  WriteConfig(f, "mode = enforce\nmax_removals = ten\n");
  ASSERT_TRUE(CheckNumber(f, 2)) << f.Log();
  EXPECT_THAT(f.Log(), HasSubstr("level=error msg=\"dulm config: /etc/dulm/dulm.conf:2: "
                                 "max_removals: \\\"ten\\\" is not a whole number; the settings "
                                 "in use stay\"\n"));
  EXPECT_EQ(2u, Count(f.Log(), "kept, report-only: " + planted)) << "still reporting only";
  EXPECT_TRUE(Exists(f.Host(planted)));

  WriteConfig(f, "mode = enforce\n");
  ASSERT_TRUE(CheckNumber(f, 3)) << f.Log();
  EXPECT_THAT(f.Log(), ContainsRegex("msg=\"quarantined [0-9a-f-]+: " + planted + "\"\n"));
  EXPECT_FALSE(Exists(f.Host(planted)));
  f.Exit(*agent);
}

// The allow list is refused as the configuration file is: at the start the agent ends with
// status 1 and the line naming the list's file and line; at a later check the last good list
// stays, and what it covers is still kept.
TEST(OperabilityTest, AllowListAtStartAndAtEveryCheck) {
  Fixture f;
  f.WriteToken();
  OaServer oa(f, kForbiddenRow);
  ASSERT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
  Companion companion(/*hold=*/false);
  const std::string planted = "/opt/demo/bin/DulmForbidden-Tool.EXE";
  f.Plant(planted);
  std::filesystem::create_directories(f.Host("/etc/dulm"));
  const std::string list = f.Host("/etc/dulm/allow.list");
  WriteFile(list, "/opt/demo/\nopt/other\n");
  ASSERT_EQ(0, ::chmod(list.c_str(), 0644));
  {
    auto agent = f.StartAgent(kRun);
    EXPECT_EQ(1, agent->Wait(20)) << f.Log();
    EXPECT_THAT(f.Log(), HasSubstr("level=error msg=\"dulm config: /etc/dulm/allow.list:2: "
                                   "\\\"opt/other\\\" is not an absolute path\"\n"));
  }
  WriteFile(list, "/opt/demo/\n");
  auto agent = f.StartAgent(kRun);
  ASSERT_TRUE(f.Serving(20)) << f.Log() << agent->Err();
  ASSERT_TRUE(WaitFor([&] { return Count(f.Log(), "check summary:") >= 1; }, absl::Seconds(30),
                      kPoll))
      << f.Log();
  EXPECT_THAT(f.Log(), HasSubstr("msg=\"kept, allowed: " + planted + "\"\n"));
  ASSERT_EQ(0, ::chmod(list.c_str(), 0666));
  ASSERT_TRUE(CheckNumber(f, 2)) << f.Log();
  EXPECT_THAT(f.Log(), HasSubstr("msg=\"dulm config: /etc/dulm/allow.list: writable by group or "
                                 "others (mode 0666); the settings in use stay\"\n"));
  EXPECT_EQ(2u, Count(f.Log(), "kept, allowed: " + planted));
  EXPECT_TRUE(Exists(f.Host(planted)));
  f.Exit(*agent);
}

// What a check removed stays in the audit trail whatever the control API is asked: 30,000
// POST /check (each one a caller line in the log) push the quarantine line out of the capped
// log, but not out of logs/actions.log, which no request writes.
TEST(OperabilityTest, ThirtyThousandChecksAskedForLeaveTheQuarantineLineInTheAuditTrail) {
  Fixture f;
  f.WriteToken();
  OaServer oa(f, kForbiddenRow);
  ASSERT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
  Companion companion(/*hold=*/false);
  const std::string planted = "/opt/demo/bin/DulmForbidden-Tool.EXE";
  f.Plant(planted);
  ASSERT_EQ(0, ::chown(f.Host(planted).c_str(), 1000, 1000));
  auto agent = f.StartAgent(kRun);
  ASSERT_TRUE(f.Serving(20)) << f.Log() << agent->Err();
  ASSERT_TRUE(WaitFor([&] { return Count(f.Log(), "check summary:") >= 1; }, absl::Seconds(30),
                      kPoll))
      << f.Log();
  ASSERT_FALSE(Exists(f.Host(planted)));
  const std::string actions_file = f.Host("/home/agent/logs/actions.log");
  const std::regex quarantined("time=\"[^\"]+\" action=quarantined path=" + planted +
                               " row=\"Forbidden Tool\" uid=1000 id=[0-9a-f-]+ by=check\n");
  ASSERT_TRUE(std::regex_search(ReadFile(actions_file), quarantined)) << ReadFile(actions_file);
  ASSERT_THAT(f.Log(), HasSubstr(": " + planted + "\"\n"));

  constexpr int kThreads = 8, kEach = 3750;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  const int port = f.Port();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (Http("POST", port, "/check").status == 200) answered.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kThreads * kEach, answered.load());

  EXPECT_THAT(f.Log(), Not(HasSubstr(": " + planted + "\"\n")))
      << "the log kept the line: this test no longer shows what the audit trail is for";
  const std::string actions = ReadFile(actions_file);
  EXPECT_TRUE(std::regex_search(actions, quarantined)) << actions;
  EXPECT_EQ(1u, Count(actions, "\n")) << "no request wrote to the trail";
  f.Exit(*agent);
}

}  // namespace
}  // namespace dulm::e2e
