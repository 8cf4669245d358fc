// The file-system watch from outside: the agent variant whose watched checks
// are paced one second apart, under bubblewrap, with its fixture root on a
// tmpfs that this test mounts in a mount namespace of its own (so the watch
// sees only the fixture's changes and the machine's mounts stay as they are),
// against dulm-oa-dev.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/e2e/agent_env.h"

namespace dulm::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kRun = {"-config", Fixture::kHome};
constexpr char kBlacklist[] =
    R"({"queryDiskIllegalSoftware":{"rows":[{"name":"Watched Tool",)"
    R"("illegalSoftwareName":"dulmwatch-tool.bin","concurrence":"false"}],)"
    R"("results":1},"success":true})";

void Touch(const std::string &path) { WriteFile(path, "x"); }

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a tmpfs and fanotify)";
    ASSERT_EQ(0, ::unshare(CLONE_NEWNS));
    ASSERT_EQ(0, ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
    ASSERT_EQ(0, ::mount("tmpfs", f_.root().c_str(), "tmpfs", 0, "size=256m"));
    std::filesystem::create_directories(f_.Host("/home/agent/logs"));
    std::filesystem::create_directories(f_.Host("/home/agent/run"));
    std::filesystem::create_directories(f_.Host("/opt/downloads"));
    f_.WriteToken();
  }

  // Starts the agent and waits until its first check has ended and its watch is
  // on.
  std::unique_ptr<Child> StartWatching(const std::vector<std::string> &sandbox = {}) {
    auto agent = f_.StartAgentWith(DULM_TESTENV_WATCH_BINARY, kRun, sandbox);
    bool ready = WaitFor(
        [&] {
          std::string log = f_.Log();
          return Count(log, "DirTime:") >= 2 &&
                 (log.find("file-system watch on") != std::string::npos ||
                  log.find("file-system watch unavailable") != std::string::npos);
        },
        absl::Seconds(30), kPoll);
    EXPECT_TRUE(ready) << f_.Log() << agent->Err();
    return agent;
  }

  Fixture f_;
};

// How long an armed check may take to remove what armed it: it walks the sandbox's system
// directories at the walk's reduced priority, which gives way to whatever else the machine
// runs (the other tests, under ctest -j).
constexpr absl::Duration kCheckDone = absl::Seconds(60);

TEST_F(WatchTest, AMatchingNameCreatedOrRenamedStartsACheckThatRemovesIt) {
  OaServer oa(f_, kBlacklist);
  ASSERT_TRUE(oa.Ready());
  Companion companion(/*hold=*/false);
  auto agent = StartWatching();
  EXPECT_THAT(f_.Log(), HasSubstr("msg=\"file-system watch on [/"));
  const size_t uploads = Count(oa.Uploads(), "\n");

  Touch(f_.Host("/opt/downloads/dulmwatch-tool.bin"));
  ASSERT_TRUE(WaitFor([&] { return !Exists(f_.Host("/opt/downloads/dulmwatch-tool.bin")); },
                      kCheckDone, kPoll))
      << f_.Log();
  EXPECT_THAT(f_.Log(), HasSubstr("msg=\"check armed by dulmwatch-tool.bin\""));
  EXPECT_THAT(oa.Uploads(), HasSubstr("/opt/downloads/dulmwatch-tool.bin"));

  // A harmless name renamed to a matching one, after the one-second pace.
  Touch(f_.Host("/opt/downloads/setup.txt"));
  ASSERT_EQ(0, ::rename(f_.Host("/opt/downloads/setup.txt").c_str(),
                        f_.Host("/opt/downloads/my-dulmwatch-tool.bin").c_str()));
  ASSERT_TRUE(WaitFor([&] { return !Exists(f_.Host("/opt/downloads/my-dulmwatch-tool.bin")); },
                      kCheckDone, kPoll))
      << f_.Log();
  EXPECT_THAT(f_.Log(), HasSubstr("msg=\"check armed by my-dulmwatch-tool.bin\""));
  EXPECT_EQ(uploads + 2, Count(oa.Uploads(), "\n"));
  f_.Exit(*agent);
}

// A name that arrives where only a full check looks (a hidden directory) starts a full check,
// which finds it.
TEST_F(WatchTest, ANameInAHiddenDirectoryStartsAFullCheck) {
  OaServer oa(f_, kBlacklist);
  ASSERT_TRUE(oa.Ready());
  Companion companion(/*hold=*/false);
  std::filesystem::create_directories(f_.Host("/home/u/.cache/pkg"));
  auto agent = StartWatching();
  Touch(f_.Host("/home/u/.cache/pkg/dulmwatch-tool.bin"));
  ASSERT_TRUE(WaitFor([&] { return !Exists(f_.Host("/home/u/.cache/pkg/dulmwatch-tool.bin")); },
                      kCheckDone, kPoll))
      << f_.Log();
  EXPECT_THAT(f_.Log(), HasSubstr("msg=\"full check armed by dulmwatch-tool.bin\""));
  EXPECT_THAT(f_.Log(), HasSubstr("msg=\"全量检测\""));
  EXPECT_THAT(oa.Uploads(), HasSubstr("/home/u/.cache/pkg/dulmwatch-tool.bin"));
  f_.Exit(*agent);
}

// Unpacked where a check that is not full does not look, then moved where every check looks:
// the directory moved in is looked into, and what it holds found at once.
TEST_F(WatchTest, ADirectoryMovedInIsLookedInto) {
  OaServer oa(f_, kBlacklist);
  ASSERT_TRUE(oa.Ready());
  Companion companion(/*hold=*/false);
  std::filesystem::create_directories(f_.Host("/home/u/.stage/unpacked/bin"));
  std::filesystem::create_directories(f_.Host("/home/u/apps"));
  Touch(f_.Host("/home/u/.stage/unpacked/README"));
  Touch(f_.Host("/home/u/.stage/unpacked/bin/dulmwatch-tool.bin"));
  auto agent = StartWatching();
  ASSERT_TRUE(Exists(f_.Host("/home/u/.stage/unpacked/bin/dulmwatch-tool.bin")))
      << "the first check walked a hidden directory";
  ASSERT_EQ(0, ::rename(f_.Host("/home/u/.stage/unpacked").c_str(),
                        f_.Host("/home/u/apps/unpacked").c_str()));
  ASSERT_TRUE(WaitFor([&] { return !Exists(f_.Host("/home/u/apps/unpacked/bin/dulmwatch-tool.bin")); },
                      kCheckDone, kPoll))
      << f_.Log();
  EXPECT_THAT(f_.Log(), HasSubstr("msg=\"check armed by unpacked/bin/dulmwatch-tool.bin\""));
  EXPECT_THAT(oa.Uploads(), HasSubstr("/home/u/apps/unpacked/bin/dulmwatch-tool.bin"));
  f_.Exit(*agent);
}

TEST_F(WatchTest, ABurstGivesOneCheckAndHarmlessChurnNone) {
  OaServer oa(f_, kBlacklist);
  ASSERT_TRUE(oa.Ready());
  Companion companion(/*hold=*/false);
  auto agent = StartWatching();
  const size_t uploads = Count(oa.Uploads(), "\n");

  // 100,000 harmless names come and go: no check.
  const std::string churn = f_.Host("/opt/downloads/churn");
  std::filesystem::create_directories(churn);
  for (int i = 0; i < 100000; ++i) {
    std::string p = churn + "/file" + std::to_string(i) + ".tmp";
    ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ::unlink(p.c_str());
  }
  EXPECT_FALSE(WaitFor([&] { return f_.Log().find("check armed") != std::string::npos; },
                       absl::Seconds(2), kPoll))
      << f_.Log();

  // Ten downloads in ten directories (a pattern matches once per directory and
  // check).
  auto download = [&](int i) {
    return f_.Host("/opt/downloads/d" + std::to_string(i) + "/dulmwatch-tool.bin");
  };
  for (int i = 0; i < 10; ++i)
    std::filesystem::create_directories(f_.Host("/opt/downloads/d" + std::to_string(i)));
  for (int i = 0; i < 10; ++i) Touch(download(i));
  ASSERT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < 10; ++i) {
          if (Exists(download(i))) return false;
        }
        return true;
      },
      kCheckDone, kPoll))
      << f_.Log();
  // Nothing else arms: still one check after the pace has passed.
  EXPECT_FALSE(
      WaitFor([&] { return Count(oa.Uploads(), "\n") > uploads + 1; }, absl::Seconds(2), kPoll));
  EXPECT_EQ(uploads + 1, Count(oa.Uploads(), "\n"));
  EXPECT_EQ(1u, Count(f_.Log(), "check armed by"));
  f_.Exit(*agent);
}

// Software that puts itself back as soon as it is removed: each check that its return arms
// doubles the pace (from the one second of this variant), and none fetches the blacklist again
// within 10 minutes of the first check's fetch: one request to the server per check, the
// upload.
TEST_F(WatchTest, ASelfReinstallingFileSlowsTheChecksDownAndFetchesNoBlacklist) {
  OaServer oa(f_, kBlacklist);
  ASSERT_TRUE(oa.Ready());
  Companion companion(/*hold=*/false);
  auto agent = StartWatching();
  auto queries = [&] { return Count(oa.Requests(), "queryDiskIllegalSoftware"); };
  auto uploads = [&] { return Count(oa.Requests(), "mutationDiskIllegalSoftwareInfo"); };
  const size_t queries_before = queries(), uploads_before = uploads();
  ASSERT_EQ(1u, queries_before) << "the first check's fetch";

  const std::string file = f_.Host("/opt/downloads/dulmwatch-tool.bin");
  std::atomic<bool> reinstalling{true};
  std::thread reinstaller([&] {
    while (reinstalling.load()) {
      if (!Exists(file)) Touch(file);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Three checks: the first armed by a new name, the next two by its return (1 s, 2 s, 4 s).
  const bool slowed = WaitFor(
      [&] { return f_.Log().find("event checks: pace 4s") != std::string::npos; },
      3 * kCheckDone, kPoll);
  reinstalling.store(false);
  reinstaller.join();
  ASSERT_TRUE(slowed) << f_.Log();
  // The check that the last return armed, if any, removes it.
  ASSERT_TRUE(WaitFor([&] { return !Exists(file); }, kCheckDone, kPoll)) << f_.Log();
  ASSERT_TRUE(WaitFor(
      [&] { return Http("GET", f_.Port(), "/status").body == R"({"code":200,"status":0})"; },
      kCheckDone, kPoll));
  const std::string log = f_.Log();
  EXPECT_THAT(log, HasSubstr("msg=\"event checks: pace 2s\""));
  const size_t checks = uploads() - uploads_before;
  EXPECT_GE(checks, 3u);
  EXPECT_LE(checks, 4u) << log;
  EXPECT_EQ(queries_before, queries()) << oa.Requests();
  EXPECT_EQ(checks, Count(log, "msg=\"blacklist: rows=1 source=recent age=")) << log;
  f_.Exit(*agent);
}

TEST_F(WatchTest, WithoutFanotifyTheAgentSaysSoAndServesAsBefore) {
  OaServer oa(f_, kBlacklist);
  ASSERT_TRUE(oa.Ready());
  Companion companion(/*hold=*/false);
  auto agent = StartWatching({"--cap-drop", "CAP_SYS_ADMIN"});
  // Without CAP_SYS_ADMIN, a kernel refuses either the group or the file-system
  // mark.
  EXPECT_THAT(f_.Log(), ContainsRegex("msg=\"file-system watch unavailable: "
                                      "fanotify_(init|mark): operation not permitted\""));
  EXPECT_THAT(f_.Log(), Not(HasSubstr("file-system watch on")));
  EXPECT_EQ(R"({"code":200,"status":0})", Http("GET", f_.Port(), "/status").body);
  f_.Exit(*agent);
}

}  // namespace
}  // namespace dulm::e2e
