// What a check does to the machine, from outside: the test agent under bubblewrap with a
// fixture root, against dulm-oa-dev. The walk passes over the sandbox's /proc and /dev, keeps
// what must never be removed, removes nothing when a check would remove too much, and logs the
// outcome of every removal and a summary of the check.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/e2e/agent_env.h"

namespace dulm::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Where the enforcement tests' sandbox binds the agent's own executable once more.
constexpr char kExeBound[] = "/opt/agent-bin/dulm-testenv";

// One row matching names that end in any of `patterns` (comma-separated).
std::string BlackList(const std::string& patterns) {
  return R"({"queryDiskIllegalSoftware":{"rows":[{"name":"Probe","illegalSoftwareName":")" +
         patterns + R"(","concurrence":"false"}],"results":1},"success":true})";
}

bool Lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class EnforceTest : public ::testing::Test {
 protected:
  // Starts the test agent under bubblewrap, after `prepare` (a shell script that gets the
  // fixture root as $1) has run as root in a private mount namespace of its own, which the
  // sandbox then inherits: a tmpfs mounted there is seen by the agent and gone with it.
  std::unique_ptr<Child> StartAgent(const std::string& prepare) {
    std::vector<std::string> argv = {
        "/usr/bin/unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
        "set -e; " + prepare + "\nshift; exec \"$@\"", "sh", f_.root(), DULM_SANDBOX,
        f_.root(), "--ro", DULM_TESTENV_DIR, DULM_TESTENV_DIR, "--ro", DULM_TESTENV_BINARY,
        kExeBound, "--", DULM_TESTENV_BINARY,
        "-config", Fixture::kHome};
    return std::make_unique<Child>(argv, f_.dir());
  }
  // Waits for the end of the first check (its summary line) and gives the log.
  std::string WaitForSummary(Child& agent) {
    bool done = WaitFor([&] { return f_.Log().find("check summary:") != std::string::npos; },
                        absl::Seconds(60), kPoll);
    EXPECT_TRUE(done) << "no check summary\nlog:\n" << f_.Log() << "\nstderr:\n" << agent.Err();
    return f_.Log();
  }

  Fixture f_;
};

TEST_F(EnforceTest, PseudoMountsArePassedOverAndProtectedPathsKept) {
  f_.WriteToken();
  // The walk meets the agent's executable where the sandbox binds it a second time: a first
  // check passes /tmp over, where a checkout's build may be.
  const std::string exe = kExeBound;
  f_.Plant("/opt/a/cpuinfo");
  f_.Plant("/opt/a/null");
  f_.Plant("/home/agent/logs/home-qq");
  f_.Plant("/opt/pkg/pkg-qq");
  std::filesystem::create_directories(f_.Host("/var/lib/dpkg/info"));
  WriteFile(f_.Host("/var/lib/dpkg/info/demo.list"), "/.\n/opt\n/opt/pkg\n/opt/pkg/pkg-qq\n");
  ASSERT_EQ(0, ::mkfifo(f_.Host("/opt/fifo-qq").c_str(), 0600));
  std::filesystem::create_directories(f_.Host("/mnt/tmpfs"));
  OaServer oa(f_, BlackList("cpuinfo,null,fifo-qq,dev-qq,home-qq,pkg-qq,tmpfs-qq," +
                            std::filesystem::path(exe).filename().string()));
  ASSERT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
  Companion companion(/*hold=*/false);
  auto agent = StartAgent(
      "mknod \"$1/opt/dev-qq\" c 1 3\n"
      "mount -t tmpfs tmpfs \"$1/mnt/tmpfs\"\n"
      "echo planted > \"$1/mnt/tmpfs/tmpfs-qq\"");
  const std::string log = WaitForSummary(*agent);

  // Nothing of the sandbox's /proc and /dev is reported; the same names elsewhere are.
  const std::string uploads = oa.Uploads();
  EXPECT_THAT(uploads, Not(HasSubstr("\"/proc/"))) << uploads;
  EXPECT_THAT(uploads, Not(HasSubstr("\"/dev/"))) << uploads;
  for (const char* p : {"/opt/a/cpuinfo", "/opt/a/null", "/opt/fifo-qq", "/opt/dev-qq",
                        "/home/agent/logs/home-qq", "/opt/pkg/pkg-qq", "/mnt/tmpfs/tmpfs-qq"}) {
    EXPECT_THAT(uploads, HasSubstr("\"" + std::string(p) + "\"")) << p;
  }
  EXPECT_THAT(uploads, HasSubstr("\"" + exe + "\""));
  EXPECT_THAT(log, ContainsRegex("level=info msg=\"mount points passed over: \\[/proc[] ].*"
                                 "/dev/null[] ]"));
  // Regular files go (into quarantine, in this build); so does the one on the tmpfs inside
  // the root, which is walked like any local file system.
  for (const char* p : {"/opt/a/cpuinfo", "/opt/a/null", "/mnt/tmpfs/tmpfs-qq"}) {
    EXPECT_THAT(log, ContainsRegex("msg=\"(removed|quarantined [^:]+): " + std::string(p) +
                                   "\"\n"));
  }
  // Kept, with one line each instead of the removal line.
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {"/opt/fifo-qq", "FIFO"},
           {"/opt/dev-qq", "device node"},
           {"/home/agent/logs/home-qq", "the agent's home"},
           {"/opt/pkg/pkg-qq", "package demo"},
           {exe, "the agent's executable"}}) {
    EXPECT_THAT(log, HasSubstr("level=info msg=\"kept, protected (" + reason + "): " + path +
                               "\"\n"));
    EXPECT_THAT(log, Not(HasSubstr("msg=\"Probe" + path + "\"")));
    EXPECT_TRUE(Lexists(path == exe ? DULM_TESTENV_BINARY : f_.Host(path))) << path;
  }
  EXPECT_FALSE(Lexists(f_.Host("/opt/a/cpuinfo")));
  EXPECT_TRUE(Exists("/proc/cpuinfo") && Exists("/dev/null"));
  f_.Exit(*agent);
}

TEST_F(EnforceTest, OneOwnerOverTheLimitHoldsBackOnlyTheirOwnPaths) {
  if (DULM_MAX_REMOVALS > 5000) GTEST_SKIP() << "DULM_MAX_REMOVALS is too large to exceed here";
  f_.WriteToken();
  // A user (uid 65534) makes one empty directory more than the limit that the blacklist
  // matches, one in each of n directories; another user's file matches as well.
  const int n = DULM_MAX_REMOVALS + 1;
  auto path = [](int i) { return "/home/nobody/many/" + std::to_string(i) + "/x-qq"; };
  for (int i = 0; i < n; ++i) {
    std::filesystem::create_directories(f_.Host(path(i)));
    ASSERT_EQ(0, ::lchown(f_.Host(path(i)).c_str(), 65534, 65534));
  }
  f_.Plant("/home/u/real-qq");
  ASSERT_EQ(0, ::lchown(f_.Host("/home/u/real-qq").c_str(), 1000, 1000));
  OaServer oa(f_, BlackList("-qq"));
  ASSERT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
  Companion companion(/*hold=*/false);
  auto agent = StartAgent("true");
  const std::string log = WaitForSummary(*agent);

  EXPECT_THAT(log, HasSubstr("level=error msg=\"removal limit: uid 65534 has " +
                             std::to_string(n) + " paths to remove, more than " +
                             std::to_string(DULM_MAX_REMOVALS) + "; none of them removed\"\n"));
  EXPECT_THAT(log, ContainsRegex("msg=\"quarantined [^:]+: /home/u/real-qq\"\n"));
  EXPECT_FALSE(Lexists(f_.Host("/home/u/real-qq")));
  EXPECT_THAT(log, HasSubstr("findings=" + std::to_string(n + 1) + " removed=0 quarantined=1 kept=" +
                             std::to_string(n) + " failed=0 "));
  EXPECT_THAT(log, Not(HasSubstr("msg=\"Probe/home/nobody/")));
  const std::string uploads = oa.Uploads();
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(Lexists(f_.Host(path(i)))) << path(i);
    ASSERT_THAT(uploads, HasSubstr("\"" + path(i) + "\"")) << path(i);
  }
  // The report was accepted as usual: "warning" holds the findings.
  EXPECT_EQ(R"({"code":200,"msg":"warning","status":0})", Http("POST", f_.Port(), "/check").body);
  f_.Exit(*agent);
}

TEST_F(EnforceTest, OutcomeLinesAndTheSummary) {
  f_.WriteToken();
  f_.Plant("/opt/out/removed-qq");
  f_.Plant("/opt/out/full-qq/inner");
  f_.Plant("/opt/out/gone-qq");
  // The server holds its answer to each request for a while after taking it, so the test can
  // take a matched file away between the upload and the removal.
  OaServer oa(f_, BlackList("removed-qq,full-qq,gone-qq"), {"--delay", "1.5"});
  ASSERT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
  Companion companion(/*hold=*/false);
  auto agent = StartAgent("true");
  ASSERT_TRUE(WaitFor([&] { return oa.Uploads().find("gone-qq") != std::string::npos; },
                      absl::Seconds(60), kPoll))
      << f_.Log() << "\nstderr:\n"
      << agent->Err();
  ASSERT_EQ(0, ::unlink(f_.Host("/opt/out/gone-qq").c_str()));
  const std::string log = WaitForSummary(*agent);

  // Each removal line is followed by the line of its outcome.
  EXPECT_THAT(log, ContainsRegex("msg=Probe/opt/out/removed-qq\n[^\n]* level=info "
                                 "msg=\"(removed|quarantined [^:]+): /opt/out/removed-qq\"\n"));
  EXPECT_THAT(log, ContainsRegex("msg=Probe/opt/out/full-qq\n[^\n]* level=info "
                                 "msg=\"kept, not empty: /opt/out/full-qq\"\n"));
  EXPECT_THAT(log, ContainsRegex("msg=Probe/opt/out/gone-qq\n[^\n]* level=info "
                                 "msg=\"kept, vanished: /opt/out/gone-qq\"\n"));
  EXPECT_THAT(log, ContainsRegex("level=info msg=\"check summary: findings=3 "
                                 "(removed=1 quarantined=0|removed=0 quarantined=1) kept=2 "
                                 "failed=0 dirs=[1-9][0-9]* entries=[1-9][0-9]* "
                                 "walk=[0-9.]+m?s check=[0-9.]+m?s\"\n"));
  EXPECT_FALSE(Lexists(f_.Host("/opt/out/removed-qq")));
  EXPECT_TRUE(Lexists(f_.Host("/opt/out/full-qq/inner")));
  f_.Exit(*agent);
}

}  // namespace
}  // namespace dulm::e2e
