#include "app/listenapp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "app/buffer.h"
#include "app/dirlist.h"
#include "app/models.h"
#include "app/walk_testing.h"
#include "config/config.h"
#include "db/db.h"
#include "db/store.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "oa/endpoint.h"
#include "platform/testing/dir_chain.h"
#include "platform/testing/files.h"
#include "platform/testing/fixture_mount.h"
#include "platform/testing/jwt.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/oa_dev_server.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_env.h"
#include "platform/textform/textform.h"

namespace dulm::app {
namespace {

using dulm::testing::OaDevServer;
using dulm::testing::ReadFile;
using dulm::testing::TestEnvDir;
using dulm::testing::WriteFile;

bool Lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string BlackListJson(const std::vector<config::QdistRow>& rows) {
  nlohmann::json j;
  j["success"] = true;
  j["queryDiskIllegalSoftware"]["results"] = rows.size();
  j["queryDiskIllegalSoftware"]["rows"] = nlohmann::json::array();
  for (const auto& r : rows) {
    j["queryDiskIllegalSoftware"]["rows"].push_back(
        {{"name", r.Name}, {"illegalSoftwareName", r.IllegalSoftwareName},
         {"concurrence", r.Concurrence}});
  }
  return j.dump();
}

std::string Render(const Value& v) { return textform::ToString(v, textform::Verb{'v', true}); }

// A check's report as text, its times as seconds after `start`.
std::string Render(const CheckReport& r, absl::Time start) {
  return absl::StrCat("took=", absl::ToInt64Seconds(r.started - start), "/",
                      absl::ToInt64Seconds(r.ended - start), " full=", int{r.full},
                      " outcome=", r.outcome.message(), " uploaded=", int{r.uploaded},
                      " findings=", r.findings, " removed=", r.removed,
                      " quarantined=", r.quarantined, " kept=", r.kept, " failed=", r.failed,
                      " blacklist=", std::string(BlackSourceName(r.black)), "/", r.black_rows,
                      " token=", std::string(oa::TokenStateName(r.token)),
                      " held=", r.quarantine_items, "/", r.quarantine_bytes);
}

// The record under `key` as text, or "absent".
std::string Record(std::string_view key) {
  if (!db::Has(key)) return "absent";
  Value v;
  absl::Status s = Decode(db::Select(key), &v);
  return s.ok() ? Render(v) : "undecodable: " + std::string(s.message());
}

// A fresh store in config's DB, a home with a token file, a fixed clock, and the log.
// Each check runs on a fixture tree that is a tmpfs of its own: the quarantine folder of the
// file system that holds a matched path is then the fixture's, never the machine's.
class CheckTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!mount_.ok()) GTEST_SKIP() << mount_.error();
    config::Context& c = config::Get();
    c.LogDir = tree_.root() + "/home/logs/";
    std::filesystem::create_directories(c.LogDir);
    auto store = db::Store::Open(tree_.root() + "/home/db/info.db");
    ASSERT_TRUE(store.ok()) << store.status();
    c.DB.Set(*store);
    c.Token.Set(dulm::testing::TokenExpiringIn(3600));
    WriteFile(c.LogDir + "au", c.Token.Get() + "\n");  // each check reads it again
    c.IncTime.Set({});
    c.FullTime.Set({});
    c.Black.Set(nullptr);
    env_.SetClock([this] { return now_; });
    check_.env = &env_;
    tree_.Add({"disk/"});
  }
  void TearDown() override {
    config::Context& c = config::Get();
    c.DB.Set(nullptr);
    c.Black.Set(nullptr);
    c.Token.Set("");
  }

  // A time record `age` before now.
  void StoreTime(std::string_view key, absl::Duration age) {
    ASSERT_TRUE(db::Insert(key, Encode(config::TimePoint{now_ - age, env_.LocalZone()})).ok());
  }
  void StoreValue(std::string_view key, const Value& v) {
    ASSERT_TRUE(db::Insert(key, Encode(v)).ok());
  }
  std::unique_ptr<OaDevServer> Serve(const std::vector<config::QdistRow>& rows,
                                     std::vector<std::string> extra = {}) {
    const std::string dir = tree_.root() + "/server" + std::to_string(++servers_);
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/blacklist.json", BlackListJson(rows));
    auto server = std::make_unique<OaDevServer>(dir + "/blacklist.json", dir, std::move(extra));
    EXPECT_NE(server->port(), 0) << "dulm-oa-dev did not start";
    check_.settings.oa_url = server->url();
    check_.settings.oa_ca_file = TestEnvDir() + "/ca.pem";
    return server;
  }
  std::vector<std::string> Errors(const testing::LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.Lines()) {
      if (line.find(" level=error ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  FixtureTree tree_;
  dulm::testing::FixtureMount mount_{tree_.root()};
  absl::Time now_ = absl::FromUnixSeconds(1798000000);
  testing::TestEnv env_;  // its clock reads now_
  CheckOptions check_;    // through env_
  int servers_ = 0;
};

// ---- planning ----

TEST_F(CheckTest, IncrementAndFullByAgeOfTheirRecords) {
  const struct {
    const char* what;
    std::function<void(CheckTest*)> setup;
    bool increment, full;
    std::vector<std::string> lines;  // messages, in order
  } kCases[] = {
      {"fresh store", [](CheckTest*) {}, false, false, {}},
      {"inc 23 h, full 119 h",
       [](CheckTest* t) {
         t->StoreValue("warning", Value{{}, 1});
         t->StoreTime("inc", absl::Hours(23));
         t->StoreTime("full", absl::Hours(119));
       },
       false, false, {}},
      {"inc 25 h, full 121 h",
       [](CheckTest* t) {
         t->StoreValue("warning", Value{{}, 1});
         t->StoreTime("inc", absl::Hours(25));
         t->StoreTime("full", absl::Hours(121));
       },
       true, true, {"增量检测", "全量检测"}},
      {"exactly one interval old: not yet",
       [](CheckTest* t) {
         t->StoreValue("warning", Value{{}, 1});
         t->StoreTime("inc", absl::Hours(24));
         t->StoreTime("full", absl::Hours(120));
       },
       false, false, {}},
      {"inc without warning: not looked at",
       [](CheckTest* t) { t->StoreTime("inc", absl::Hours(25)); }, false, false, {}},
      {"warning with findings: inc not looked at",
       [](CheckTest* t) {
         t->StoreValue("warning", Value{{R"({"Name":"QQ","Path":["/qq"]})"}, 1});
         ASSERT_TRUE(db::Insert("inc", "").ok());
       },
       true, false, {}},
      {"undecodable records count as due",
       [](CheckTest* t) {
         t->StoreValue("warning", Value{{}, 1});
         ASSERT_TRUE(db::Insert("inc", "").ok());  // an empty value, as a failed encoding stores
         ASSERT_TRUE(db::Insert("full", "\x01\x02").ok());
       },
       true, true, {"EOF", "Select Inc Decode: EOF"}},
      {"undecodable warning: as if empty",
       [](CheckTest* t) {
         ASSERT_TRUE(db::Insert("warning", "junk").ok());
         t->StoreTime("inc", absl::Hours(1));
       },
       false, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const char* key : {"warning", "inc", "full"}) ASSERT_TRUE(db::Delete(key).ok());
    c.setup(this);
    testing::LogCapture log(&config::Log());
    EXPECT_EQ(CheckIncrement(&env_), c.increment);
    EXPECT_EQ(CheckFull(&env_), c.full);
    std::vector<std::string> msgs = log.Messages();
    if (std::string(c.what) == "undecodable records count as due") {
      // The decoder's own line and ours, for "inc" and again for "full".
      ASSERT_EQ(msgs.size(), 4u);
      EXPECT_EQ(msgs[0], "EOF");
      EXPECT_EQ(msgs[1], "Select Inc Decode: EOF");
      EXPECT_EQ(msgs[3], "Select Full Decode: " + msgs[2]);
      EXPECT_EQ(Errors(log).size(), 4u);
    } else if (std::string(c.what) == "undecodable warning: as if empty") {
      ASSERT_EQ(msgs.size(), 2u);
      EXPECT_EQ(msgs[1], "Select Waring Decode: " + msgs[0]);
    } else {
      EXPECT_EQ(msgs, c.lines);
    }
  }
  // The loaded times are the stored ones.
  for (const char* key : {"warning", "inc", "full"}) ASSERT_TRUE(db::Delete(key).ok());
  StoreValue("warning", Value{{}, 1});
  StoreTime("inc", absl::Hours(2));
  StoreTime("full", absl::Hours(3));
  (void)CheckIncrement(&env_);
  (void)CheckFull(&env_);
  EXPECT_EQ(config::Get().IncTime.Get().time, now_ - absl::Hours(2));
  EXPECT_EQ(config::Get().FullTime.Get().time, now_ - absl::Hours(3));
}

TEST_F(CheckTest, BlackListFreshStoredOrNone) {
  config::Context& c = config::Get();
  WriteFile(c.LogDir + "/au", "second-token\r\nrest\n");
  config::BlackList good;
  good.QueryDiskIllegalSoftware.Rows = {{"QQ", "qq.exe", "false"}};
  good.QueryDiskIllegalSoftware.Results = 1;
  good.Success = true;
  const std::string token = c.Token.Get();

  // Nothing fetched, nothing stored: the empty record, the token re-read.
  check_.fetch = [] { return config::BlackList{}; };
  BlackSource source = BlackSource::kServer;
  absl::Status s;
  {
    testing::LogCapture log(&config::Log());
    s = CheckBlackList(check_, &source);
    EXPECT_EQ(log.Messages("info"), std::vector<std::string>{"blacklist: rows=0 source=none"});
  }
  EXPECT_EQ(source, BlackSource::kNone);
  EXPECT_EQ(std::string(s.message()), "获取黑名单失败");
  ASSERT_NE(c.Black.Get(), nullptr);
  EXPECT_TRUE(c.Black.Get()->QueryDiskIllegalSoftware.Rows.empty());
  EXPECT_EQ(c.Token.Get(), "second-token");
  c.Token.Set(token);

  // Fetched: in use and stored under "bl"; the token stays.
  check_.fetch = [&] { return good; };
  {
    testing::LogCapture log(&config::Log());
    EXPECT_TRUE(CheckBlackList(check_, &source).ok());
    EXPECT_EQ(log.Messages("info"), std::vector<std::string>{"blacklist: rows=1 source=server"});
  }
  EXPECT_EQ(source, BlackSource::kServer);
  EXPECT_EQ(c.Black.Get()->QueryDiskIllegalSoftware.Rows.size(), 1u);
  config::BlackList stored;
  ASSERT_TRUE(Decode(db::Select("bl"), &stored).ok());
  EXPECT_EQ(stored.QueryDiskIllegalSoftware.Rows[0].Name, "QQ");

  // Fetch failed: the stored one, usable; the token stays.
  check_.fetch = [] { return config::BlackList{}; };
  {
    testing::LogCapture log(&config::Log());
    EXPECT_TRUE(CheckBlackList(check_, &source).ok());
    EXPECT_EQ(log.Messages("info"), std::vector<std::string>{"blacklist: rows=1 source=stored"});
  }
  EXPECT_EQ(source, BlackSource::kStored);
  EXPECT_TRUE(c.Black.Get()->Success);
  EXPECT_EQ(c.Black.Get()->QueryDiskIllegalSoftware.Rows[0].IllegalSoftwareName, "qq.exe");
  EXPECT_EQ(c.Token.Get(), token);

  // The stored one undecodable: its error, two error lines, the token not re-read.
  ASSERT_TRUE(db::Insert("bl", "\x05garbage").ok());
  {
    testing::LogCapture log(&config::Log());
    s = CheckBlackList(check_, &source);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(source, BlackSource::kNone);
    EXPECT_EQ(log.Messages("info"), std::vector<std::string>{"blacklist: rows=0 source=none"});
    std::vector<std::string> msgs = log.Messages("error");
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1], std::string(s.message()));
    EXPECT_EQ(Errors(log).size(), 2u);
    EXPECT_FALSE(c.Black.Get()->Success);
    EXPECT_EQ(c.Token.Get(), token);
  }

  // A failure inside is caught: logged, no error, Black as it was then.
  check_.fetch = []() -> config::BlackList { throw std::runtime_error("boom"); };
  auto before = c.Black.Get();
  testing::LogCapture log(&config::Log());
  EXPECT_TRUE(CheckBlackList(check_).ok());
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"CheckBlackList error found: boom",
                                                       "blacklist: rows=0 source=none"}));
  EXPECT_EQ(c.Black.Get(), before);
}

// A check armed by the watch uses the blacklist fetched last again while that fetch is no
// older than its window, on the same Env and store; every other check fetches. Each row moves
// the clock, then checks with that window.
TEST_F(CheckTest, ARecentFetchIsUsedAgainWithinItsWindowOnly) {
  config::BlackList good;
  good.QueryDiskIllegalSoftware.Rows = {{"QQ", "qq.exe", "false"}};
  good.Success = true;
  bool serving = true;
  int fetches = 0;
  check_.fetch = [&] {
    ++fetches;
    return serving ? good : config::BlackList{};
  };
  testing::ManualClock clock(now_);
  check_.env = &clock;
  const struct {
    const char* what;
    absl::Duration advance, within;
    bool serving;
    BlackSource source;
    std::string line;
  } kSteps[] = {
      {"nothing fetched yet", absl::ZeroDuration(), kArmedReuse, true, BlackSource::kServer,
       "blacklist: rows=1 source=server"},
      {"4m2s later", absl::Seconds(242), kArmedReuse, true, BlackSource::kRecent,
       "blacklist: rows=1 source=recent age=4m2s"},
      {"not armed: fetches", absl::ZeroDuration(), absl::ZeroDuration(), true,
       BlackSource::kServer, "blacklist: rows=1 source=server"},
      {"the window's end", kArmedReuse, kArmedReuse, true, BlackSource::kRecent,
       "blacklist: rows=1 source=recent age=10m"},
      {"past it", absl::Seconds(1), kArmedReuse, false, BlackSource::kStored,
       "blacklist: rows=1 source=stored"},
      {"a failed fetch is no fetch", absl::ZeroDuration(), kArmedReuse, true,
       BlackSource::kServer, "blacklist: rows=1 source=server"},
  };
  int expected_fetches = 0;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.what);
    clock.Advance(step.advance);
    serving = step.serving;
    check_.reuse_fetched_within = step.within;
    BlackSource source = BlackSource::kNone;
    testing::LogCapture log(&config::Log());
    EXPECT_TRUE(CheckBlackList(check_, &source).ok());
    EXPECT_EQ(source, step.source);
    EXPECT_EQ(log.Messages("info"), std::vector<std::string>{step.line});
    expected_fetches += step.source != BlackSource::kRecent;
    EXPECT_EQ(fetches, expected_fetches);
    ASSERT_NE(config::Get().Black.Get(), nullptr);
    EXPECT_EQ(config::Get().Black.Get()->QueryDiskIllegalSoftware.Rows.size(), 1u);
  }
  // The copy of another store, or a fetch on another Env's clock, is not used again.
  check_.reuse_fetched_within = kArmedReuse;
  BlackSource source = BlackSource::kNone;
  check_.env = &env_;
  EXPECT_TRUE(CheckBlackList(check_, &source).ok());
  EXPECT_EQ(source, BlackSource::kServer);
  EXPECT_TRUE(CheckBlackList(check_, &source).ok());
  EXPECT_EQ(source, BlackSource::kRecent);
  auto other = db::Store::Open(tree_.root() + "/home/db/other.db");
  ASSERT_TRUE(other.ok()) << other.status();
  config::Get().DB.Set(*other);
  serving = false;
  EXPECT_FALSE(CheckBlackList(check_, &source).ok());
  EXPECT_EQ(source, BlackSource::kNone);
}

// A blacklist whose record the store writes out at once (db::Store::kFlushedValue) goes while
// its record is written and comes back from it: in use and stored, it is the one fetched, row
// for row. With tracing on it is traced in its text form, a large one only as far as the log
// file keeps a message, and how many rows more.
TEST_F(CheckTest, LargeBlackListInUseStoredAndTracedInPart) {
  config::BlackList big;
  for (int i = 0; i < 40000; ++i) {
    big.QueryDiskIllegalSoftware.Rows.push_back(
        {"Software " + std::to_string(i), "sw" + std::to_string(i) + ".exe,lib.dll",
         i % 2 ? "true" : "false"});
  }
  big.QueryDiskIllegalSoftware.Results = 40000;
  big.Success = true;
  ASSERT_GT(Encode(big).size(), db::Store::kFlushedValue);
  config::BlackList small;
  small.QueryDiskIllegalSoftware.Rows = {{"QQ", "qq.exe", "false"}};
  small.QueryDiskIllegalSoftware.Results = 1;
  small.Success = true;

  config::Log().SetLevel(log::Level::kTrace);
  testing::LogCapture log(&config::Log());
  for (const config::BlackList* fetched : {&big, &small}) {
    check_.fetch = [fetched] { return *fetched; };
    ASSERT_TRUE(CheckBlackList(check_).ok());
    const std::string want = textform::ToString(*fetched);
    EXPECT_TRUE(textform::ToString(*config::Get().Black.Get()) == want) << "the blacklist in use";
    config::BlackList stored;
    ASSERT_TRUE(Decode(db::Select("bl"), &stored).ok());
    EXPECT_TRUE(textform::ToString(stored) == want) << "the stored blacklist";
  }
  config::Log().SetLevel(log::Level::kInfo);
  std::vector<std::string> traced;
  for (const std::string& m : log.Messages()) {
    if (m.rfind("&{{[", 0) == 0) traced.push_back(m);
  }
  ASSERT_EQ(traced.size(), 2u);
  EXPECT_LE(traced[0].size(), log::kMaxKeptMessage + 100);
  EXPECT_EQ(traced[0].rfind("&{{[{Software 0 sw0.exe,lib.dll false} {Software 1 ", 0), 0u);
  EXPECT_NE(traced[0].find(" rows more)] 40000} true}"), std::string::npos)
      << traced[0].substr(traced[0].size() - 100);
  EXPECT_EQ(traced[1], "&{{[{QQ qq.exe false}] 1} true}");
}

// A check lets go of the blacklist when it ends: between checks nothing holds it (the next
// check fetches it again, or reads the stored one). While another check runs it stays.
TEST_F(CheckTest, BlackListGoesWhenTheLastRunningCheckEnds) {
  check_.settings.oa_url = "https://127.0.0.1:1";
  check_.settings.oa_ca_file = TestEnvDir() + "/ca.pem";
  check_.roots = {tree_.root() + "/disk"};
  config::BlackList black;
  black.QueryDiskIllegalSoftware.Rows = {{"QQ", "qq.exe", "false"}};
  black.Success = true;
  // The first check waits in its fetch until the second has ended.
  std::promise<void> fetching, second_ended;
  CheckOptions first = check_;
  first.fetch = [&] {
    fetching.set_value();
    second_ended.get_future().wait();
    return black;
  };
  std::thread running([&] { (void)CheckLocation(first); });  // its upload fails
  fetching.get_future().wait();
  check_.fetch = [&] { return black; };
  (void)CheckLocation(check_);
  EXPECT_NE(config::Get().Black.Get(), nullptr) << "let go while another check ran";
  second_ended.set_value();
  running.join();
  EXPECT_EQ(config::Get().Black.Get(), nullptr);
}

// ---- the check run ----

// The token check of the blacklist fetch reads the check's clock, as planning does: a token
// still valid on the machine's clock but expired on the check's sends no query.
TEST_F(CheckTest, BlackListFetchChecksTheTokenOnTheChecksClock) {
  auto server = Serve({{"QQ", "qq.exe", "false"}});
  config::Get().Token.Set(dulm::testing::TokenExpiringIn(3600));
  now_ = absl::Now() + absl::Hours(2);
  EXPECT_FALSE(CheckBlackList(check_).ok());
  EXPECT_TRUE(server->Requests().empty());
  now_ = absl::Now();
  EXPECT_TRUE(CheckBlackList(check_).ok());
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST_F(CheckTest, FreshStoreServerUnreachable) {
  tree_.Add({"disk/qq.exe"});
  check_.settings.oa_url = "https://127.0.0.1:1";
  check_.settings.oa_ca_file = TestEnvDir() + "/ca.pem";
  check_.roots = {tree_.root() + "/disk"};
  testing::LogCapture log(&config::Log());
  oa::CheckOutcome outcome;
  outcome.removed = {"left over"};
  check_.outcome = &outcome;
  absl::Status s = CheckLocation(check_);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(outcome.fetch_failed);
  EXPECT_TRUE(outcome.upload_failed);
  EXPECT_THAT(outcome.removed, ::testing::IsEmpty());
  EXPECT_EQ(Record("error"), "{Son:[上传失败:" + std::string(s.message()) + "] DirTime:52}");
  EXPECT_FALSE(s.message().empty());
  for (const char* key : {"warning", "inc", "bl"}) EXPECT_EQ(Record(key), "absent") << key;
  EXPECT_EQ(db::Select("full"), Encode(config::TimePoint{now_, env_.LocalZone()}));
  EXPECT_TRUE(Lexists(tree_.root() + "/disk/qq.exe"));  // no blacklist: nothing matched
  std::vector<std::string> msgs = log.Messages();
  auto roots = std::find(msgs.begin(), msgs.end(), "roots: [" + tree_.root() + "/disk]");
  ASSERT_NE(roots, msgs.end());
  ASSERT_NE(roots + 1, msgs.end());
  EXPECT_EQ(roots[1], "root: " + tree_.root() + "/disk");
}

TEST_F(CheckTest, AcceptedReportRemovesAndRecords) {
  tree_.Add({"disk/opt/qq.exe", "disk/opt/keep.txt", "disk/QQ/full/inner", "disk/Empty-qq/"});
  WriteFile(tree_.root() + "/disk/opt/qq.exe", "planted");
  auto server = Serve({{"QQ", "qq.exe", "false"}, {"Dir", "full,empty-qq", "false"}});
  check_.roots = {tree_.root() + "/disk"};
  const std::string d = tree_.root() + "/disk";
  oa::CheckOutcome outcome;
  check_.outcome = &outcome;
  {
    testing::LogCapture log(&config::Log());
    CheckReport report;
    check_.report = &report;
    ASSERT_TRUE(CheckLocation(check_).ok());
    check_.report = nullptr;
    // What the agent's status shows of it: the quarantined file is the fixture's 7 bytes.
    EXPECT_EQ("took=0/0 full=0 outcome= uploaded=1 findings=3 removed=1 quarantined=1 kept=1 "
              "failed=0 blacklist=server/2 token=valid held=1/7",
              Render(report, now_));
    // What the check tells its starter: the paths quarantined or removed, not those kept.
    EXPECT_FALSE(outcome.failed());
    EXPECT_EQ(outcome.removed, (std::vector<std::string>{d + "/opt/qq.exe", d + "/Empty-qq"}));
    // Removed: the file and the empty directory; kept: the directory that is not empty.
    EXPECT_FALSE(Lexists(d + "/opt/qq.exe"));
    EXPECT_FALSE(Lexists(d + "/Empty-qq"));
    EXPECT_TRUE(Lexists(d + "/QQ/full/inner"));
    EXPECT_TRUE(Lexists(d + "/opt/keep.txt"));
    // The file went into the quarantine folder of its own file system, the fixture's.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(tree_.root() +
                                                                   "/.dulm-quarantine/files"),
                               std::filesystem::directory_iterator()));
    std::vector<std::string> msgs = log.Messages();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "QQ" + d + "/opt/qq.exe"), msgs.end());
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Dir" + d + "/QQ/full"), msgs.end());
  }
  // The audit trail: one line per path acted on, in the order of the removal.
  const std::string actions = ReadFile(config::Get().LogDir + "actions.log");
  const std::string at = "time=\"" + log::Rfc3339(now_, env_.LocalZone()) + "\" ";
  // The item's id varies; the rest is compared as text (a zone's "+11:00" is no pattern).
  EXPECT_EQ(at + "action=quarantined path=" + d + "/opt/qq.exe row=QQ uid=0 id=ID by=check\n" +
                at + "action=kept path=" + d + "/QQ/full row=Dir uid=0 reason=not-empty by=check\n" +
                at + "action=removed path=" + d + "/Empty-qq row=Dir uid=0 by=check\n",
            std::regex_replace(actions, std::regex(" id=[0-9a-f-]+ "), " id=ID "))
      << actions;
  const std::string reported = std::to_string(absl::ToUnixSeconds(now_));
  Value warning;
  ASSERT_TRUE(Decode(db::Select("warning"), &warning).ok());
  EXPECT_EQ(warning.DirTime, absl::ToUnixSeconds(now_));
  std::vector<std::string> son = warning.Son;
  std::sort(son.begin(), son.end());
  EXPECT_EQ(son, (std::vector<std::string>{
                     R"({"Name":"Dir","Path":[")" + d + R"(/QQ/full",")" + d + R"(/Empty-qq"]})",
                     R"({"Name":"QQ","Path":[")" + d + R"(/opt/qq.exe"]})"}))
      << "a Dir path order other than the listing's is possible only across directories";
  EXPECT_EQ(Record("error"), "{Son:[] DirTime:52}");
  EXPECT_EQ(Record("inc"), "absent");
  // What the server was sent.
  nlohmann::json upload = nlohmann::json::parse(ReadFile(server->uploads()));
  EXPECT_EQ(upload["warnLists"].size(), 2u);

  // The next check: "warning" has findings, so it counts as incremental; the directory that is
  // not empty is reported again and kept.
  now_ += absl::Minutes(5);
  ASSERT_TRUE(CheckLocation(check_).ok());
  EXPECT_EQ(config::Get().IncTime.Get().time, now_);
  config::TimePoint inc;
  ASSERT_TRUE(Decode(db::Select("inc"), env_.LocalZone(), &inc).ok());
  EXPECT_EQ(inc.time, now_);
  ASSERT_TRUE(Decode(db::Select("warning"), &warning).ok());
  EXPECT_EQ(warning.Son, std::vector<std::string>{R"({"Name":"Dir","Path":[")" + d + R"(/QQ/full"]})"});
  EXPECT_TRUE(Lexists(d + "/QQ/full/inner"));
}

// The first check on a fresh store is light and starts the clock of full checks; the check
// after 120 hours walks hidden directories and /tmp, and the clock starts again.
TEST_F(CheckTest, FullCheckComes120HoursAfterTheFirstCheck) {
  tree_.Add({"opt/qq.exe", "tmp/qq.exe", "home/u/.local/bin/qq.exe", "home/u/.cache/"});
  auto server = Serve({{"QQ", "qq.exe", "false"}});
  check_.roots = {"/"};
  env_.SetFsRoot(tree_.root());
  const std::string stamp = Encode(config::TimePoint{now_, env_.LocalZone()});
  {
    testing::LogCapture log(&config::Log());
    ASSERT_TRUE(CheckLocation(check_).ok());
    std::vector<std::string> msgs = log.Messages();
    EXPECT_EQ(std::find(msgs.begin(), msgs.end(), "全量检测"), msgs.end());
  }
  EXPECT_EQ(db::Select("full"), stamp);
  EXPECT_EQ(config::Get().FullTime.Get().time, now_);
  EXPECT_FALSE(Lexists(tree_.root() + "/opt/qq.exe"));
  EXPECT_TRUE(Lexists(tree_.root() + "/tmp/qq.exe"));
  EXPECT_TRUE(Lexists(tree_.root() + "/home/u/.local/bin/qq.exe"));

  // Exactly 120 hours later: not yet, and "full" stays as it is.
  now_ += absl::Hours(120);
  ASSERT_TRUE(CheckLocation(check_).ok());
  EXPECT_EQ(db::Select("full"), stamp);
  EXPECT_TRUE(Lexists(tree_.root() + "/tmp/qq.exe"));

  now_ += absl::Seconds(1);
  testing::LogCapture log(&config::Log());
  ASSERT_TRUE(CheckLocation(check_).ok());
  std::vector<std::string> msgs = log.Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "全量检测"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "QQ/tmp/qq.exe"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "QQ/home/u/.local/bin/qq.exe"), msgs.end());
  EXPECT_FALSE(Lexists(tree_.root() + "/tmp/qq.exe"));
  EXPECT_FALSE(Lexists(tree_.root() + "/home/u/.local/bin/qq.exe"));
  EXPECT_EQ(db::Select("full"), Encode(config::TimePoint{now_, env_.LocalZone()}));
}

TEST_F(CheckTest, MatchDeeperThanPathMaxIsQuarantined) {
  // Any user can nest directories this deep; the whole pass reaches the match, from the walk to
  // the quarantine's record.
  const std::string d = tree_.root() + "/disk";
  const dulm::testing::DirChain chain =
      dulm::testing::MakeDirChain(d, d, std::string(200, 'n'), 10000);
  ASSERT_GE(chain.fd, 0);
  const int f = ::openat(chain.fd, "qq.exe", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ::close(f);
  const std::string path = chain.path + "/qq.exe";
  ASSERT_GT(path.size(), 10000u);
  auto server = Serve({{"QQ", "qq.exe", "false"}});
  check_.roots = {d};
  testing::LogCapture log(&config::Log());
  ASSERT_TRUE(CheckLocation(check_).ok());
  struct stat st;
  EXPECT_NE(0, ::fstatat(chain.fd, "qq.exe", &st, AT_SYMLINK_NOFOLLOW)) << "still there";
  ::close(chain.fd);
  std::string id;
  for (const std::string& m : log.Messages()) {
    if (m.starts_with("quarantined ") && m.ends_with(": " + path)) id = m.substr(12, m.find(':') - 12);
  }
  ASSERT_FALSE(id.empty()) << "no quarantine line for the deep path";
  EXPECT_NE(ReadFile(tree_.root() + "/.dulm-quarantine/info/" + id).find("path=" + path + "\n"),
            std::string::npos);
  const std::vector<std::string> summary = log.Messages();
  EXPECT_TRUE(std::any_of(summary.begin(), summary.end(), [](const std::string& m) {
    return m.starts_with("check summary: findings=1 removed=0 quarantined=1 kept=0 failed=0 ");
  }));
}

// A check asked to be full is one whatever "full" says, and is recorded as a due one is.
TEST_F(CheckTest, AFullCheckAskedForWalksHiddenDirectoriesAndTmp) {
  tree_.Add({"tmp/qq.exe", "home/u/.cache/qq.exe"});
  auto server = Serve({{"QQ", "qq.exe", "false"}});
  check_.roots = {"/"};
  env_.SetFsRoot(tree_.root());
  StoreTime("full", absl::Hours(1));
  check_.kind = CheckKind::kFull;
  testing::LogCapture log(&config::Log());
  ASSERT_TRUE(CheckLocation(check_).ok());
  std::vector<std::string> msgs = log.Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "全量检测"), msgs.end());
  EXPECT_FALSE(Lexists(tree_.root() + "/tmp/qq.exe"));
  EXPECT_FALSE(Lexists(tree_.root() + "/home/u/.cache/qq.exe"));
  EXPECT_EQ(db::Select("full"), Encode(config::TimePoint{now_, env_.LocalZone()}));
}

// A stored time reads back in the check's Env's zone, whatever the process's zone is.
TEST_F(CheckTest, StoredTimesReadBackInTheEnvsZone) {
  dulm::testing::ScopedEnv tz("TZ", "UTC");
  absl::TimeZone shanghai;
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Shanghai", &shanghai));
  env_.SetZone(shanghai);
  StoreValue("warning", Value{{}, 1});
  StoreTime("inc", absl::Hours(1));
  StoreTime("full", absl::Hours(2));
  EXPECT_FALSE(CheckIncrement(&env_));  // an hour old: not due
  EXPECT_FALSE(CheckFull(&env_));
  EXPECT_EQ(config::Get().IncTime.Get(), (config::TimePoint{now_ - absl::Hours(1), shanghai}));
  EXPECT_EQ(config::Get().FullTime.Get(), (config::TimePoint{now_ - absl::Hours(2), shanghai}));
}

// With TZ naming UTC the check's times are still local ones: offset 0, not UTC's -1.
TEST_F(CheckTest, TimesOfACheckAreLocalUnderTZUTC) {
  dulm::testing::ScopedEnv tz("TZ", "UTC");
  absl::TimeZone london;  // offset 0 in December and not UTC itself: the form of a local time
  ASSERT_TRUE(absl::LoadTimeZone("Europe/London", &london));
  StoreValue("warning", Value{{R"({"Name":"QQ","Path":["/qq"]})"}, 1});  // due: incremental
  auto server = Serve({{"QQ", "qq.exe", "false"}});
  check_.roots = {tree_.root() + "/disk"};
  ASSERT_TRUE(CheckLocation(check_).ok());
  EXPECT_EQ(db::Select("inc"), Encode(config::TimePoint{now_, london}));
  EXPECT_NE(db::Select("inc"), Encode(config::TimePoint{now_, absl::UTCTimeZone()}));
}

TEST_F(CheckTest, RefusedReportRemovesNothing) {
  tree_.Add({"disk/qq.exe"});
  // The server answers everything with a refusal, so the stored blacklist is used.
  config::BlackList black;
  black.QueryDiskIllegalSoftware.Rows = {{"QQ", "qq.exe", "false"}};
  black.Success = true;
  ASSERT_TRUE(db::Insert("bl", Encode(black)).ok());
  auto server = Serve({}, {"--body", "  refused  "});
  check_.roots = {tree_.root() + "/disk"};
  StoreValue("warning", Value{{}, 7});
  testing::LogCapture log(&config::Log());
  CheckReport report;
  check_.report = &report;
  absl::Status s = CheckLocation(check_);
  EXPECT_EQ("took=0/0 full=0 outcome=refused uploaded=0 findings=1 removed=0 quarantined=0 "
            "kept=1 failed=0 blacklist=stored/1 token=valid held=0/0",
            Render(report, now_));
  bool reported = false;
  for (const std::string& m : log.Messages()) {
    reported = reported || (m.rfind("body: mutation", 0) == 0 && m.find("qq.exe") != std::string::npos);
  }
  EXPECT_TRUE(reported) << "the finding was not in the report";
  EXPECT_EQ(std::string(s.message()), "refused");
  EXPECT_TRUE(Lexists(tree_.root() + "/disk/qq.exe"));
  EXPECT_EQ(Record("error"), "{Son:[上传失败:refused] DirTime:52}");
  EXPECT_EQ(Record("warning"), "{Son:[] DirTime:7}");
}

TEST_F(CheckTest, WalkShortOfDescriptorsIsAFailedCheck) {
  // The descriptors run out once the walk has begun (the blacklist was fetched): a walk that
  // missed part of the tree is no report, so nothing is uploaded or removed.
  tree_.Add({"disk/qq.exe", "disk/sub/qq.exe"});
  auto server = Serve({{"QQ", "qq.exe", "false"}});
  check_.roots = {tree_.root() + "/disk"};
  StoreValue("warning", Value{{}, 7});
  std::unique_ptr<DescriptorsHeld> held;
  env_.SetOpenFault([&held](const std::string&, int) {
    if (held == nullptr) held = std::make_unique<DescriptorsHeld>(256, 0);
    return 0;
  });
  testing::LogCapture log(&config::Log());
  absl::Status s = CheckLocation(check_);
  env_.SetOpenFault(nullptr);
  held.reset();
  const std::string root = tree_.root() + "/disk";
  EXPECT_EQ(std::string(s.message()), "open " + root + ": too many open files");
  EXPECT_EQ(Record("error"), "{Son:[遍历失败:open " + root + ": too many open files] DirTime:52}");
  EXPECT_EQ(Record("warning"), "{Son:[] DirTime:7}");
  EXPECT_TRUE(Lexists(root + "/qq.exe"));
  EXPECT_FALSE(Lexists(server->uploads())) << "a report was sent";
  const std::vector<std::string> errors = Errors(log);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("Check Location walk: open " + root), std::string::npos)
      << errors.back();
}

TEST_F(CheckTest, EmptyReportAccepted) {
  tree_.Add({"disk/readme"});
  auto server = Serve({{"QQ", "qq.exe", "false"}});
  check_.roots = {tree_.root() + "/disk"};
  ASSERT_TRUE(CheckLocation(check_).ok());
  EXPECT_EQ(Record("warning"), "{Son:[] DirTime:" + std::to_string(absl::ToUnixSeconds(now_)) + "}");
  EXPECT_EQ(Record("error"), "{Son:[] DirTime:52}");
  nlohmann::json upload = nlohmann::json::parse(ReadFile(server->uploads()));
  EXPECT_TRUE(upload["warnLists"].empty());
}

TEST_F(CheckTest, MatchUnderTheRootHasTwoSlashes) {
  // The fixture stands for "/" in the walk and in the removal.
  tree_.Add({"qq.exe", "opt/qq.exe"});
  auto server = Serve({{"QQ", "qq.exe", "false"}});
  check_.roots = {"/"};
  env_.SetFsRoot(tree_.root());
  testing::LogCapture log(&config::Log());
  ASSERT_TRUE(CheckLocation(check_).ok());
  EXPECT_TRUE(Lexists(tree_.root() + "/qq.exe"));  // not below a place of users' files
  EXPECT_FALSE(Lexists(tree_.root() + "/opt/qq.exe"));
  EXPECT_EQ(Record("warning"), "{Son:[{\"Name\":\"QQ\",\"Path\":[\"/opt/qq.exe\",\"//qq.exe\"]}] DirTime:" +
                                   std::to_string(absl::ToUnixSeconds(now_)) + "}");
  std::vector<std::string> msgs = log.Messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "blacklist: rows=1 source=server");
  EXPECT_EQ(msgs[1], "roots: [/]");
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "kept, protected (system location): //qq.exe"),
            msgs.end());
}

// Runs `swap` when the upload is logged: after the walk, before the removal.
class SwapOnUpload : public testing::LogCapture {
 public:
  explicit SwapOnUpload(std::function<void()> swap)
      : testing::LogCapture(&config::Log()), swap_(std::move(swap)) {}
  absl::Status Write(std::string_view line) override {
    if (swap_ && line.find("mutation") != std::string::npos) std::exchange(swap_, nullptr)();
    return testing::LogCapture::Write(line);
  }

 private:
  std::function<void()> swap_;
};

TEST_F(CheckTest, LinkSwappedInBeforeRemovalLeavesTheTargetAlone) {
  tree_.Add({"disk/home/u/app/qq.exe", "precious/qq.exe"});
  auto server = Serve({{"QQ", "qq.exe", "false"}});
  const std::string d = tree_.root() + "/disk";
  check_.roots = {d};
  bool swapped = false;
  SwapOnUpload log([&] {
    // The user replaces the directory the walk saw with a link to someone else's.
    swapped = ::rename((d + "/home/u/app").c_str(), (d + "/home/u/app.old").c_str()) == 0 &&
              ::symlink((tree_.root() + "/precious").c_str(), (d + "/home/u/app").c_str()) == 0;
  });
  ASSERT_TRUE(CheckLocation(check_).ok());
  ASSERT_TRUE(swapped) << "the upload was not logged";
  EXPECT_TRUE(Lexists(tree_.root() + "/precious/qq.exe"));
  EXPECT_TRUE(Lexists(d + "/home/u/app.old/qq.exe"));
}

}  // namespace
}  // namespace dulm::app
