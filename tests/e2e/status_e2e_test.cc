// What a monitoring check reads of the agent: run/status.json and the node-exporter text file.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/e2e/agent_env.h"

namespace dulm::e2e {
namespace {

using ::testing::Contains;

const std::vector<std::string> kRun = {"-config", Fixture::kHome};

constexpr char kTextfileDir[] = "/var/lib/prometheus/node-exporter";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::json StatusJson(const Fixture& f) {
  return nlohmann::json::parse(ReadFile(f.Host("/home/agent/run/status.json")), nullptr, false);
}

// The samples of a text file in node-exporter's format, by metric name; fails the test on a
// line of any other form, or a sample without its HELP and TYPE lines before it.
std::map<std::string, double> ParseProm(const std::string& text) {
  const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
  const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter))");
  const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*) (-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?))");
  std::map<std::string, double> samples;
  std::set<std::string> helped, typed;
  size_t start = 0;
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << "the last line ends";
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      helped.insert(m[1]);
    } else if (std::regex_match(line, m, type)) {
      typed.insert(m[1]);
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_TRUE(helped.count(m[1]) && typed.count(m[1])) << line;
      EXPECT_EQ(0u, samples.count(m[1])) << "twice: " << line;
      samples[m[1]] = std::stod(m[2]);
    } else {
      ADD_FAILURE() << "not in the text format: " << line;
    }
  }
  return samples;
}

struct ToolRun {
  int status;
  std::string out;
};

// `dulmctl status` inside the agent's sandbox.
ToolRun DulmctlStatus(const Fixture& f) {
  auto child = f.Start(DULMCTL_BINARY, {"-home", Fixture::kHome, "status"});
  return {child->Wait(20).value_or(-1), child->Out() + child->Err()};
}

// After a good check the status says the agent enforces, and dulm.prom (written because its
// directory exists) says what the check did; with an expired token the next check leaves the
// agent degraded, and the status says why. dulmctl status exits with 0, 1, and 3
// once the agent has ended.
TEST(StatusTest, StatusFileTextFileAndDulmctlStatusAfterAGoodCheckAnExpiredTokenAndTheEnd) {
  Fixture f;
  f.WriteToken();
  OaServer oa(f, kForbiddenRow);
  ASSERT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
  Companion companion(/*hold=*/false);
  const std::string planted = "/opt/demo/bin/DulmForbidden-Tool.EXE";
  f.Plant(planted);
  std::filesystem::create_directories(f.Host(kTextfileDir));
  const std::string prom_file = f.Host(kTextfileDir) + "/dulm.prom";

  auto agent = f.StartAgent(kRun);
  ASSERT_TRUE(f.Serving(20)) << f.Log() << agent->Err();
  ASSERT_TRUE(WaitFor([&] { return Count(f.Log(), "check summary:") >= 1 && Exists(prom_file); },
                      absl::Seconds(30), kPoll))
      << f.Log();
  const int64_t after_check = NowSeconds();
  nlohmann::json status = StatusJson(f);
  ASSERT_TRUE(status.is_object()) << ReadFile(f.Host("/home/agent/run/status.json"));
  EXPECT_EQ(ReadFile(f.PidFile()), std::to_string(status["pid"].get<int64_t>()));
  EXPECT_EQ(f.Port(), status["port"]);
  EXPECT_EQ(true, status["enforcing"]) << status.dump(2);
  EXPECT_EQ(nlohmann::json::array(), status["degraded"]);
  EXPECT_EQ(1, status["last_check"]["findings"]);
  EXPECT_EQ(1, status["last_check"]["quarantined"]);
  EXPECT_EQ(true, status["last_check"]["upload"]["accepted"]);
  EXPECT_EQ("server", status["blacklist"]["source"]);
  EXPECT_EQ(1, status["blacklist"]["rows"]);
  EXPECT_EQ("valid", status["token"]["state"]);
  EXPECT_EQ(1, status["quarantine"]["items"]);
  EXPECT_EQ(std::string("planted").size(), status["quarantine"]["bytes"]);
  EXPECT_EQ(nullptr, status["next_check"]) << "the test agent checks by itself at no time";
  EXPECT_EQ(false, status["watch"]["active"]);

  const std::map<std::string, double> prom = ParseProm(ReadFile(prom_file));
  for (const char* name :
       {"dulm_last_check_timestamp_seconds", "dulm_last_check_success", "dulm_findings",
        "dulm_removed", "dulm_quarantined", "dulm_kept", "dulm_failed", "dulm_blacklist_rows",
        "dulm_blacklist_age_seconds", "dulm_token_expiry_timestamp_seconds",
        "dulm_watch_active"}) {
    EXPECT_EQ(1u, prom.count(name)) << name;
  }
  EXPECT_EQ(1, prom.at("dulm_last_check_success"));
  EXPECT_EQ(1, prom.at("dulm_findings"));
  EXPECT_EQ(1, prom.at("dulm_quarantined"));
  EXPECT_EQ(1, prom.at("dulm_blacklist_rows"));
  EXPECT_NEAR(after_check, prom.at("dulm_last_check_timestamp_seconds"), 30);
  EXPECT_NEAR(after_check + 3600, prom.at("dulm_token_expiry_timestamp_seconds"), 30);
  EXPECT_EQ(0, prom.at("dulm_watch_active"));
  struct stat st;
  ASSERT_EQ(0, ::stat(prom_file.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777) << "node-exporter runs as another user";
  ToolRun ctl = DulmctlStatus(f);
  EXPECT_EQ(0, ctl.status) << ctl.out;
  EXPECT_THAT(ctl.out, ::testing::StartsWith("dulm: running, enforcing (pid "));

  WriteFile(f.Host("/home/agent/logs/au"), MakeToken(NowSeconds() - 60) + "\n");
  // The first check has written its files, but may not have set the status back to idle yet.
  ASSERT_TRUE(StartCheck(f));
  // The status is written once the check has ended, after its summary line.
  ASSERT_TRUE(WaitFor(
      [&] {
        status = StatusJson(f);
        return status.is_object() && status["token"]["state"] == "expired" &&
               status["checking"] == false;
      },
      absl::Seconds(30), kPoll))
      << f.Log();
  EXPECT_EQ(false, status["enforcing"]) << status.dump(2);
  EXPECT_THAT(status["degraded"], Contains("token expired"));
  EXPECT_EQ("expired", status["token"]["state"]);
  // The check writes its status file before its Status goes back to idle.
  std::string reply;
  EXPECT_TRUE(WaitFor(
      [&] {
        reply = Http("GET", f.Port(), "/status").body;
        return reply != "{\"code\":200,\"status\":2}";  // still checking
      },
      absl::Seconds(10), kPoll));
  EXPECT_EQ("{\"code\":200,\"status\":0}", reply) << "the companion's /status stays as it was";
  ctl = DulmctlStatus(f);
  EXPECT_EQ(1, ctl.status) << ctl.out;
  EXPECT_THAT(ctl.out, ::testing::HasSubstr("\n  not enforcing: token expired\n"));

  f.Exit(*agent);
  ctl = DulmctlStatus(f);
  EXPECT_EQ(3, ctl.status) << ctl.out;
  EXPECT_EQ("dulm: not running\n", ctl.out);
}

}  // namespace
}  // namespace dulm::e2e
