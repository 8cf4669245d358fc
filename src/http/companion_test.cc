// The status report goes to the companion program's own address, 127.0.0.1:18099. Tests that
// listen there hold the ctest resource lock "dulm_companion_port".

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
#include "workpool/workpool.h"

namespace dulm::http {
namespace {

TEST(CompanionTest, StubOnTheCompanionPortReceivesStatusZeroOncePerStart) {
  workpool::InitDefaultPool();
  SetCheckForTest([] { return absl::OkStatus(); });
  testing::TempHome home;
  config::Get().RunDir = home.run_dir();
  config::Get().Status.store(config::StatusIdle);
  testing::CompanionStub companion(kCompanionPort);
  ASSERT_TRUE(companion.listening().ok()) << companion.listening();

  const uint16_t port = testing::FreePort();
  SetDrawForTest([port] { return port - 50000; });
  std::atomic<bool> returned{false};
  std::thread serving([&] {
    StartHttpServer();
    returned.store(true);
  });
  EXPECT_TRUE(testing::WaitFor([&] { return testing::Connection::Open(port).ok(); }));
  EXPECT_TRUE(testing::WaitFor([&] {
    ShutdownHttpServerForTest();
    return returned.load();
  }));
  serving.join();
  SetDrawForTest(nullptr);

  EXPECT_EQ(std::vector<std::string>{"PUT /dulmstatus application/x-www-form-urlencoded status=0"},
            companion.Reports());
}

}  // namespace
}  // namespace dulm::http
