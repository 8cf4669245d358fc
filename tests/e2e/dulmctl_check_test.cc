// dulmctl check against the test agent under bubblewrap: it asks the agent for a check over
// its control API and waits for the check's summary, and its exit status says what came of it.

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/e2e/agent_env.h"

namespace dulm::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kBlacklist[] =
    R"({"queryDiskIllegalSoftware":{"rows":[{"name":"Forbidden Tool",)"
    R"("illegalSoftwareName":"dulmforbidden-tool.exe","concurrence":"false"}],)"
    R"("results":1},"success":true})";

struct ToolRun {
  int status = -1;
  std::string out, err;
};

ToolRun Dulmctl(const Fixture& f, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-home", Fixture::kHome};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = f.Start(DULMCTL_BINARY, argv);
  ToolRun r;
  r.status = child->Wait(90).value_or(-1);
  r.out = child->Out();
  r.err = child->Err();
  return r;
}

// The agent of `f` started, serving, its first check ended.
std::unique_ptr<Child> StartChecked(const Fixture& f) {
  auto agent = f.StartAgent({"-config", Fixture::kHome});
  EXPECT_TRUE(f.Serving(20)) << f.Log() << agent->Err();
  EXPECT_TRUE(WaitFor([&] { return f.Log().find("check summary:") != std::string::npos; },
                      absl::Seconds(60), kPoll))
      << f.Log();
  return agent;
}

TEST(DulmctlCheckTest, NothingFoundSomethingFoundOrNoResult) {
  Fixture f;
  f.WriteToken();
  Companion companion(/*hold=*/false);
  ToolRun r = Dulmctl(f, {"check"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "dulmctl: check: the agent does not run (no port in "
                   "/home/agent/run/dulm.sock)\n");
  {
    OaServer oa(f, kBlacklist);
    ASSERT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
    auto agent = StartChecked(f);
    r = Dulmctl(f, {"check", "--wait", "60"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "check: findings=0 removed=0 quarantined=0 kept=0 failed=0 "
                     "blacklist=1 (server)\n");
    f.Plant("/srv/DulmForbidden-Tool.EXE");
    const size_t before = f.Log().size();
    r = Dulmctl(f, {"check"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "check: findings=1 removed=0 quarantined=1 kept=0 failed=0 "
                     "blacklist=1 (server)\n");
    EXPECT_FALSE(Exists(f.Host("/srv/DulmForbidden-Tool.EXE")));
    // One check asked for, over the control API as root.
    EXPECT_EQ(Count(f.Log().substr(before), "path=/start caller=127.0.0.1:"), 1u) << f.Log();
    f.Exit(*agent);
  }
  // No OA server, and nothing stored in a fresh home: the check has no blacklist.
  Fixture g;
  g.WriteToken();
  auto agent = StartChecked(g);
  r = Dulmctl(g, {"check"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_THAT(r.out, HasSubstr(" blacklist=0 (none)\n"));
  EXPECT_THAT(r.err, StartsWith("dulmctl: check: failed: "));
  g.Exit(*agent);
}

}  // namespace
}  // namespace dulm::e2e
