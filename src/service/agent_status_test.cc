#include "service/agent_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "absl/strings/str_replace.h"
#include "absl/time/civil_time.h"
#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/jwt.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_env.h"

namespace dulm::service {
namespace {

const absl::Time kStart =
    absl::FromCivil(absl::CivilSecond(2026, 12, 30, 9, 0, 0), absl::UTCTimeZone());

config::Settings SomeSettings(const std::string& textfile_dir) {
  config::Settings s;
  s.oa_url = "https://oa.example.com";
  s.max_removals = 100;
  s.quarantine_days = 30;
  s.check_period = absl::Hours(4);
  s.event_check_interval = absl::Seconds(60);
  s.remove_under = {"/home", "/opt"};
  s.quarantine_copy_max = 1024;
  s.textfile_dir = textfile_dir;
  return s;
}

// status.json follows every change, and after a check dulm.prom goes into textfile_dir once
// that directory exists: readable by node-exporter, whatever the agent's file-creation mask.
TEST(AgentStatusTest, StatusFileAfterEachChangeAndTextFileAfterACheck) {
  dulm::testing::TempDir dir;
  std::filesystem::create_directory(dir / "run");
  const std::string prom = dir / "prom";
  dulm::testing::WriteFile(
      dir / "au", dulm::testing::Jwt(
                      "{\"exp\":" + std::to_string(absl::ToUnixSeconds(kStart) + 3600) + "}") +
                      "\n");
  absl::Time now = kStart;
  dulm::testing::TestEnv env;
  env.SetClock([&now] { return now; });
  env.SetZone(absl::UTCTimeZone());
  auto configuration = std::make_shared<config::Configuration>(SomeSettings(prom), "");
  const std::string status_file = dir / "run/status.json";
  auto member = [&](const char* name) {
    const std::string text = dulm::testing::ReadFile(status_file);
    const size_t at = text.find(std::string("\n  \"") + name + "\": ");
    return at == std::string::npos ? "absent"
                                   : text.substr(at + 3, text.find('\n', at + 1) - at - 3);
  };

  AgentStatus status(dir / "run/", dir / "au", configuration, "1.0.3-test", &env);
  EXPECT_EQ("\"port\": null,", member("port"));
  EXPECT_EQ("\"degraded\": [", member("degraded")) << "no blacklist before the first check";
  status.Listening(51234);
  EXPECT_EQ("\"port\": 51234,", member("port"));
  status.Planned(kStart + absl::Hours(4));
  status.Watch(std::vector<std::string>{"/", "/home"});
  now += absl::Seconds(10);
  status.CheckStarted();
  EXPECT_EQ("\"checking\": true,", member("checking"));

  app::CheckReport report;
  report.started = now;
  report.ended = now + absl::Seconds(60);
  report.uploaded = true;
  report.findings = 3;
  report.removed = 1;
  report.quarantined = 1;
  report.kept = 1;
  report.black = app::BlackSource::kServer;
  report.black_rows = 2;
  report.token = oa::TokenState::kValid;
  report.token_valid_until = kStart + absl::Hours(1);
  report.quarantine_items = 4;
  report.quarantine_bytes = 4096;
  now = report.ended;
  status.CheckEnded(report);
  EXPECT_FALSE(std::filesystem::exists(prom)) << "no directory, no text file";

  const std::string want = absl::StrReplaceAll(R"({
  "pid": PID,
  "port": 51234,
  "version": "1.0.3-test",
  "started": "2026-12-30T09:00:00+00:00",
  "updated": "2026-12-30T09:01:10+00:00",
  "checking": false,
  "enforcing": true,
  "degraded": [],
  "last_check": {
    "started": "2026-12-30T09:00:10+00:00",
    "ended": "2026-12-30T09:01:10+00:00",
    "kind": "light",
    "findings": 3,
    "removed": 1,
    "quarantined": 1,
    "kept": 1,
    "failed": 0,
    "upload": {
      "accepted": true,
      "error": null
    }
  },
  "blacklist": {
    "rows": 2,
    "source": "server",
    "fetched_at": "2026-12-30T09:01:10+00:00"
  },
  "token": {
    "state": "valid",
    "valid_until": "2026-12-30T10:00:00+00:00"
  },
  "watch": {
    "active": true,
    "file_systems": [
      "/",
      "/home"
    ],
    "reason": null
  },
  "next_check": "2026-12-30T13:00:00+00:00",
  "config": {
    "file": null,
    "error": null,
    "settings": {
      "oa_url": "https://oa.example.com",
      "oa_ca_file": "",
      "max_removals": "100",
      "quarantine_days": "30",
      "check_hours": "4",
      "event_check_seconds": "60",
      "remove_under": "/home:/opt",
      "quarantine_copy_max": "1024",
      "mode": "enforce",
      "textfile_dir": "DIR/prom",
      "exit_uids": ""
    }
  },
  "quarantine": {
    "items": 4,
    "bytes": 4096
  }
}
)",
                                               {{"PID", std::to_string(::getpid())}, {"DIR", dir.path()}});
  EXPECT_EQ(want, dulm::testing::ReadFile(status_file));

  // The next check, with the directory there and the agent's mask; the blacklist was fetched
  // 90 s before it.
  std::filesystem::create_directory(prom);
  now += absl::Seconds(90);
  report.black = app::BlackSource::kStored;
  report.ended = now;
  const mode_t old = ::umask(077);
  status.CheckEnded(report);
  ::umask(old);
  EXPECT_EQ(R"(# HELP dulm_last_check_timestamp_seconds When the last check ended (Unix time).
# TYPE dulm_last_check_timestamp_seconds gauge
dulm_last_check_timestamp_seconds 1798621360
# HELP dulm_last_check_success 1 when the OA server accepted the last check's report, 0 when it failed.
# TYPE dulm_last_check_success gauge
dulm_last_check_success 1
# HELP dulm_findings Paths the last check found.
# TYPE dulm_findings gauge
dulm_findings 3
# HELP dulm_removed Paths the last check removed.
# TYPE dulm_removed gauge
dulm_removed 1
# HELP dulm_quarantined Files the last check moved into quarantine.
# TYPE dulm_quarantined gauge
dulm_quarantined 1
# HELP dulm_kept Paths the last check found and kept.
# TYPE dulm_kept gauge
dulm_kept 1
# HELP dulm_failed Paths the last check could not remove.
# TYPE dulm_failed gauge
dulm_failed 0
# HELP dulm_blacklist_rows Rows of the blacklist the last check matched against.
# TYPE dulm_blacklist_rows gauge
dulm_blacklist_rows 2
# HELP dulm_blacklist_age_seconds Seconds since the blacklist was fetched from the server.
# TYPE dulm_blacklist_age_seconds gauge
dulm_blacklist_age_seconds 90
# HELP dulm_token_expiry_timestamp_seconds When the token expires (Unix time).
# TYPE dulm_token_expiry_timestamp_seconds gauge
dulm_token_expiry_timestamp_seconds 1798624800
# HELP dulm_watch_active 1 when the file-system watch runs.
# TYPE dulm_watch_active gauge
dulm_watch_active 1
)",
            dulm::testing::ReadFile(prom + "/dulm.prom"));
  struct stat st;
  ASSERT_EQ(0, ::stat((prom + "/dulm.prom").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(prom),
                             std::filesystem::directory_iterator()))
      << "no temporary file left";

  // The next agent on this home knows when the stored blacklist was fetched.
  AgentStatus next(dir / "run/", dir / "au", configuration, "1.0.3-test", &env);
  EXPECT_EQ(kStart + absl::Seconds(70), next.Facts().blacklist_fetched);
}

}  // namespace
}  // namespace dulm::service
