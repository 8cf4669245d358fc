// StartHttpServer in this process (with its draw and the companion address set by the test),
// and once as a whole process for the exit.

#include "http/start_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "http/handlers.h"
#include "http/test_client.h"
#include "http/test_support.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/test_env.h"
#include "utils/file_read.h"
#include "workpool/workpool.h"

namespace dulm::http {
namespace {

using testing::Connection;
using testing::Exchange;
using testing::WaitFor;

std::atomic<int> checks{0};

// A listening socket that never accepts: connections complete in its backlog and are never
// answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class StartHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workpool::InitDefaultPool();
    ASSERT_TRUE(store_.opened().ok()) << store_.opened();
    options_.shutdown = &shutdown_;
    checks.store(0);
    config::Get().RunDir = home_.run_dir();
    config::Get().Status.store(config::StatusIdle);
    config::Get().Port.store(0);
  }

  // Every first check has ended, its last lines included, before the fixtures go.
  void TearDown() override {
    Stop();
    EXPECT_TRUE(WaitFor([&] { return checks.load() == started_; })) << "a first check never began";
    EXPECT_TRUE(store_.WaitForChecks()) << "a first check still runs";
  }

  // Runs StartHttpServer on a thread of its own with the given draw; it hands over the first
  // check whether or not it then serves.
  void Start(int draw) {
    env_.SetDraw([draw](int) { return draw; });
    ++started_;
    returned_.store(false);
    thread_ = std::thread([this] {
      StartHttpServer(handlers_, options_);
      returned_.store(true);
    });
  }

  // Makes StartHttpServer return, whether it serves or is still on its way there.
  void Stop() {
    if (!thread_.joinable()) return;
    EXPECT_TRUE(WaitFor([&] {
      shutdown_.Now();
      return returned_.load();
    })) << "StartHttpServer did not return";
    thread_.join();
  }

  bool Serving(uint16_t port) {
    absl::StatusOr<testing::Reply> r = Exchange(port, testing::Request("GET", "/status"));
    return r.ok() && r->status == 200;
  }

  std::vector<std::string> InfoMessagesWith(std::string_view part) {
    std::vector<std::string> out;
    for (const std::string& m : log_.Messages("info")) {
      if (absl::StrContains(m, absl::string_view(part.data(), part.size()))) out.push_back(m);
    }
    return out;
  }

  testing::TempHome home_;
  testing::CheckStore store_{home_.path() + "/db/info.db"};
  dulm::testing::LogCapture log_{&config::Log()};
  dulm::testing::TestEnv env_;  // its draw is the test's
  Shutdown shutdown_;
  const Handlers handlers_{&env_, [] {  // a check that counts
                             checks.fetch_add(1);
                             return absl::OkStatus();
                           }};
  ControlOptions options_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
  int started_ = 0;  // StartHttpServer calls, each with its first check
};

TEST_F(StartHttpServerTest, AnnouncesWritesThePortFileReportsHandsOverTheCheckThenServes) {
  const uint16_t port = testing::FreePort();
  ASSERT_NE(0, port);
  testing::CompanionStub companion(0);
  ASSERT_TRUE(companion.listening().ok());
  // What a client could see at the moment the report arrives.
  std::string file_at_report, port_at_report;
  int checks_at_report = -1;
  bool listening_at_report = true;
  companion.OnReport([&] {
    file_at_report = utils::FileReadBytes(home_.port_file());
    port_at_report = std::to_string(config::Get().Port.load());
    checks_at_report = checks.load();
    listening_at_report = Connection::Open(port).ok();
  });
  options_.companion_host = "127.0.0.1";
  options_.companion_port = companion.port();

  Start(port - 50000);
  ASSERT_TRUE(WaitFor([&] { return Serving(port); })) << "serving on " << port;

  EXPECT_EQ(port, config::Get().Port.load());
  EXPECT_EQ(std::to_string(port), utils::FileReadBytes(home_.port_file()));
  EXPECT_EQ(std::vector<std::string>{"PUT /dulmstatus application/x-www-form-urlencoded status=0"},
            companion.Reports());
  EXPECT_EQ(std::to_string(port), file_at_report);
  EXPECT_EQ(std::to_string(port), port_at_report);
  EXPECT_EQ(0, checks_at_report);
  EXPECT_FALSE(listening_at_report);
  ASSERT_TRUE(WaitFor([&] { return checks.load() == 1; })) << "the first check";
  // The first check leaves the status alone.
  EXPECT_EQ(config::StatusIdle, config::Get().Status.load());

  std::vector<std::string> info = log_.Messages("info");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(absl::StrCat(home_.run_dir(), "dulm.sock: 127.0.0.1:", port), info[0]);
  for (const std::string& line : log_.Lines()) {
    EXPECT_FALSE(absl::StrContains(line, "dulmstatus")) << line;
  }

  Stop();
  EXPECT_EQ(std::vector<std::string>{"http: Server closed"}, InfoMessagesWith("Server closed"));
}

TEST_F(StartHttpServerTest, DrawGivesThePortTheAddressAndTheFiveDigitPortFile) {
  const uint16_t refused = testing::FreePort(20000, 29999);
  options_.companion_host = "127.0.0.1";
  options_.companion_port = refused;
  const struct {
    int draw;
    const char* port;
  } kCases[] = {{0, "50000"}, {7, "50007"}, {42, "50042"}, {9999, "59999"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.port);
    Start(c.draw);
    const int want = std::stoi(c.port);
    // Serving, or refused because another program holds the port: the announcement is the same.
    ASSERT_TRUE(WaitFor([&] { return returned_.load() || Serving(want); }));
    Stop();
    EXPECT_EQ(want, config::Get().Port.load());
    EXPECT_EQ(c.port, utils::FileReadBytes(home_.port_file()));
    EXPECT_EQ(1u, InfoMessagesWith(std::string("dulm.sock: 127.0.0.1:") + c.port).size());
  }
}

TEST_F(StartHttpServerTest, TakenPortLogsOneInfoLineAndReturnsWithoutRetrying) {
  options_.companion_host = "127.0.0.1";
  options_.companion_port = testing::FreePort(20000, 29999);
  const uint16_t port = testing::FreePort();
  testing::CompanionStub holder(port);  // anything listening on the drawn port
  ASSERT_TRUE(holder.listening().ok());

  Start(port - 50000);
  ASSERT_TRUE(WaitFor([&] { return returned_.load(); })) << "StartHttpServer returned";
  thread_.join();

  const std::string error =
      absl::StrCat("listen tcp 127.0.0.1:", port, ": bind: Address already in use");
  EXPECT_EQ(std::vector<std::string>{error}, InfoMessagesWith("listen"));
  EXPECT_EQ(port, config::Get().Port.load());
  EXPECT_EQ(std::to_string(port), utils::FileReadBytes(home_.port_file()));
  EXPECT_TRUE(WaitFor([&] { return checks.load() == 1; })) << "the first check still runs";
  for (const std::string& line : log_.Lines()) {
    EXPECT_FALSE(absl::StrContains(line, "level=error") && absl::StrContains(line, "listen"))
        << line;
  }
}

TEST_F(StartHttpServerTest, CompanionThatNeverAnswersHoldsTheStartOnlyForTheBound) {
  SilentListener companion;
  ASSERT_NE(0, companion.port());
  options_.companion_host = "127.0.0.1";
  options_.companion_port = companion.port();
  const uint16_t port = testing::FreePort();
  const absl::Time started = absl::Now();
  Start(port - 50000);
  ASSERT_TRUE(WaitFor([&] { return Serving(port); }, kStatusReportTimeout + absl::Seconds(5)))
      << "serving despite the silent companion";
  const absl::Duration took = absl::Now() - started;
  EXPECT_GE(took, kStatusReportTimeout - absl::Milliseconds(100)) << "the report was waited for";
  EXPECT_TRUE(WaitFor([&] { return checks.load() == 1; })) << "the first check, after the report";
}

TEST(AgentProcessTest, ExitRepliesAndTheProcessEndsWithStatusZeroAboutTwoSecondsLater) {
  testing::AgentProcess agent(testing::FreePort(20000, 29999), "block");
  const uint16_t port = agent.WaitServing();
  ASSERT_NE(0, port) << agent.Output();
  absl::StatusOr<testing::Reply> r = Exchange(port, testing::Request("GET", "/exit"));
  const absl::Time replied = absl::Now();
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(R"({"code":200,"status":1})", r->body);
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(0, agent.WaitExit(absl::Seconds(10))) << agent.Output();
  const absl::Duration after = absl::Now() - replied;
  EXPECT_GE(after, absl::Milliseconds(1800));
  EXPECT_LE(after, absl::Seconds(6));
  // No clean-up: the port file stays.
  EXPECT_EQ(std::to_string(port), utils::FileReadBytes(agent.home().port_file()));
}

// Under a process limit that lets the pool start no worker (RLIMIT_NPROC as nobody), the first
// check still blocking: /start says busy with the Status it found, /exit replies and the
// process ends at once after the reply; both refusals are logged with the system's text.
TEST(AgentProcessTest, UnderAProcessLimitStartIsBusyAndExitStillEnds) {
  using ::testing::HasSubstr;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (to become nobody under the limit)";
  testing::AgentProcess agent(testing::FreePort(20000, 29999), "block-limited");
  const uint16_t port = agent.WaitServing();
  ASSERT_NE(0, port) << agent.Output();
  absl::StatusOr<testing::Reply> r = Exchange(port, testing::Request("POST", "/start"));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(R"({"code":200,"msg":"busy","status":0})", r->body);
  r = Exchange(port, testing::Request("GET", "/status"));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(R"({"code":200,"status":0})", r->body);
  r = Exchange(port, testing::Request("GET", "/exit"));
  const absl::Time replied = absl::Now();
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(R"({"code":200,"status":1})", r->body);
  EXPECT_EQ(0, agent.WaitExit(absl::Seconds(10))) << agent.Output();
  EXPECT_LT(absl::Now() - replied, kExitDelay) << "no worker waited for the delay";
  const std::string output = agent.Output();
  EXPECT_THAT(output, HasSubstr("level=error msg=\"check not started: Resource temporarily "
                                "unavailable\"\n"));
  EXPECT_THAT(output, HasSubstr("level=error msg=\"exit: the delayed exit was not handed to the "
                                "pool: Resource temporarily unavailable; exiting after the "
                                "reply\"\n"));
}

}  // namespace
}  // namespace dulm::http
