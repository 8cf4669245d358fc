/*
 * Runs RunStatus in the test's own process on a temporary home, where the fixture plays the agent:
 * it holds the lock file and writes the status file through service::StatusJson, so writer and
 * reader are tested against each other. Enforcing gives facts that lead to exit status 0, and a
 * case changes only what it is about. The clock stands at kNow, which makes expiry and the printed
 * times exact. Lock and file outlast a call of Status, so a test with several cases must reset
 * both.
 */
#include "dulmctl/status_command.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_env.h"
#include "service/agent_status.h"
#include "utils/scoped_fd.h"

namespace dulm::dulmctl {
namespace {

using ::testing::StartsWith;

const absl::Time kNow =
    absl::FromCivil(absl::CivilSecond(2026, 12, 30, 9, 0, 0), absl::UTCTimeZone());

// An agent that enforces: its last check fetched the blacklist and had its report accepted,
// with a token good for an hour.
service::StatusFacts Enforcing() {
  service::StatusFacts f;
  f.pid = 4321;
  f.port = 51234;
  f.version = "1.0.3";
  f.started = kNow - absl::Hours(1);
  f.updated = kNow - absl::Minutes(1);
  app::CheckReport check;
  check.started = kNow - absl::Minutes(2);
  check.ended = kNow - absl::Minutes(1);
  check.uploaded = true;
  check.findings = 2;
  check.quarantined = 2;
  check.black = app::BlackSource::kServer;
  check.black_rows = 12;
  check.token = oa::TokenState::kValid;
  check.token_valid_until = kNow + absl::Hours(1);
  f.last_check = check;
  f.blacklist_fetched = check.ended;
  // The token is held twice, for the last check and for now. Changing `f.token` alone is enough
  // for a degraded status, as the missing and malformed cases show.
  f.token = check.token;
  f.token_valid_until = check.token_valid_until;
  f.watch_active = true;
  f.watched = {"/", "/home"};
  f.next_check = kNow + absl::Hours(4);
  f.config_file = "/etc/dulm/dulm.conf";
  return f;
}

struct Result {
  int status;
  std::string out, err;
};

class StatusCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_ / "run");
    env_.SetClock([] { return kNow; });
  }
  Result Status(std::vector<std::string> args = {}, bool root = true) {
    std::ostringstream out, err;
    // Paths that do not exist keep the machine's own files out of the test, and `root` comes from
    // the caller, so the refusal can be tested under any user.
    const Context ctx{.out = out,
                      .err = err,
                      .home = home_.path(),
                      .config_file = "/nonexistent/dulm.conf",
                      .allow_file = "/nonexistent/allow.list",
                      .root = root,
                      .env = &env_};
    const int status = RunStatus(args, ctx);
    return {status, out.str(), err.str()};
  }
  // Holds the instance lock as a running agent does, until the test ends.
  void Run() {
    // A flock belongs to the open file description, not to the process, so a second open of the
    // file meets the lock even in this process. O_CREAT makes the file but not run/, which SetUp
    // has to create.
    lock_.reset(::open((home_ / "run/dulm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(0, ::flock(lock_.get(), LOCK_EX | LOCK_NB));
  }
  void Write(const service::StatusFacts& f) {
    dulm::testing::WriteFile(home_ / "run/status.json", service::StatusJson(f));
  }

  dulm::testing::TempDir home_;
  dulm::testing::TestEnv env_;
  // Declared last and so destroyed first: the lock file is closed before the directory goes.
  utils::ScopedFd lock_;
};

// The exit status a monitoring check acts on: enforcing, each reason for not enforcing, not
// running; and the first line of the summary, which says why.
TEST_F(StatusCommandTest, ExitStatusByStateOfTheAgent) {
  using Facts = service::StatusFacts;
  // `first_lines` is only a prefix of the output, so a row can stop where its point is made.
  const struct {
    const char* what;
    bool running;
    std::function<void(Facts&)> change;  // null: no status file
    int status;
    const char* first_lines;
  } kCases[] = {
      {"enforcing", true, [](Facts&) {}, 0,
       "dulm: running, enforcing (pid 4321, port 51234, version 1.0.3)\nlast check: "},
      {"token expired at the check", true,
       [](Facts& f) { f.token = f.last_check->token = oa::TokenState::kExpired; }, 1,
       "dulm: running, degraded (pid 4321, port 51234, version 1.0.3)\n"
       "  not enforcing: token expired\nlast check: "},
      {"token expired since", true,
       [](Facts& f) { f.token_valid_until = kNow - absl::Seconds(1); }, 1,
       "dulm: running, degraded (pid 4321, port 51234, version 1.0.3)\n"
       "  not enforcing: token expired\nlast check: "},
      {"token missing", true, [](Facts& f) { f.token = oa::TokenState::kMissing; }, 1,
       "dulm: running, degraded (pid 4321, port 51234, version 1.0.3)\n"
       "  not enforcing: token missing\n"},
      {"token malformed", true, [](Facts& f) { f.token = oa::TokenState::kMalformed; }, 1,
       "dulm: running, degraded (pid 4321, port 51234, version 1.0.3)\n"
       "  not enforcing: token malformed\n"},
      {"no blacklist", true,
       [](Facts& f) {
         f.last_check->black = app::BlackSource::kNone;
         f.last_check->black_rows = 0;
       },
       1,
       "dulm: running, degraded (pid 4321, port 51234, version 1.0.3)\n"
       "  not enforcing: no blacklist\n"},
      {"no check yet", true, [](Facts& f) { f.last_check.reset(); }, 1,
       "dulm: running, degraded (pid 4321, port 51234, version 1.0.3)\n"
       "  not enforcing: no blacklist\nlast check: none yet\n"},
      {"the stored blacklist enforces", true,
       [](Facts& f) { f.last_check->black = app::BlackSource::kStored; }, 0,
       "dulm: running, enforcing"},
      {"upload failed", true,
       [](Facts& f) {
         f.last_check->uploaded = false;
         // The reason shows the message of this error without its code.
         f.last_check->outcome = absl::UnavailableError("Post oa: connection refused");
       },
       1,
       "dulm: running, degraded (pid 4321, port 51234, version 1.0.3)\n"
       "  not enforcing: last check failed: Post oa: connection refused\n"},
      {"config error", true,
       [](Facts& f) { f.config_error = "/etc/dulm/dulm.conf:7: unknown setting \"chek_hours\""; },
       1,
       "dulm: running, degraded (pid 4321, port 51234, version 1.0.3)\n"
       "  not enforcing: config error: /etc/dulm/dulm.conf:7: unknown setting \"chek_hours\"\n"},
      {"two at once", true,
       [](Facts& f) {
         f.token = oa::TokenState::kMissing;
         // The row count stays 12 here, so it is the source that decides "no blacklist". The
         // token's reason is expected first.
         f.last_check->black = app::BlackSource::kNone;
       },
       1,
       "dulm: running, degraded (pid 4321, port 51234, version 1.0.3)\n"
       "  not enforcing: token missing\n  not enforcing: no blacklist\n"},
      {"running, no status file yet", true, nullptr, 1,
       "dulm: running, degraded\n  not enforcing: no status: "},
      {"not running, status file left", false, [](Facts&) {}, 3, "dulm: not running\n"},
      {"not running", false, nullptr, 3, "dulm: not running\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The cases share one home. Without these two steps the row with no status file would read the
    // one before it, and the "not running" rows at the end would still find the lock held.
    std::filesystem::remove(home_ / "run/status.json");
    lock_.reset(-1);
    if (c.change) {
      service::StatusFacts f = Enforcing();
      c.change(f);
      Write(f);
    }
    if (c.running) Run();
    const Result r = Status();
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    EXPECT_THAT(r.out, StartsWith(c.first_lines));
  }
}

// The whole summary of an agent that enforces, and the same facts as JSON with "running" first
// and "enforcing" as of now.
TEST_F(StatusCommandTest, SummaryAndJson) {
  Write(Enforcing());
  Run();
  const Result r = Status();
  EXPECT_EQ(0, r.status);
  // Counted from 09:00:00: the check ended a minute before, the token holds for one more hour and
  // the next check is four hours on. The quarantine line has facts of its own, which Enforcing
  // leaves unset, so it shows 0 items beside quarantined=2.
  EXPECT_EQ(
      "dulm: running, enforcing (pid 4321, port 51234, version 1.0.3)\n"
      "last check: 2026-12-30T08:59:00+00:00 light, findings=2 removed=0 quarantined=2 kept=0 "
      "failed=0, report accepted\n"
      "blacklist:  12 rows, from the server, fetched 2026-12-30T08:59:00+00:00\n"
      "token:      valid until 2026-12-30T10:00:00+00:00\n"
      "watch:      / /home\n"
      "next check: 2026-12-30T13:00:00+00:00\n"
      "config:     /etc/dulm/dulm.conf, mode enforce\n"
      "quarantine: 0 items, 0 bytes\n",
      r.out);
  EXPECT_EQ("", r.err);

  service::StatusFacts expired = Enforcing();
  // The token state stays kValid and only its time has passed, so the clock alone decides the
  // expiry. The lock taken above is still held for this second call.
  expired.token_valid_until = kNow - absl::Minutes(1);
  Write(expired);
  const Result j = Status({"--json"});
  EXPECT_EQ(1, j.status);
  // A plain nlohmann::json sorts its keys and would lose the order checked next.
  const nlohmann::ordered_json got = nlohmann::ordered_json::parse(j.out);
  EXPECT_EQ("running", got.begin().key());
  EXPECT_EQ(true, got["running"]);
  EXPECT_EQ(false, got["enforcing"]);
  EXPECT_EQ(nlohmann::ordered_json::array({"token expired"}), got["degraded"]);
  EXPECT_EQ("expired", got["token"]["state"]);
  EXPECT_EQ(12, got["blacklist"]["rows"]);
}

TEST_F(StatusCommandTest, CommandLineAndRoot) {
  EXPECT_EQ(2, Status({"extra"}).status);
  EXPECT_EQ(2, Status({"--json=maybe"}).status);
  // Works without root, since the flags are handled first.
  EXPECT_EQ(0, Status({"-h"}, false).status);
  const Result r = Status({}, false);
  // No agent holds the lock here, yet the answer is 4 and not 3: the root check comes before the
  // lock is looked at.
  EXPECT_EQ(4, r.status) << "cannot tell";
  EXPECT_EQ("dulmctl: must be run as root\n", r.err);
}

}  // namespace
}  // namespace dulm::dulmctl
