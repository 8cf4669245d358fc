// The scheduled checks and the token file read at each check: the test agent variant that
// checks every 3 seconds by itself (dulm-testenv-checks), under bubblewrap, against
// dulm-oa-dev and a stand-in companion program.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/e2e/agent_env.h"

namespace dulm::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

const std::vector<std::string> kRun = {"-config", Fixture::kHome};
constexpr char kEmptyBlackList[] = R"({"queryDiskIllegalSoftware":{"rows":[],"results":0},"success":true})";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ScheduleTest : public ::testing::Test {
 protected:
  std::unique_ptr<Child> StartServing() {
    auto agent = f_.StartAgent(kRun);
    EXPECT_TRUE(f_.Serving(20)) << "no control server\nlog:\n" << f_.Log() << "\nstderr:\n"
                         << agent->Err();
    return agent;
  }

  Fixture f_;
};

// One line at start-up says when the first scheduled check runs; then the agent checks again
// and again by itself, each time through the same compare-and-swap as POST /start.
TEST_F(ScheduleTest, ChecksAgainByItself) {
  f_.WriteToken();
  OaServer oa(f_, kEmptyBlackList);
  ASSERT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
  Companion companion(/*hold=*/false);
  auto agent = StartServing();
  ASSERT_TRUE(WaitFor([&] { return Count(f_.Log(), "scheduled check: done next=") >= 2; },
                      absl::Seconds(30), kPoll))
      << f_.Log();
  const std::string log = f_.Log();
  EXPECT_EQ(Count(log, "scheduled check: every=3s next="), 1u) << log;
  EXPECT_THAT(log, ContainsRegex("level=info msg=\"scheduled check: every=3s "
                                 "next=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[+-][0-9]{2}:[0-9]{2}\""));
  // The start-up check and at least two scheduled ones, each to its end.
  EXPECT_GE(Count(log, "check summary: "), 3u) << log;
  EXPECT_EQ(Count(log, "scheduled check: busy"), 0u) << log;
  f_.Exit(*agent);
}

// Each check reads the token file again: an expired and a missing token each give their
// warning line and the check goes on; a replaced token is what the server sees next. (The
// stand-in server keeps to the token it started with, so it refuses the others.)
TEST_F(ScheduleTest, TokenFileIsReadAtEachCheck) {
  f_.WriteToken();
  OaServer oa(f_, kEmptyBlackList);
  ASSERT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
  Companion companion(/*hold=*/false);
  auto agent = StartServing();
  const std::string au = std::string(Fixture::kHome) + "/logs/au";
  ASSERT_TRUE(WaitFor([&] { return Contains(f_.Log(), "scheduled check: done"); },
                      absl::Seconds(30), kPoll))
      << f_.Log();
  EXPECT_FALSE(Contains(f_.Log(), "msg=\"token: ")) << "a good token gives no warning";

  WriteFile(f_.Host(au), MakeToken(UnixNow() - 100) + "\n");
  ASSERT_TRUE(
      WaitFor([&] { return Contains(f_.Log(), "state=expired"); }, absl::Seconds(30), kPoll))
      << f_.Log();
  EXPECT_THAT(f_.Log(), ContainsRegex("level=warning msg=\"token: file=" + au +
                                      " state=expired expired=[0-9T:+-]+\""));

  const std::string fresh = MakeToken(UnixNow() + 7200);
  WriteFile(f_.Host(au), fresh + "\n");
  ASSERT_TRUE(WaitFor([&] { return Contains(oa.Requests(), fresh); }, absl::Seconds(30), kPoll))
      << oa.Requests();

  std::filesystem::remove(f_.Host(au));
  ASSERT_TRUE(
      WaitFor([&] { return Contains(f_.Log(), "state=missing"); }, absl::Seconds(30), kPoll))
      << f_.Log();
  EXPECT_THAT(f_.Log(), HasSubstr("level=warning msg=\"token: file=" + au + " state=missing\""));
  const size_t summaries = Count(f_.Log(), "check summary: ");
  ASSERT_TRUE(WaitFor([&] { return Count(f_.Log(), "check summary: ") > summaries; },
                      absl::Seconds(30), kPoll))
      << "the check goes on without a token";
  f_.Exit(*agent);
}

}  // namespace
}  // namespace dulm::e2e
