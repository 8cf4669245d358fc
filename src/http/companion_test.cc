// The status report goes to the companion program's own address, 127.0.0.1:18099. Tests that
// listen there hold the ctest resource lock "dulm_companion_port".

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "gtest/gtest.h"
#include "http/handlers.h"
#include "http/start_http_server.h"
#include "http/test_client.h"
#include "http/test_support.h"
#include "platform/testing/test_env.h"
#include "workpool/workpool.h"

namespace dulm::http {
namespace {

TEST(CompanionTest, StubOnTheCompanionPortReceivesStatusZero) {
  workpool::InitDefaultPool();
  dulm::testing::TestEnv env;
  Shutdown shutdown;
  std::atomic<int> checks{0};
  const Handlers handlers(&env, [&checks] {
    checks.fetch_add(1);
    return absl::OkStatus();
  });
  ControlOptions options;
  options.shutdown = &shutdown;
  testing::TempHome home;
  testing::CheckStore store(home.path() + "/db/info.db");
  ASSERT_TRUE(store.opened().ok()) << store.opened();
  config::Get().RunDir = home.run_dir();
  config::Get().Status.store(config::StatusIdle);
  testing::CompanionStub companion(kCompanionPort);
  ASSERT_TRUE(companion.listening().ok()) << companion.listening();

  const uint16_t port = testing::FreePort();
  env.SetDraw([port](int) { return port - 50000; });
  std::atomic<bool> returned{false};
  std::thread serving([&] {
    StartHttpServer(handlers, options);
    returned.store(true);
  });
  EXPECT_TRUE(testing::WaitFor([&] { return testing::Connection::Open(port).ok(); }));
  EXPECT_TRUE(testing::WaitFor([&] {
    shutdown.Now();
    return returned.load();
  }));
  serving.join();
  // The first check ends, its last lines included, before the fixtures go.
  EXPECT_TRUE(testing::WaitFor([&] { return checks.load() == 1; })) << "the first check";
  EXPECT_TRUE(store.WaitForChecks()) << "the first check still runs";

  // Another agent on this machine (an end-to-end test) may report here too, so this looks for
  // the report rather than counting; the count is checked on a port of the test's own.
  const std::vector<std::string> reports = companion.Reports();
  EXPECT_NE(reports.end(), std::find(reports.begin(), reports.end(),
                                     "PUT /dulmstatus application/x-www-form-urlencoded status=0"))
      << reports.size() << " reports";
}

}  // namespace
}  // namespace dulm::http
