#include "service/service.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "gtest/gtest.h"
#include "platform/systemd/fake_host.h"
#include "platform/testing/fd_capture.h"
#include "platform/testing/test_env.h"

namespace dulm::service {
namespace {

class NoProgram : public systemd::Interface {
 public:
  absl::Status Start(systemd::Service&) override { return absl::OkStatus(); }
  absl::Status Stop(systemd::Service&) override { return absl::OkStatus(); }
};

// Each action against a stand-in systemd: what it prints on standard output, on the service
// logger and on standard error, and the exit status it calls for.
TEST(ControlTest, OutcomeLinesAndStatuses) {
  const std::string kNoSystemd = "systemd is not running on this host (no /run/systemd/system)";
  const std::string kValid = "Valid actions: [\"start\" \"stop\" \"restart\" \"install\" \"uninstall\"]\n";
  const struct {
    std::vector<std::string> actions;  // run in order; the last one is looked at
    bool systemd;
    std::string failing;  // a systemctl command that fails with "boom"
    int status;
    std::string out, log;  // log: the service logger's line
    std::string err;       // the end of what reaches standard error
  } kCases[] = {
      {{"install"}, true, "", 0, "dulm service installed\n", "", ""},
      {{"install", "uninstall"}, true, "", 0, "dulm service uninstalled\n", "", ""},
      {{"start"}, true, "", 0, "dulm service started\n", "", ""},
      {{"stop"}, true, "", 0, "dulm service stopped\n", "", ""},
      {{"restart"}, true, "", 0, "dulm service restarted\n", "", ""},
      {{"install"}, false, "", 1, "", "E: 09:05:07 Failed to install dulm Program Service: " + kNoSystemd + "\n", ""},
      {{"install"}, true, "enable dulm.service", 1, "",
       "E: 09:05:07 Failed to install dulm Program Service: boom\n", ""},
      {{"uninstall"}, true, "", 1, "", "", ""},  // not installed: checked below
      {{"start"}, true, "start dulm.service", 1, "", "E: 09:05:07 Failed to start dulm Program Service: boom\n", ""},
      {{"stop"}, false, "", 1, "", "E: 09:05:07 Failed to stop dulm Program Service: " + kNoSystemd + "\n", ""},
      {{"restart"}, true, "restart dulm.service", 1, "", "", kValid},
      {{"Run"}, true, "", 1, "", "", kValid},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.actions.back() + (c.systemd ? "" : " without systemd") +
                 (c.failing.empty() ? "" : ", failing " + c.failing));
    systemd::FakeHost host;
    host.systemd = c.systemd;
    if (!c.failing.empty()) host.failing[c.failing] = "boom";
    NoProgram program;
    systemd::Config cfg{"dulm", "dulm Program Service", "dulm program check daemon", {"-service", "run"}, {}, {}, "", "", {}};
    dulm::testing::TestEnv env;  // the logger's time of day
    env.SetClock([] {
      return absl::FromCivil(absl::CivilSecond(2026, 12, 30, 9, 5, 7), absl::UTCTimeZone());
    });
    env.SetZone(absl::UTCTimeZone());
    auto s = systemd::Service::New(&program, cfg, &host, &env);
    ASSERT_TRUE(s.ok()) << s.status();
    systemd::ErrorQueue errs(5);
    auto log = (*s)->GetLogger(&errs);
    ASSERT_TRUE(log.ok());
    for (size_t i = 0; i + 1 < c.actions.size(); ++i) {
      dulm::testing::FdCapture out(1);
      ASSERT_EQ(Control(**s, **log, c.actions[i]), 0) << c.actions[i];
    }
    host.err.clear();
    dulm::testing::FdCapture err(2);
    dulm::testing::FdCapture out(1);
    const int status = Control(**s, **log, c.actions.back());
    const std::string printed = out.Take();
    const std::string errors = err.Take();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(printed, c.out);
    if (c.actions.back() == "uninstall" && c.status == 1) {
      EXPECT_NE(host.err.find("Failed to uninstall dulm Program Service: unit file "), std::string::npos) << host.err;
    } else {
      EXPECT_EQ(host.err, c.log);
    }
    if (c.err.empty()) {
      EXPECT_EQ(errors, "");
    } else {
      // The "Valid actions" line, then the failure's text; each line starts with the date.
      EXPECT_NE(errors.find(c.err), std::string::npos) << errors;
      const std::string why = c.actions.back() == "Run" ? "Unknown action Run\n"
                                                        : "Failed to restart dulm Program Service: boom\n";
      EXPECT_EQ(errors.substr(errors.size() - why.size()), why) << errors;
    }
  }
}

}  // namespace
}  // namespace dulm::service
