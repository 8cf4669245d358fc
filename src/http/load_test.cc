// Load and abuse against the control server in a process of its own, each bounded in count
// and time: wrk on /status, many idle connections, and a client that trickles its header.

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "http/test_client.h"
#include "http/test_support.h"
#include "utils/file_read.h"

namespace dulm::http {
namespace {

using testing::AgentProcess;
using testing::Connection;
using testing::Exchange;

// The agent, serving, with no companion program and a first check that never ends.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = agent_.WaitServing();
    ASSERT_NE(0, port_) << agent_.Output();
  }

  bool AnswersStatus(absl::Duration bound) {
    absl::StatusOr<testing::Reply> r = Exchange(port_, testing::Request("GET", "/status"), bound);
    return r.ok() && r->status == 200 && r->body == R"({"code":200,"status":0})";
  }

  AgentProcess agent_{testing::FreePort(20000, 29999), "block"};
  uint16_t port_ = 0;
};

TEST_F(LoadTest, WrkWithSixtyFourConnectionsForTenSecondsGivesNoErrorsAndNoGrowth) {
  ASSERT_TRUE(AnswersStatus(absl::Seconds(2)));
  const int64_t before = agent_.RssKiB();
  const std::string out = agent_.home().path() + "/wrk.txt";
  int status = testing::RunProgram({"/usr/bin/wrk", "-t2", "-c64", "-d10s", "-s",
                    DULM_HTTP_TESTDATA "/status_check.lua",
                    absl::StrCat("http://127.0.0.1:", port_, "/status")},
                   out, "", absl::Seconds(40));
  const std::string report = utils::FileReadBytes(out);
  ASSERT_EQ(0, status) << report;
  const int64_t after = agent_.RssKiB();
  EXPECT_TRUE(absl::StrContains(report, "bad replies: 0")) << report;
  EXPECT_FALSE(absl::StrContains(report, "Socket errors")) << report;
  EXPECT_FALSE(absl::StrContains(report, "Non-2xx")) << report;
  EXPECT_TRUE(absl::StrContains(report, "Requests/sec")) << report;
  EXPECT_LE(after - before, 4 * 1024) << "RSS KiB before " << before << ", after " << after;
  EXPECT_TRUE(AnswersStatus(absl::Seconds(2)));
  std::cout << report << "RSS KiB before " << before << ", after " << after << "\n";
}

TEST_F(LoadTest, TwoHundredIdleConnectionsDoNotDelayARealRequest) {
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 200; ++i) {
    auto c = Connection::Open(port_);
    ASSERT_TRUE(c.ok()) << c.status();
    idle.push_back(std::move(*c));
  }
  const absl::Time asked = absl::Now();
  EXPECT_TRUE(AnswersStatus(absl::Seconds(2)));
  EXPECT_LT(absl::Now() - asked, absl::Seconds(1));
  // The idle ones are still open, and each is still served.
  for (auto& c : idle) EXPECT_FALSE(c->WaitClosed(absl::ZeroDuration()));
  for (auto& c : idle) ASSERT_TRUE(c->Send(testing::Request("GET", "/status")).ok());
  for (auto& c : idle) {
    absl::StatusOr<testing::Reply> r = c->Read(absl::Seconds(5));
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(200, r->status);
  }
}

// Under a descriptor limit of 400, 600 idle connections would take every descriptor the agent
// has (its check's included) and leave none to accept the companion's request with.
TEST_F(LoadTest, SixHundredIdleConnectionsUnderALimitOf400LeaveTheAgentServingAndDescriptorsFree) {
  struct rlimit limit = {400, 400};
  ASSERT_EQ(0, prlimit(agent_.pid(), RLIMIT_NOFILE, &limit, nullptr));
  struct rlimit own;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &own));
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, 2048));
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &own));
  ASSERT_GE(own.rlim_cur, 700u);

  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 600; ++i) {
    auto c = Connection::Open(port_);
    ASSERT_TRUE(c.ok()) << c.status();
    idle.push_back(std::move(*c));
  }
  EXPECT_TRUE(AnswersStatus(absl::Seconds(5)));
  const std::string fd_dir = "/proc/" + std::to_string(agent_.pid()) + "/fd";
  const auto count = std::distance(std::filesystem::directory_iterator(fd_dir),
                                   std::filesystem::directory_iterator());
  EXPECT_LE(count, 256 + 64) << "descriptors open in the agent";
  EXPECT_TRUE(agent_.Running());
}

TEST_F(LoadTest, ClientTricklingAHeaderByteASecondIsCutByTheFifteenSecondDeadline) {
  auto c = Connection::Open(port_);
  ASSERT_TRUE(c.ok());
  const absl::Time opened = absl::Now();
  const std::string raw = testing::Request("GET", "/status", "X-Trickle: 0123456789abcdef\r\n");
  ASSERT_GT(raw.size(), 30u);  // longer than the deadline lasts at a byte a second
  bool closed = false;
  size_t sent = 0;
  while (!closed && sent < raw.size() && absl::Now() - opened < absl::Seconds(25)) {
    if (!(*c)->Send(raw.substr(sent, 1)).ok()) break;
    ++sent;
    closed = (*c)->WaitClosed(absl::Seconds(1));
  }
  closed = closed || (*c)->WaitClosed(absl::Seconds(1));
  const absl::Duration lasted = absl::Now() - opened;
  EXPECT_TRUE(closed) << "still open after " << lasted;
  EXPECT_GE(lasted, absl::Seconds(14));
  EXPECT_LE(lasted, absl::Seconds(20));
  EXPECT_LT(sent, raw.size());
  EXPECT_TRUE(AnswersStatus(absl::Seconds(2)));
}

}  // namespace
}  // namespace dulm::http
