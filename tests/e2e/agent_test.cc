// The agent's life from outside: the built test agent (OA server https://127.0.0.1:18443) run
// under bubblewrap with a fixture tree as its root, against a stand-in companion program on
// 127.0.0.1:18099 and, where a check must report, dulm-oa-dev.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "leveldb/db.h"
#include "nlohmann/json.hpp"
#include "tests/e2e/agent_env.h"

namespace dulm::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::vector<std::string> kRun = {"-config", Fixture::kHome};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The lines of `text` that contain `part`.
std::vector<std::string> Lines(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (Contains(line, part)) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Listens on 127.0.0.1:port, so that a server drawing it cannot.
class PortTaker {
 public:
  explicit PortTaker(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 1) == 0;
  }
  ~PortTaker() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class AgentTest : public ::testing::Test {
 protected:
  // Starts an agent and waits until its control port accepts connections.
  std::unique_ptr<Child> StartServing(const std::vector<std::string>& args = kRun) {
    auto agent = f_.StartAgent(args);
    bool serving =
        WaitFor([&] { return f_.Port() != 0 && Accepting(f_.Port()); }, absl::Seconds(20), kPoll);
    EXPECT_TRUE(serving) << "no control server\nlog:\n" << f_.Log() << "\nstderr:\n"
                         << agent->Err();
    return agent;
  }
  // Sends `sig` to the agent itself (not to bubblewrap), whose id is in the pid file, once
  // the agent catches it (the service integration waits for a stop request).
  void SignalAgent(int sig) {
    int pid = std::atoi(ReadFile(f_.PidFile()).c_str());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return Catches(pid, sig); }, absl::Seconds(10), kPoll))
        << "signal " << sig << " not caught";
    ::kill(pid, sig);
  }
  // Whether process `pid` has a handler for `sig` (SigCgt of /proc/<pid>/status).
  static bool Catches(int pid, int sig) {
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigCgt:\t");
    if (at == std::string::npos) return false;
    uint64_t mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }
  // Stops a serving agent through /exit.
  void Exit(Child& agent) {
    EXPECT_EQ(200, Http("GET", f_.Port(), "/exit").status);
    EXPECT_EQ(0, agent.Wait(10));
  }

  Fixture f_;
};

TEST_F(AgentTest, StartUpOrderOfVisibleEffects) {
  Companion companion(/*hold=*/true);
  ASSERT_TRUE(companion.Listening()) << "127.0.0.1:18099 is taken";
  auto agent = f_.StartAgent(kRun);

  // The status report arrives after the announcement and the port file, before the first
  // check and before the control port listens.
  std::string report = companion.WaitForRequest(20);
  ASSERT_THAT(report, StartsWith("PUT /dulmstatus HTTP/1.1\r\n")) << f_.Log();
  EXPECT_THAT(report, ContainsRegex("[Cc]ontent-[Tt]ype: application/x-www-form-urlencoded\r\n"));
  EXPECT_THAT(report, EndsWith("\r\n\r\nstatus=0"));
  int port = f_.Port();
  EXPECT_GE(port, 50000);
  EXPECT_LE(port, 59999);
  EXPECT_EQ(5u, ReadFile(f_.PortFile()).size());
  std::string log = f_.Log();
  EXPECT_THAT(log, HasSubstr("level=info msg=\"/home/agent/run/dulm.sock: 127.0.0.1:" +
                             std::to_string(port) + "\"\n"));
  EXPECT_THAT(log, Not(HasSubstr("roots:")));
  EXPECT_FALSE(Accepting(port));
  companion.Release();

  ASSERT_TRUE(
      WaitFor([&] { return Contains(f_.Log(), "msg=\"roots: [/]\""); }, absl::Seconds(20), kPoll))
      << f_.Log();
  ASSERT_TRUE(WaitFor([&] { return Accepting(port); }, absl::Seconds(20), kPoll));
  EXPECT_EQ(R"({"code":200,"status":0})", Http("GET", port, "/status").body);
  // The pid file holds the agent's id (the sandbox shares the machine's process ids).
  std::string pid = ReadFile(f_.PidFile());
  EXPECT_TRUE(Exists("/proc/" + pid)) << pid;
  Exit(*agent);
}

// A FIFO in the token's place, which nobody writes to, is refused unread: the agent starts,
// serves, and its check says why it has no token.
TEST_F(AgentTest, FifoAtTheTokenPathIsRefusedAndTheAgentServes) {
  ASSERT_EQ(0, ::mkfifo(f_.Host("/home/agent/logs/au").c_str(), 0600));
  Companion companion(/*hold=*/false);
  auto agent = StartServing();
  ASSERT_TRUE(WaitFor([&] { return Contains(f_.Log(), "DirTime:52}"); }, absl::Seconds(60), kPoll))
      << f_.Log();
  EXPECT_THAT(f_.Log(), HasSubstr("level=warning msg=\"token: file=/home/agent/logs/au "
                                  "state=unreadable error=not a regular file\"\n"));
  EXPECT_EQ(R"({"code":200,"status":0})", Http("GET", f_.Port(), "/status").body);
  Exit(*agent);
}

TEST_F(AgentTest, FullCheckRemovesThePlantedMatchAfterTheUpload) {
  f_.WriteToken();
  std::filesystem::create_directories(f_.Host("/opt/demo/bin"));
  WriteFile(f_.Host("/opt/demo/bin/DulmForbidden-Tool.EXE"), "planted");
  WriteFile(f_.Host("/opt/demo/bin/keep.txt"), "harmless");
  OaServer oa(f_, R"({"queryDiskIllegalSoftware":{"rows":[{"name":"Forbidden Tool",)"
                  R"("illegalSoftwareName":"dulmforbidden-tool.exe","concurrence":"false"}],)"
                  R"("results":1},"success":true})");
  ASSERT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
  Companion companion(/*hold=*/false);
  auto agent = StartServing();

  const std::string planted = "/opt/demo/bin/DulmForbidden-Tool.EXE";
  // runCheck logs the status, then the "warning" record, then the "error" record.
  ASSERT_TRUE(WaitFor([&] { return Contains(f_.Log(), "DirTime:52}"); }, absl::Seconds(60), kPoll))
      << f_.Log();
  std::string log = f_.Log();
  EXPECT_THAT(log, HasSubstr("level=info msg=\"Forbidden Tool" + planted + "\"\n"));
  EXPECT_FALSE(Exists(f_.Host(planted)));
  EXPECT_TRUE(Exists(f_.Host("/opt/demo/bin/keep.txt")));
  const std::string finding = R"({\"Name\":\"Forbidden Tool\",\"Path\":[\")" + planted + R"(\"]})";
  EXPECT_THAT(log, HasSubstr("msg=\"{Son:[" + finding + "] DirTime:")) << log;
  EXPECT_THAT(log, HasSubstr("msg=\"{Son:[] DirTime:52}\""));  // "error": one empty text
  EXPECT_THAT(oa.Uploads(), HasSubstr(R"({"Name":"Forbidden Tool","Path":[")" + planted + R"("]})"));
  EXPECT_EQ(R"({"code":200,"msg":"warning","status":0})", Http("POST", f_.Port(), "/check").body);
  Exit(*agent);
}

// The server answers the first request 503 with Retry-After 3: until that time no request of
// any check reaches it (a /start meanwhile sends nothing), and the first request after it
// does.
TEST_F(AgentTest, RetryAfterKeepsEveryRequestBackUntilItsTime) {
  f_.WriteToken();
  OaServer oa(f_, R"({"queryDiskIllegalSoftware":{"rows":[],"results":0},"success":true})",
              {"--busy", "1:3"});
  ASSERT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
  Companion companion(/*hold=*/false);
  auto agent = StartServing();
  // The first check: its fetch gets the 503, and its upload is not sent.
  ASSERT_TRUE(WaitFor([&] { return Contains(f_.Log(), "(Retry-After); not sent"); },
                      absl::Seconds(60), kPoll))
      << f_.Log();
  auto requests = [&] {
    std::vector<double> at;
    std::istringstream in(oa.Requests());
    for (std::string line; std::getline(in, line);) {
      at.push_back(nlohmann::json::parse(line)["at"].get<double>());
    }
    return at;
  };
  ASSERT_EQ(requests().size(), 1u);
  const double busy_at = requests()[0];
  // runCheck logs "status: N" at the end of each check.
  ASSERT_TRUE(WaitFor([&] { return Count(f_.Log(), "msg=\"status: ") >= 1; }, absl::Seconds(60),
                      kPoll));
  const size_t checks = Count(f_.Log(), "msg=\"status: ");
  (void)Http("POST", f_.Port(), "/start");
  ASSERT_TRUE(WaitFor([&] { return Count(f_.Log(), "msg=\"status: ") > checks; },
                      absl::Seconds(60), kPoll))
      << f_.Log();
  // Unless that check came after the 3 s (a slow machine), it sent nothing.
  const std::vector<double> after_start = requests();
  for (size_t i = 1; i < after_start.size(); ++i) EXPECT_GE(after_start[i], busy_at + 3);
  // Once the time has passed, a check's requests go.
  absl::SleepFor(absl::FromUnixMicros(static_cast<int64_t>(busy_at * 1e6)) + absl::Seconds(3) -
                 absl::Now());
  (void)Http("POST", f_.Port(), "/start");
  ASSERT_TRUE(WaitFor([&] { return requests().size() >= after_start.size() + 2; },
                      absl::Seconds(60), kPoll))
      << f_.Log();
  for (double at : requests()) {
    if (at != busy_at) {
      EXPECT_GE(at, busy_at + 3);
    }
  }
  Exit(*agent);
}

// Rows without patterns ({}, no illegalSoftwareName, only commas) and a trailing comma would
// each give an empty pattern, which matches every directory with an entry.
TEST_F(AgentTest, EmptyPatternsMatchNothingAndTheirRowsAreNamedOnce) {
  f_.WriteToken();
  std::filesystem::create_directories(f_.Host("/opt/demo/bin"));
  std::filesystem::create_directories(f_.Host("/opt/emptied/inner"));
  WriteFile(f_.Host("/opt/demo/bin/DulmForbidden-Tool.EXE"), "planted");
  WriteFile(f_.Host("/opt/demo/bin/keep.txt"), "harmless");
  OaServer oa(f_, R"({"queryDiskIllegalSoftware":{"rows":[{},{"name":"Blank"},)"
                  R"({"name":"Commas","illegalSoftwareName":",,"},)"
                  R"({"name":"Tool","illegalSoftwareName":"dulmforbidden-tool.exe,"}],)"
                  R"("results":4},"success":true})");
  ASSERT_TRUE(oa.Ready()) << "dulm-oa-dev did not start (127.0.0.1:18443 taken?)";
  Companion companion(/*hold=*/false);
  auto agent = StartServing();

  ASSERT_TRUE(WaitFor([&] { return Contains(f_.Log(), "DirTime:52}"); }, absl::Seconds(60), kPoll))
      << f_.Log();
  const std::string log = f_.Log();
  EXPECT_EQ((std::vector<std::string>{
                R"(level=warning msg="GetBlackList: empty patterns dropped in 4 rows: #1 \"\", )"
                R"(#2 \"Blank\", #3 \"Commas\", #4 \"Tool\"")"}),
            [&] {
              std::vector<std::string> got;
              for (const std::string& l : Lines(log, "empty patterns")) got.push_back(l.substr(l.find("level=")));
              return got;
            }())
      << log;
  EXPECT_FALSE(Exists(f_.Host("/opt/demo/bin/DulmForbidden-Tool.EXE")));
  for (const char* kept : {"/opt/demo/bin/keep.txt", "/opt/demo/bin", "/opt/emptied/inner", "/opt"}) {
    EXPECT_TRUE(Exists(f_.Host(kept))) << kept;
  }
  EXPECT_EQ(R"({"warnLists":[{"Name":"Tool","Path":["/opt/demo/bin/DulmForbidden-Tool.EXE"]}])",
            oa.Uploads().substr(0, oa.Uploads().find(", \"warnTime\"")))
      << oa.Uploads();
  Exit(*agent);
}

// Sends `count` POST /check requests on one connection, pipelined in batches, and reads the
// replies; the number of replies read.
int PostChecks(int port, int count) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string one = "POST /check HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  int replies = 0;
  std::string pending;
  char buf[65536];
  for (int sent = 0; sent < count;) {
    const int batch = std::min(200, count - sent);
    std::string out;
    for (int i = 0; i < batch; ++i) out += one;
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    sent += batch;
    // Each reply's body ends in "}" after "status":N.
    while (replies < sent) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return replies;
      }
      pending.append(buf, static_cast<size_t>(n));
      for (size_t at; (at = pending.find("\"status\":")) != std::string::npos;) {
        ++replies;
        pending.erase(0, at + 9);
      }
    }
  }
  ::close(fd);
  return replies;
}

// Every /check logs its lines; from outside, the log is the agent's to keep in bounds.
TEST_F(AgentTest, HundredThousandChecksLeaveALogUnderOneMiBEndingInTheNewestRecords) {
  Companion companion(/*hold=*/false);
  auto agent = StartServing();
  ASSERT_TRUE(WaitFor([&] { return Contains(f_.Log(), "DirTime:52}"); }, absl::Seconds(60), kPoll))
      << f_.Log();
  constexpr int kConnections = 4;
  constexpr int kEach = 25000;
  std::vector<std::thread> clients;
  std::atomic<int> replies{0};
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&] { replies += PostChecks(f_.Port(), kEach); });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(kConnections * kEach, replies.load());
  // A last, recognisable record.
  EXPECT_EQ(200, Http("GET", f_.Port(), "/exit").status);
  EXPECT_EQ(0, agent->Wait(10));

  const std::string log = f_.Log();
  EXPECT_LT(log.size(), 1u << 20);
  EXPECT_GT(log.size(), 256u << 10);
  EXPECT_EQ(0u, log.find("time=\"")) << "the kept text starts at a line start";
  ASSERT_FALSE(log.empty());
  EXPECT_EQ('\n', log.back());
  // The newest records are the last /checks' lines (the four connections' lines interleave),
  // then /exit's.
  const std::vector<std::string> last = Lines(log.substr(log.size() - 1024), "level=");
  ASSERT_GE(last.size(), 3u);
  const std::vector<std::string> checks(last.end() - 3, last.end() - 1);
  EXPECT_THAT(checks, ::testing::Each(::testing::AnyOf(
                          HasSubstr("msg=\"{Son:[] DirTime:0}\""),
                          HasSubstr("msg=\"path=/check caller=127.0.0.1:"))))
      << log.substr(log.size() - 1024);
  EXPECT_THAT(last[last.size() - 1], HasSubstr("msg=\"path=/exit caller=127.0.0.1:"));
  EXPECT_GT(Lines(log, "msg=\"status: 0\"").size(), 2000u);
}

TEST_F(AgentTest, SecondAgentIsRefusedAtStart) {
  Companion companion(/*hold=*/false);
  auto first = StartServing();
  std::string first_pid = ReadFile(f_.PidFile());

  auto second = f_.StartAgent(kRun);
  EXPECT_EQ(1, second->Wait(20));
  std::vector<std::string> exits = Lines(second->Out(), "msg=\"Exit:");
  ASSERT_EQ(1u, exits.size()) << second->Out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(exits[0], m, std::regex("level=info msg=\"Exit:([0-9]+)\"$")));
  EXPECT_NE(first_pid, m[1].str());  // its own id
  EXPECT_EQ(first_pid, ReadFile(f_.PidFile()));
  EXPECT_TRUE(first->Running());
  Exit(*first);
}

TEST_F(AgentTest, PortFileRewrittenEndsTheAgentAtItsNextCheck) {
  Companion companion(/*hold=*/false);
  auto agent = StartServing();
  int port = f_.Port();
  WriteFile(f_.PortFile(), "12345");
  EXPECT_EQ(1, agent->Wait(8));  // the check runs every 5 s
  EXPECT_THAT(f_.Log(), HasSubstr("level=info msg=\"Exit: file: 12345, port: " +
                                  std::to_string(port) + "\"\n"));
}

// The start that takes the instance lock is the only agent, whatever the pid file holds (an id
// reused after a reboot, pid 1 among them, or no number), and overwrites it.
TEST_F(AgentTest, PidFileDoesNotRefuseTheStartThatTakesTheLock) {
  Companion companion(/*hold=*/false);
  for (const char* pid_file : {"1", "abc"}) {
    SCOPED_TRACE(pid_file);
    WriteFile(f_.PidFile(), pid_file);
    std::filesystem::remove(f_.PortFile());
    auto agent = StartServing();
    EXPECT_NE(pid_file, ReadFile(f_.PidFile()));
    EXPECT_THAT(f_.Log(), Not(HasSubstr("msg=\"Exit")));
    Exit(*agent);
  }
}

// Whether some process holds the flock on `path`.
bool LockHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Two agents started at the same moment on one home: the one that takes the lock serves and
// holds the store; the other ends at once, before touching the pid file or the store.
TEST_F(AgentTest, TwoSimultaneousStartsLeaveExactlyOneServingAgent) {
  Companion companion(/*hold=*/false);
  for (int trial = 0; trial < 20; trial++) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Fixture f;
    std::unique_ptr<Child> agents[2] = {f.StartAgent(kRun), f.StartAgent(kRun)};
    ASSERT_TRUE(WaitFor([&] { return !agents[0]->Running() || !agents[1]->Running(); },
                        absl::Seconds(20), kPoll))
        << f.Log();
    const int loser = agents[0]->Running() ? 1 : 0;
    Child& survivor = *agents[1 - loser];
    EXPECT_EQ(1, agents[loser]->Wait(1));
    ASSERT_TRUE(
        WaitFor([&] { return f.Port() != 0 && Accepting(f.Port()); }, absl::Seconds(20), kPoll))
        << f.Log();
    EXPECT_EQ(200, Http("POST", f.Port(), "/check").status);
    EXPECT_TRUE(survivor.Running());
    EXPECT_TRUE(LockHeld(f.Host("/home/agent/run/dulm.lock")));
    // The survivor holds the store, and its id is in the pid file.
    leveldb::DB* db = nullptr;
    leveldb::Status st = leveldb::DB::Open(leveldb::Options(), f.Host("/home/agent/db/info.db"), &db);
    delete db;
    EXPECT_TRUE(st.IsIOError()) << st.ToString();
    const std::string pid = ReadFile(f.PidFile());
    EXPECT_THAT(ReadFile("/proc/" + pid + "/cmdline"), StartsWith(DULM_TESTENV_BINARY)) << pid;
    EXPECT_EQ(1u, Lines(f.Log(), "msg=\"Exit:").size()) << f.Log();
    EXPECT_EQ(1u, Lines(f.Log(), "127.0.0.1:" + std::to_string(f.Port())).size()) << f.Log();
    EXPECT_FALSE(WaitFor([&] { return !survivor.Running(); }, absl::Seconds(0.2), kPoll));
  }
}

// A store that another process holds ends the agent with status 1, so that the service
// manager starts it again later; it is not touched.
TEST_F(AgentTest, StoreHeldByAnotherProcessEndsTheAgent) {
  std::filesystem::create_directories(f_.Host("/home/agent/db"));
  leveldb::DB* db = nullptr;
  leveldb::Options options;
  options.create_if_missing = true;
  ASSERT_TRUE(leveldb::DB::Open(options, f_.Host("/home/agent/db/info.db"), &db).ok());
  std::unique_ptr<leveldb::DB> held(db);

  auto agent = f_.StartAgent({"-service", "run", "-config", Fixture::kHome});
  EXPECT_EQ(1, agent->Wait(20)) << f_.Log() << agent->Err();
  EXPECT_THAT(f_.Log(), ContainsRegex("level=error msg=\"dulm leveldb connect: [^\n]*lock"));
  EXPECT_FALSE(Exists(f_.PortFile()));
  EXPECT_THAT(agent->Err(), Not(HasSubstr("dulm service starting.")));
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(f_.Host("/home/agent/db"))) {
    beside.push_back(e.path().filename());
  }
  EXPECT_EQ(std::vector<std::string>{"info.db"}, beside);
}

// A store with a garbled CURRENT file is repaired, and the agent serves.
TEST_F(AgentTest, DamagedStoreIsRepairedAndTheAgentServes) {
  Companion companion(/*hold=*/false);
  {
    auto first = StartServing();
    Exit(*first);
  }
  WriteFile(f_.Host("/home/agent/db/info.db/CURRENT"), "garbage");
  std::filesystem::remove(f_.PortFile());
  auto agent = StartServing();
  EXPECT_THAT(f_.Log(), HasSubstr("level=error msg=\"dulm leveldb connect: Corruption: CURRENT "
                                  "file does not end with newline\"\n"));
  EXPECT_THAT(f_.Log(), HasSubstr("level=error msg=\"dulm leveldb repaired: /home/agent/db/info.db\"\n"));
  Exit(*agent);
}

TEST_F(AgentTest, UnknownServiceActionListsTheValidOnes) {
  auto agent = f_.StartAgent({"-config", Fixture::kHome, "-service", "Run"});
  EXPECT_EQ(1, agent->Wait(20));
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_TRUE(std::regex_match(
      agent->Err(),
      std::regex(stamp + R"(Valid actions: \["start" "stop" "restart" "install" "uninstall"\]\n)" +
                 stamp + "Unknown action Run\n")))
      << agent->Err();
  EXPECT_FALSE(Exists(f_.PidFile()));
}

// The sandbox has no /run/systemd/system, as on a host that systemd does not run.
TEST_F(AgentTest, ServiceActionsWithoutSystemdFailWithTheirCause) {
  const std::string failed = R"( dulm Program Service: systemd is not running on this host )"
                             R"(\(no /run/systemd/system\)\n)";
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  for (const std::string action : {"install", "uninstall", "start", "stop"}) {
    auto agent = f_.StartAgent({"-config", Fixture::kHome, "-service", action});
    EXPECT_EQ(1, agent->Wait(20)) << action;
    EXPECT_TRUE(std::regex_match(
        agent->Err(), std::regex("E: [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to " + action + failed)))
        << action << ": " << agent->Err();
  }
  // restart goes through control by name: a failure there is fatal after the valid actions.
  auto agent = f_.StartAgent({"-config", Fixture::kHome, "-service", "restart"});
  EXPECT_EQ(1, agent->Wait(20));
  EXPECT_TRUE(std::regex_match(
      agent->Err(),
      std::regex(stamp + R"(Valid actions: \["start" "stop" "restart" "install" "uninstall"\]\n)" +
                 stamp + "Failed to restart" + failed)))
      << agent->Err();
  EXPECT_FALSE(Exists(f_.Host("/etc/systemd/system/dulm.service")));
}

TEST_F(AgentTest, DaemonRelaunchesADetachedServiceRun) {
  Companion companion(/*hold=*/false);
  auto parent = f_.StartAgent({"-config", Fixture::kHome, "-service", "daemon"});
  EXPECT_EQ(0, parent->Wait(20));
  std::smatch m;
  std::string err = parent->Err();
  ASSERT_TRUE(std::regex_search(
      err, m, std::regex("^[0-9/]+ [0-9:]+ ([0-9]+) : 启动子进程成功: -> ([0-9]+) \n \n$")))
      << err;
  const std::string child = m[2].str();
  struct Reaper {  // the child is not ours to wait for: end it and wait until it is gone
    std::string pid;
    ~Reaper() {
      ::kill(std::stoi(pid), SIGKILL);
      WaitFor(
          [&] {
            return !Exists("/proc/" + pid + "/cmdline") ||
                   ReadFile("/proc/" + pid + "/cmdline").empty();
          },
          absl::Seconds(10), kPoll);
    }
  } reaper{child};

  std::string proc = "/proc/" + child;
  std::string environ = ReadFile(proc + "/environ");
  EXPECT_THAT(environ, EndsWith(std::string("\0XW_DAEMON_IDX=1\0", 17))) << environ;
  std::string cmdline = ReadFile(proc + "/cmdline");
  EXPECT_EQ(std::filesystem::canonical(DULM_TESTENV_BINARY).string() + std::string("\0-service\0run\0-config\0", 22) +
                Fixture::kHome + std::string(1, '\0'),
            cmdline);
  // Fields after the command name: state ppid pgrp session tty_nr ...
  std::string stat = ReadFile(proc + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session, tty;
  fields >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(child, session);  // leads a session of its own
  EXPECT_EQ("0", tty);        // without a controlling terminal
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ("/dev/null", std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)))
        << fd;
  }
  // The instance lock belongs to the child that serves; the parent never took it.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(f_.PidFile()) == child; }, absl::Seconds(20), kPoll))
      << f_.Log();
  EXPECT_TRUE(LockHeld(f_.Host("/home/agent/run/dulm.lock")));
  ::kill(std::stoi(child), SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return !LockHeld(f_.Host("/home/agent/run/dulm.lock")); },
                      absl::Seconds(10), kPoll));
}

TEST_F(AgentTest, DaemonInsideARelaunchedChildLaunchesNothing) {
  auto agent = f_.StartAgent({"-config", Fixture::kHome, "-service", "daemon"},
                             {"XW_DAEMON_IDX=1"});
  EXPECT_EQ(1, agent->Wait(20));
  EXPECT_EQ("", agent->Err());
  EXPECT_EQ("", agent->Out());
  EXPECT_FALSE(Exists(f_.PidFile()));
}

TEST_F(AgentTest, DebugAddsCallerKeysAndTheGuardsTraceLines) {
  Companion companion(/*hold=*/false);
  auto agent = StartServing({"-config", Fixture::kHome, "-debug"});
  // The start took the lock and wrote the pid file; the first periodic check finds the own id.
  const std::string pid = ReadFile(f_.PidFile());
  ASSERT_TRUE(WaitFor([&] { return Contains(f_.Log(), "dulm isRunning: true, err: <nil>"); },
                      absl::Seconds(8), kPoll))
      << f_.Log();
  std::string log = f_.Log();
  std::vector<std::string> process = Lines(log, "msg=\"dulm process: &{" + pid);
  ASSERT_EQ(1u, process.size()) << log;
  EXPECT_THAT(process[0], StartsWith("time=\""));
  EXPECT_THAT(process[0], HasSubstr(" level=trace "));
  EXPECT_THAT(process[0], ContainsRegex(" func=\"dulm::config::CheckStatus\" file=\"[^\"]*lock\\.cc:[0-9]+\"$"));
  for (const std::string& line : Lines(log, "level=")) {
    EXPECT_THAT(line, ContainsRegex(" func=[^ ]+ file=\"?[^ ]+:[0-9]+\"?$")) << line;
  }
  Exit(*agent);
}

TEST_F(AgentTest, RunWithoutServiceEndsWithExitAfterServingFails) {
  Companion companion(/*hold=*/true);
  auto agent = f_.StartAgent(kRun);
  ASSERT_FALSE(companion.WaitForRequest(20).empty()) << f_.Log();
  PortTaker taker(f_.Port());  // the agent's listen then fails
  ASSERT_TRUE(taker.ok());
  companion.Release();

  ASSERT_TRUE(WaitFor([&] { return Contains(agent->Err(), "dulm service starting."); },
                      absl::Seconds(20), kPoll))
      << f_.Log() << agent->Err();
  EXPECT_TRUE(agent->Running());  // up without a server until told to stop
  SignalAgent(SIGTERM);
  EXPECT_EQ(0, agent->Wait(10));
  EXPECT_THAT(agent->Err(), HasSubstr("dulmvpn service stopping."));
  std::string log = f_.Log();
  EXPECT_THAT(log, ContainsRegex("level=info msg=\"[^\n]*127\\.0\\.0\\.1:" +
                                 std::to_string(f_.Port()) + "[^\n]*\"\n"));
  EXPECT_THAT(log, EndsWith(" level=info msg=Exit\n"));
}

// Standard output a pipe without reader: every record fails at the second destination of the
// tee, which the logger reports on standard error, and the agent goes on (no SIGPIPE).
// Standard output closed: the log file must not take descriptor 1, or every record would be
// written to it twice.
TEST_F(AgentTest, BrokenOrClosedStandardOutput) {
  Companion companion(/*hold=*/false);
  for (Stdout out : {Stdout::kPipeWithoutReader, Stdout::kClosed}) {
    const bool pipe = out == Stdout::kPipeWithoutReader;
    SCOPED_TRACE(pipe ? "pipe without reader" : "closed");
    Fixture f;
    auto agent = f.StartAgent(kRun, {}, out);
    ASSERT_TRUE(
        WaitFor([&] { return f.Port() != 0 && Accepting(f.Port()); }, absl::Seconds(20), kPoll))
        << f.Log() << agent->Err();
    const std::string announced = "127.0.0.1:" + std::to_string(f.Port());
    EXPECT_EQ(1u, Lines(f.Log(), announced).size()) << f.Log();
    if (pipe) {
      EXPECT_THAT(agent->Err(), HasSubstr("Failed to write to log, write /dev/stdout: broken pipe\n"));
    } else {
      EXPECT_THAT(agent->Err(), Not(HasSubstr("Failed to write to log")));
    }
    EXPECT_EQ(200, Http("GET", f.Port(), "/exit").status);
    EXPECT_EQ(0, agent->Wait(10));
  }
}

// A standard output that nobody reads holds nothing back: past what the pipe takes, lines are
// dropped there, the control API keeps answering and the log file has every record. Once the
// reader takes what is there, one line says how many were dropped.
TEST_F(AgentTest, UnreadStandardOutputHoldsNothingBack) {
  Companion companion(/*hold=*/false);
  auto agent = f_.StartAgent(kRun, {}, Stdout::kPipeUnread);
  ASSERT_TRUE(
      WaitFor([&] { return f_.Port() != 0 && Accepting(f_.Port()); }, absl::Seconds(20), kPoll))
      << f_.Log() << agent->Err();
  // Three lines of about 200 bytes for each: twice what a pipe holds.
  constexpr int kChecks = 600;
  for (int i = 0; i < kChecks; ++i) {
    ASSERT_EQ(200, Http("POST", f_.Port(), "/check").status) << "request " << i;
  }
  EXPECT_EQ(R"({"code":200,"status":0})", Http("GET", f_.Port(), "/status").body);
  EXPECT_EQ(static_cast<size_t>(kChecks), Lines(f_.Log(), "msg=\"path=/check ").size());
  std::string out = agent->ReadStdout();
  EXPECT_THAT(out, Not(HasSubstr("lines dropped")));
  ASSERT_EQ(200, Http("POST", f_.Port(), "/check").status);
  ASSERT_TRUE(WaitFor(
      [&] {
        out += agent->ReadStdout();
        return Contains(out, "path=/check") && Contains(out, "lines dropped");
      },
      absl::Seconds(10), kPoll))
      << out.substr(out.size() - std::min<size_t>(out.size(), 2000));
  EXPECT_THAT(out, ContainsRegex("level=warning msg=\"standard output: [0-9]+ lines dropped, "
                                 "not read in time\"\n"));
  Exit(*agent);
}

// The soft and hard limits of open descriptors of process `pid` ("Max open files").
std::pair<long, long> FileLimits(int pid) {
  std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
  std::smatch m;
  if (!std::regex_search(limits, m, std::regex("Max open files +([0-9]+) +([0-9]+)"))) return {};
  return {std::stol(m[1].str()), std::stol(m[2].str())};
}

size_t OpenDescriptors(int pid) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// Started under a low soft limit, the agent raises it to the hard limit. Then, with the limit
// lowered and every descriptor taken by idle connections, the instance check cannot read the
// port file: that tells nothing, and the agent goes on.
TEST_F(AgentTest, IdleConnectionsUpToTheDescriptorLimitDoNotEndTheAgent) {
  Companion companion(/*hold=*/false);
  struct rlimit own;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &own));
  ASSERT_GT(own.rlim_max, 512u);
  struct rlimit low = {256, own.rlim_max};
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));  // inherited by the agent
  auto agent = StartServing({"-config", Fixture::kHome, "-debug"});
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &own));
  int pid = std::atoi(ReadFile(f_.PidFile()).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(std::make_pair(static_cast<long>(own.rlim_max), static_cast<long>(own.rlim_max)),
            FileLimits(pid));

  const rlim_t limit = OpenDescriptors(pid) + 32;
  struct rlimit lowered = {limit, limit};
  ASSERT_EQ(0, ::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr)) << std::strerror(errno);
  std::vector<int> connections;
  for (rlim_t i = 0; i < limit + 16; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(f_.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    connections.push_back(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return OpenDescriptors(pid) >= limit; }, absl::Seconds(10), kPoll))
      << OpenDescriptors(pid);
  // The idle connections are held well within the server's 15 s read timeout.
  ASSERT_TRUE(WaitFor([&] { return Contains(f_.Log(), "dulm instance check: open "); },
                      absl::Seconds(8), kPoll))
      << f_.Log();
  EXPECT_THAT(f_.Log(), ContainsRegex("dulm instance check: open [^\n]*too many open files"));
  EXPECT_TRUE(agent->Running());
  EXPECT_THAT(f_.Log(), Not(HasSubstr("msg=\"Exit")));

  for (int fd : connections) ::close(fd);
  ASSERT_TRUE(WaitFor([&] { return Http("GET", f_.Port(), "/status").status == 200; },
                      absl::Seconds(10), kPoll));
  Exit(*agent);
}

TEST_F(AgentTest, ExitEndpointEndsTheAgentTwoSecondsLater) {
  Companion companion(/*hold=*/false);
  auto agent = StartServing();
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(R"({"code":200,"status":1})", Http("GET", f_.Port(), "/exit").body);
  EXPECT_EQ(0, agent->Wait(10));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  EXPECT_GE(waited, 1.9);
}


// Drops to `uid` (its own group of the same number, no others): for a forked child.
bool BecomeUser(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// One GET /exit to the agent on `port` from a process of its own running as `uid`.
HttpReply ExitAs(uid_t uid, int port) {
  const std::string request = "GET /exit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on.
    ::alarm(10);
    if (!BecomeUser(uid)) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::_exit(4);
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      if (::write(out[1], buf, static_cast<size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || reply.compare(0, 9, "HTTP/1.1 ") != 0) {
    return {};
  }
  HttpReply r;
  r.status = std::atoi(reply.c_str() + 9);
  if (size_t head = reply.find("\r\n\r\n"); head != std::string::npos) r.body = reply.substr(head + 4);
  return r;
}

// A process running as `uid` that listens on 127.0.0.1:`port` (and closes what it accepts),
// as the companion program does on its port; it ends with the object.
class ListenerAs {
 public:
  ListenerAs(uid_t uid, int port) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!BecomeUser(uid)) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::_exit(3);
      }
      if (::write(ready[1], "y", 1) != 1) ::_exit(4);
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    }
    ::close(ready[1]);
    char c = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~ListenerAs() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

// Only root (every other test stops its agent so), the user whose process listens on the
// companion program's port at that moment, and the users of exit_uids may stop the agent; a
// refused caller gets 403 and one line naming it, and the agent goes on.
TEST_F(AgentTest, ExitOnlyFromRootTheCompanionsUserAndExitUids) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run callers as other users";
  constexpr uid_t kListed = 4242, kCompanion = 1234, kNobody = 65534;
  constexpr int kCompanionPort = 18099;
  std::filesystem::create_directories(f_.Host("/etc/dulm"));
  WriteFile(f_.Host("/etc/dulm/dulm.conf"), "exit_uids = 4242\n");
  ASSERT_EQ(0, ::chmod(f_.Host("/etc/dulm/dulm.conf").c_str(), 0644));
  auto agent = StartServing();
  const int port = f_.Port();

  const std::string refused = R"({"code":403,"msg":"forbidden","status":0})";
  // Nobody listens on the companion's port: its would-be user is refused like anyone else.
  for (uid_t uid : {kNobody, kCompanion}) {
    const HttpReply r = ExitAs(uid, port);
    EXPECT_EQ(403, r.status) << uid;
    EXPECT_EQ(refused, r.body) << uid;
  }
  {
    ListenerAs companion(kCompanion, kCompanionPort);
    ASSERT_TRUE(companion.listening());
    EXPECT_EQ(403, ExitAs(kNobody, port).status) << "another user's companion";
  }
  EXPECT_EQ(3u, Lines(f_.Log(), "level=error msg=\"exit refused: path=/exit caller=127.0.0.1:")
                    .size())
      << f_.Log();
  EXPECT_THAT(f_.Log(), ContainsRegex("level=error msg=\"exit refused: path=/exit "
                                      "caller=127\\.0\\.0\\.1:[0-9]+ uid=65534 may not stop the "
                                      "agent \\(root, the user of the companion's listener on "
                                      "127\\.0\\.0\\.1:18099 and exit_uids may\\)\""));
  // Past the exit delay it still serves, idle.
  EXPECT_EQ(std::nullopt, agent->Wait(2.5));
  EXPECT_EQ(R"({"code":200,"status":0})", Http("GET", port, "/status").body);

  // A user of exit_uids stops it.
  EXPECT_EQ(R"({"code":200,"status":1})", ExitAs(kListed, port).body) << f_.Log();
  EXPECT_EQ(0, agent->Wait(10));

  // So does the companion's user while its process listens there.
  agent = StartServing();
  ListenerAs companion(kCompanion, kCompanionPort);
  ASSERT_TRUE(companion.listening());
  EXPECT_EQ(R"({"code":200,"status":1})", ExitAs(kCompanion, f_.Port()).body);
  EXPECT_EQ(0, agent->Wait(10));
}

}  // namespace
}  // namespace dulm::e2e
