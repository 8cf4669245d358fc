// The four endpoints over real sockets: the control router on an in-process server, a real
// store in a temporary directory, and a check that runs until the test releases it.

#include "http/handlers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "app/buffer.h"
#include "app/models.h"
#include "config/config.h"
#include "db/db.h"
#include "db/store.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "http/caller.h"
#include "http/server.h"
#include "http/start_http_server.h"
#include "http/test_client.h"
#include "http/test_support.h"
#include "platform/sync/mutex.h"
#include "platform/testing/child.h"
#include "platform/testing/files.h"
#include "platform/testing/fixture_mount.h"
#include "platform/testing/log_capture.h"
#include "platform/textform/textform.h"
#include "platform/testing/test_env.h"
#include "workpool/workpool.h"

namespace dulm::http {
namespace {

using testing::Connection;
using testing::Exchange;
using testing::Reply;
using testing::WaitFor;

constexpr char kCORSNames[] =
    "Strict-Origin-When-Cross-Origin,Access-Control-Allow-Origin,Access-Control-Allow-Methods,"
    "Access-Control-Allow-Headers";

// A check that counts its runs and holds each one until Release.
class HeldCheck {
 public:
  absl::Status Run() {
    sync::MutexLock lock(&mu_);
    ++started_;
    while (!released_) cv_.Wait();
    std::function<void()> then = then_;
    mu_.Unlock();
    if (then) then();
    mu_.Lock();
    ++finished_;
    return absl::OkStatus();
  }
  // What each run does once released, before it ends.
  void Then(std::function<void()> then) {
    sync::MutexLock lock(&mu_);
    then_ = std::move(then);
  }
  void Release() {
    sync::MutexLock lock(&mu_);
    released_ = true;
    cv_.SignalAll();
  }
  int started() {
    sync::MutexLock lock(&mu_);
    return started_;
  }
  int finished() {
    sync::MutexLock lock(&mu_);
    return finished_;
  }

 private:
  sync::Mutex mu_;
  sync::CondVar cv_{&mu_};
  bool released_ GUARDED_BY(mu_) = false;
  std::function<void()> then_ GUARDED_BY(mu_);
  int started_ GUARDED_BY(mu_) = 0;
  int finished_ GUARDED_BY(mu_) = 0;
};

// The handlers and their Env live as long as the binary, so that a task a test left behind (a
// check or a delayed exit still on a pool worker) never runs the real check or ends the process.
sync::Mutex current_mu;
std::shared_ptr<HeldCheck> current_check;
std::atomic<int> exits{0};
std::atomic<int> last_exit_code{-1};

const Handlers& TestHandlers() {
  static const Handlers* handlers = [] {
    auto* env = new dulm::testing::TestEnv;
    env->SetExit([](int code) {
      last_exit_code.store(code);
      exits.fetch_add(1);
    });
    return new Handlers(env, [] {
      std::shared_ptr<HeldCheck> check;
      {
        sync::MutexLock lock(&current_mu);
        check = current_check;
      }
      return check ? check->Run() : absl::OkStatus();
    });
  }();
  return *handlers;
}

class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workpool::InitDefaultPool();
    {
      sync::MutexLock lock(&current_mu);
      current_check = held_;
    }
    exits.store(0);
    last_exit_code.store(-1);
    ASSERT_TRUE(store_.opened().ok()) << store_.opened();
    config::Get().Status.store(config::StatusIdle);
    server_ = std::make_unique<Server>(
        "127.0.0.1", 0,
        [this](Response& w, const Request& r, const Peer& p) {
          router_->ServeHTTP(w, r, p);
          if (r.target() == "/start" && w.body().find("\"checking\"") != std::string::npos) {
            handed_.fetch_add(1);
          }
        },
        ControlServerOptions());
    ASSERT_TRUE(server_->Listen().ok());
    serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
    port_ = server_->port();
  }

  // The checks that the test started end before its fixtures go, their last lines included.
  void TearDown() override {
    server_->Shutdown();
    serving_.join();
    EXPECT_TRUE(WaitFor([&] { return held_->started() >= handed_.load(); }))
        << "a check that /start accepted never began";
    held_->Release();
    EXPECT_TRUE(store_.WaitForChecks()) << "checks still running";
    config::Get().Status.store(config::StatusIdle);
  }

  Reply Call(const std::string& method, const std::string& target,
             const std::string& headers = "", const std::string& body = "") {
    absl::StatusOr<Reply> r = Exchange(port_, testing::Request(method, target, headers, body));
    EXPECT_TRUE(r.ok()) << r.status() << " for " << method << " " << target;
    return r.ok() ? *r : Reply{};
  }

  // A 200 JSON reply with the cross-origin headers in their order.
  void ExpectJSON(const Reply& r, const std::string& body) {
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(body, r.body);
    EXPECT_EQ(std::string(kCORSNames) + ",Content-Type", r.HeaderNames());
    EXPECT_EQ("text/plain; charset=utf-8", r.Header("Content-Type"));
    EXPECT_EQ("*", r.Header("Strict-Origin-When-Cross-Origin"));
    EXPECT_EQ("*", r.Header("Access-Control-Allow-Origin"));
    EXPECT_EQ("POST, GET, OPTIONS, PUT, DELETE", r.Header("Access-Control-Allow-Methods"));
    EXPECT_EQ("Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization",
              r.Header("Access-Control-Allow-Headers"));
  }

  bool StatusIs(uint32_t want) { return config::Get().Status.load() == want; }

  testing::TempHome home_;
  testing::CheckStore store_{home_.path() + "/db/info.db"};
  dulm::testing::LogCapture log_{&config::Log()};
  std::shared_ptr<HeldCheck> held_ = std::make_shared<HeldCheck>();
  std::atomic<int> handed_{0};  // checks that /start handed to the pool
  std::unique_ptr<Router> router_ = NewRouter(TestHandlers());
  std::unique_ptr<Server> server_;
  std::thread serving_;
  uint16_t port_ = 0;
};

TEST_F(EndpointsTest, StatusIsIdleAtFirst) {
  ExpectJSON(Call("GET", "/status"), R"({"code":200,"status":0})");
}

TEST_F(EndpointsTest, StartAcceptsOnceUntilItsCheckEnds) {
  ExpectJSON(Call("POST", "/start", "Content-Type: application/json\r\n", "{}"),
             R"({"code":200,"msg":"checking","status":2})");
  ASSERT_TRUE(WaitFor([&] { return held_->started() == 1; })) << "the started check";
  ExpectJSON(Call("POST", "/start"), R"({"code":200,"msg":"busy","status":2})");
  ExpectJSON(Call("GET", "/status"), R"({"code":200,"status":2})");
  EXPECT_EQ(1, held_->started());

  held_->Release();
  ASSERT_TRUE(WaitFor([&] { return StatusIs(config::StatusIdle); })) << "status back to idle";
  ExpectJSON(Call("GET", "/status"), R"({"code":200,"status":0})");
  ExpectJSON(Call("POST", "/start"), R"({"code":200,"msg":"checking","status":2})");
  EXPECT_TRUE(WaitFor([&] { return held_->started() == 2; })) << "the second check";
}

TEST_F(EndpointsTest, OfSimultaneousStartsExactlyOneIsAccepted) {
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = Connection::Open(port_);
    ASSERT_TRUE(c.ok());
    clients.push_back(std::move(*c));
  }
  // Everything but the last byte first, then the last bytes together.
  const std::string raw = testing::Request("POST", "/start");
  for (auto& c : clients) ASSERT_TRUE(c->Send(raw.substr(0, raw.size() - 1)).ok());
  for (auto& c : clients) ASSERT_TRUE(c->Send(raw.substr(raw.size() - 1)).ok());
  int checking = 0, busy = 0;
  for (auto& c : clients) {
    absl::StatusOr<Reply> r = c->Read();
    ASSERT_TRUE(r.ok()) << r.status();
    if (r->body == R"({"code":200,"msg":"checking","status":2})") ++checking;
    if (r->body == R"({"code":200,"msg":"busy","status":2})") ++busy;
  }
  EXPECT_EQ(1, checking);
  EXPECT_EQ(kClients - 1, busy);
  ASSERT_TRUE(WaitFor([&] { return held_->started() == 1; }));
  held_->Release();
  ASSERT_TRUE(WaitFor([&] { return StatusIs(config::StatusIdle); }));
  EXPECT_EQ(1, held_->started());
}

TEST_F(EndpointsTest, CheckTellsWhetherAWarningRecordIsOnHand) {
  ExpectJSON(Call("POST", "/check"), R"({"code":200,"msg":"","status":0})");

  app::Value warning;
  warning.Son = {R"({"Name":"qq","Path":["/opt/qq"]})"};
  warning.DirTime = 1700000000;
  ASSERT_TRUE(db::Insert("warning", app::Encode(warning)).ok());
  ExpectJSON(Call("POST", "/check"), R"({"code":200,"msg":"warning","status":0})");

  // The status is the one current at the reply.
  ExpectJSON(Call("POST", "/start"), R"({"code":200,"msg":"checking","status":2})");
  ExpectJSON(Call("POST", "/check"), R"({"code":200,"msg":"warning","status":2})");

  // A record that does not decode counts as none.
  ASSERT_TRUE(db::Insert("warning", "").ok());
  ExpectJSON(Call("POST", "/check"), R"({"code":200,"msg":"","status":2})");

  const std::vector<std::string> want = {
      "status: 0", "{Son:[] DirTime:0}",
      "status: 0", R"({Son:[{"Name":"qq","Path":["/opt/qq"]}] DirTime:1700000000})",
      "status: 2", R"({Son:[{"Name":"qq","Path":["/opt/qq"]}] DirTime:1700000000})",
      "status: 2", "{Son:[] DirTime:0}",
  };
  std::vector<std::string> got;
  for (const std::string& m : log_.Messages("info")) {
    if (m.rfind("path=", 0) != 0) got.push_back(m);  // the caller lines have a test of their own
  }
  EXPECT_EQ(want, got);
}

// The local port of a client connection.
uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

TEST_F(EndpointsTest, StartCheckAndExitLogTheirCallerAfterTheirOwnLines) {
  const struct {
    const char* method;
    const char* path;
    std::vector<std::string> own;  // the lines the endpoint logs before
  } kCases[] = {
      {"POST", "/check", {"status: 0", "{Son:[] DirTime:0}"}},
      {"POST", "/start", {}},
      {"GET", "/exit", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const size_t before = log_.Messages("info").size();
    auto conn = Connection::Open(port_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->Send(testing::Request(c.method, c.path)).ok());
    ASSERT_TRUE((*conn)->Read().ok());
    std::vector<std::string> want = c.own;
    want.push_back(std::string("path=") + c.path + " caller=127.0.0.1:" +
                   std::to_string(LocalPort((*conn)->fd())) + " uid=" +
                   std::to_string(::geteuid()));
    const std::vector<std::string> all = log_.Messages("info");
    EXPECT_EQ(want, std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()));
  }
  // Neither a pre-flight nor /status says who asked.
  const size_t before = log_.Messages("info").size();
  Call("OPTIONS", "/exit");
  Call("GET", "/status");
  EXPECT_EQ(before, log_.Messages("info").size());
}

// Nobody is neither root nor the companion's user, nor listed: refused, with the caller named.
TEST_F(EndpointsTest, ExitFromAnotherUserIsRefusedAndLogsThatUsersId) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as uid 65534";
  const std::string request = testing::Request("GET", "/exit");
  int pipe_fds[2];
  ASSERT_EQ(0, ::pipe(pipe_fds));
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: this is a copy of a threaded process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    const uint16_t port = LocalPort(fd);
    if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(4);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::_exit(5);
    }
    char reply[512];
    if (::read(fd, reply, sizeof reply) <= 0) ::_exit(6);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(pipe_fds[1]);
  uint16_t child_port = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof child_port),
            ::read(pipe_fds[0], &child_port, sizeof child_port));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string caller =
      "path=/exit caller=127.0.0.1:" + std::to_string(child_port) + " uid=65534";
  const std::vector<std::string> lines = log_.Messages("info");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(caller, lines.back());
  EXPECT_EQ(std::vector<std::string>{"exit refused: " + caller +
                                     " may not stop the agent (root, the user of the "
                                     "companion's listener on 127.0.0.1:18099 and exit_uids "
                                     "may)"},
            log_.Messages("error"));
  EXPECT_TRUE(StatusIs(config::StatusIdle));
}

// When the server's lookups do not keep up (here: they never answer), /exit looks its caller
// up itself rather than refuse root as not known.
TEST_F(EndpointsTest, ExitDecidesOnItsCallerWhenTheLookupsDoNotKeepUp) {
  absl::Notification release;
  ServerOptions options = ControlServerOptions();
  options.look_up_uid = [&release](const Peer&) -> std::optional<uint32_t> {
    release.WaitForNotification();
    return std::nullopt;
  };
  options.uid_wait = [](const Request&) { return absl::Milliseconds(20); };
  Server late("127.0.0.1", 0,
              [this](Response& w, const Request& r, const Peer& p) { router_->ServeHTTP(w, r, p); },
              options);
  ASSERT_TRUE(late.Listen().ok());
  std::thread serving([&] { (void)late.ListenAndServe(); });
  absl::StatusOr<Reply> r = Exchange(late.port(), testing::Request("GET", "/exit"));
  release.Notify();
  late.Shutdown();
  serving.join();
  ASSERT_TRUE(r.ok()) << r.status();
  ExpectJSON(*r, R"({"code":200,"status":1})");
  const std::vector<std::string> lines = log_.Messages("info");
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::EndsWith(" uid=" + std::to_string(::geteuid())));
  EXPECT_TRUE(WaitFor([&] { return exits.load() == 1; })) << "the delayed end";
}

// The caller line shows the uid as the server found it for the connection, and looks nothing
// up itself.
TEST(CallerLineTest, TheUidAsTheServerFoundIt) {
  const struct {
    Peer::Uid state;
    const char* want;
  } kCases[] = {
      {Peer::Uid::kFound, "path=/exit caller=127.0.0.1:43210 uid=1000"},
      {Peer::Uid::kLate, "path=/exit caller=127.0.0.1:43210 uid=?"},
      {Peer::Uid::kGone, "path=/exit caller=127.0.0.1:43210"},
      {Peer::Uid::kNotAsked, "path=/exit caller=127.0.0.1:43210"},
  };
  for (const auto& c : kCases) {
    Peer peer{"127.0.0.1", 43210, "127.0.0.1", 50042};
    peer.uid_state = c.state;
    peer.uid = 1000;
    EXPECT_EQ(c.want, CallerLine("/exit", peer));
  }
}

TEST(CallerUidTest, FoundInTheTablesByBothEnds) {
  // The server listens on 127.0.0.1:50042 (C37A); the callers are at 127.0.0.1:43210 (A8CA),
  // 127.0.0.1:43211 (A8CB) and 127.0.0.2:43210.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:C37A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0  "
      "      0 1 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:C37A 0100007F:A8CA 01 00000000:00000000 00:00000000 00000000     0  "
      "      0 2 1 0000000000000000 20 4 0 10 -1\n"
      "   2: 0100007F:A8CA 0100007F:C37A 01 00000000:00000000 00:00000000 00000000  1000  "
      "      0 3 1 0000000000000000 20 4 0 10 -1\n"
      "   3: 0200007F:A8CA 0100007F:C37A 01 00000000:00000000 00:00000000 00000000  1001  "
      "      0 4 1 0000000000000000 20 4 0 10 -1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:A8CB 0000000000000000FFFF00000100007F:C37A 01 "
      "00000000:00000000 00:00000000 00000000  1002        0 5 1 0000000000000000 20 4 0 10 -1\n";
  const struct {
    const char* address;
    uint16_t port;
    const std::string& table;
    std::optional<uid_t> want;
  } kCases[] = {
      {"127.0.0.1", 43210, tcp, 1000},
      {"127.0.0.2", 43210, tcp, 1001},
      {"127.0.0.1", 43211, tcp, std::nullopt},
      {"127.0.0.1", 43211, tcp6, 1002},
      {"127.0.0.1", 43210, tcp6, std::nullopt},
      {"not an address", 43210, tcp, std::nullopt},
  };
  for (const auto& c : kCases) {
    Peer peer{c.address, c.port, "127.0.0.1", 50042};
    EXPECT_EQ(c.want, CallerUidIn(c.table, peer)) << c.address << ":" << c.port;
  }
}

// Once the socket diagnostics have found a connection, one they do not find has gone: the
// socket tables of /proc (here a fixture that names the gone caller) are not read for it. A caller on a dual-stack socket is found by the diagnostics too.
TEST(CallerUidTest, TheDiagnosticsAloneAnswerOnceTheyHaveFoundACaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const dulm::testing::ChildOutcome outcome = dulm::testing::RunInChild([]() -> std::string {
    std::string error;
    if (!dulm::testing::EnterPrivateMountNamespace(&error)) return "namespace: " + error;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(server, 4) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return "listen failed";
    }
    const uint16_t port = ntohs(a.sin_port);
    // The gone caller 127.0.0.1:43210 (A8CA), as uid 777, in both tables.
    char row[256];
    std::snprintf(row, sizeof row,
                  "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   "
                  "uid  timeout inode\n"
                  "   0: 0100007F:A8CA 0100007F:%04X 01 00000000:00000000 00:00000000 00000000   "
                  "777        0 3 1 0000000000000000 20 4 0 10 -1\n",
                  port);
    // The kernel lets nothing be mounted on its tables: a /proc of the child's own holds them.
    if (::mount("fixture", "/proc", "tmpfs", 0, "mode=0755,size=1m") != 0 ||
        ::mkdir("/proc/net", 0755) != 0) {
      return std::string("fixture /proc: ") + std::strerror(errno);
    }
    dulm::testing::WriteFile("/proc/net/tcp", row);
    dulm::testing::WriteFile("/proc/net/tcp6", row);
    const Peer gone{"127.0.0.1", 43210, "127.0.0.1", port};
    auto uid = [](const Peer& p) {
      const std::optional<uid_t> u = CallerUid(p);
      return u ? std::to_string(*u) : std::string("none");
    };
    std::string got;
    // A client on a dual-stack socket, connected to ::ffff:127.0.0.1.
    const int client = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
    sockaddr_in6 from{};
    socklen_t from_n = sizeof from;
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &from_n) != 0) {
      return "connect failed";
    }
    const Peer six{"127.0.0.1", ntohs(from.sin6_port), "127.0.0.1", port};
    got += "six=" + uid(six);
    got += " gone=" + uid(gone);
    return got;
  });
  ASSERT_EQ(0, outcome.status) << outcome.output;
  EXPECT_EQ("six=" + std::to_string(::geteuid()) + " gone=none", outcome.output);
}

TEST(CallerUidTest, ListenerFoundByItsAddressElseTheWildcard) {
  // Listening (0A) on 127.0.0.1:18099 (46B3) as 1000 and on 0.0.0.0:18100 (46B4) as 1001; a
  // connection from 127.0.0.1:18101 (46B5), not listening, as 1002.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:46B3 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  "
      "      0 1 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:46B4 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001  "
      "      0 2 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0100007F:46B5 0100007F:C37A 01 00000000:00000000 00:00000000 00000000  1002  "
      "      0 3 1 0000000000000000 20 4 0 10 -1\n";
  const struct {
    const char* address;
    uint16_t port;
    std::optional<uid_t> want;
  } kCases[] = {
      {"127.0.0.1", 18099, 1000},
      {"127.0.0.2", 18099, std::nullopt},
      {"127.0.0.1", 18100, 1001},  // the wildcard listener takes the connection
      {"127.0.0.1", 18101, std::nullopt},
      {"not an address", 18099, std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.want, ListenerUidIn(tcp, c.address, c.port)) << c.address << ":" << c.port;
  }
}

TEST_F(EndpointsTest, ExitRepliesThenEndsTheProcessAboutTwoSecondsLater) {
  const absl::Time asked = absl::Now();
  ExpectJSON(Call("GET", "/exit"), R"({"code":200,"status":1})");
  EXPECT_TRUE(StatusIs(config::StatusExiting));
  ASSERT_TRUE(WaitFor([&] { return exits.load() == 1; })) << "the delayed end";
  EXPECT_EQ(0, last_exit_code.load());
  EXPECT_GE(absl::Now() - asked, absl::Milliseconds(1900));
}

TEST_F(EndpointsTest, ExitAcceptedDuringAStartedCheckKeepsExiting) {
  ExpectJSON(Call("POST", "/start"), R"({"code":200,"msg":"checking","status":2})");
  ASSERT_TRUE(WaitFor([&] { return held_->started() == 1; }));
  ExpectJSON(Call("GET", "/exit"), R"({"code":200,"status":1})");
  // A start within the exit delay is accepted; the process still ends.
  ExpectJSON(Call("POST", "/start"), R"({"code":200,"msg":"checking","status":2})");
  ExpectJSON(Call("GET", "/exit"), R"({"code":200,"status":1})");
  held_->Release();
  ASSERT_TRUE(WaitFor([&] { return held_->finished() == 2; }));
  EXPECT_TRUE(StatusIs(config::StatusExiting));
}

TEST_F(EndpointsTest, OptionsAnswersWithTheFourHeadersAloneAndDoesNothing) {
  for (const char* path : {"/exit", "/check", "/start", "/status"}) {
    SCOPED_TRACE(path);
    Reply r = Call("OPTIONS", path,
                   "Origin: http://127.0.0.1:18099\r\nAccess-Control-Request-Method: POST\r\n"
                   "Access-Control-Request-Headers: content-type\r\n");
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("", r.body);
    EXPECT_EQ("0", r.Header("Content-Length"));
    EXPECT_EQ(kCORSNames, r.HeaderNames());
    EXPECT_EQ("POST, GET, OPTIONS, PUT, DELETE", r.Header("Access-Control-Allow-Methods"));
  }
  EXPECT_TRUE(StatusIs(config::StatusIdle));
  EXPECT_EQ(0, held_->started());
  EXPECT_TRUE(log_.Messages("info").empty());
}

TEST_F(EndpointsTest, RouterAndServerRefusalsNeverReachAHandler) {
  const struct {
    const char* raw;
    int status;
    const char* body;
    const char* location;
  } kCases[] = {
      {"DELETE /exit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "", ""},
      {"GET /check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "", ""},
      {"GET /start HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "", ""},
      {"HEAD /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "", ""},
      {"get /exit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "", ""},
      {"post /start HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "", ""},
      {"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, "404 page not found\n", ""},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, "404 page not found\n", ""},
      {"GET //status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 301, "", "/status"},
      {"GET /a/../status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 301, "", "/status"},
      {"GET /exit/./ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 301, "", "/exit/"},
      {"GET /exit HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, "403 Forbidden", ""},
      {"POST /start HTTP/1.1\r\nHost: evil.example:80\r\nContent-Length: 0\r\n\r\n", 403,
       "403 Forbidden", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw);
    absl::StatusOr<Reply> r = Exchange(port_, c.raw);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(c.status, r->status);
    EXPECT_EQ(c.body, r->body);
    EXPECT_EQ(c.location, r->Header("Location"));
    EXPECT_FALSE(r->HasHeader("Access-Control-Allow-Origin"));
    EXPECT_FALSE(r->HasHeader("Access-Control-Allow-Methods"));
  }
  EXPECT_TRUE(StatusIs(config::StatusIdle));
  EXPECT_EQ(0, held_->started());
  EXPECT_EQ(0, exits.load());
}

// Serving failed while a check ran, and the service let go of the store: the check reads and
// writes the store it began with, to its end, and the store closes after it.
TEST_F(EndpointsTest, ACheckKeepsItsStoreAfterTheServiceLetsGoOfIt) {
  held_->Then([] {
    EXPECT_TRUE(db::Insert("warning", app::Encode(app::Value{{"found"}, 7})).ok());
    EXPECT_TRUE(db::Insert("error", app::Encode(app::Value{{""}, 52})).ok());
  });
  std::thread check([] { TestHandlers().runCheck(); });
  ASSERT_TRUE(WaitFor([&] { return held_->started() == 1; })) << "the check";
  std::weak_ptr<db::Store> store = config::Get().DB.Get();
  config::Get().DB.Set(nullptr);  // as the service does once serving has failed
  EXPECT_FALSE(store.expired());
  held_->Release();
  check.join();
  EXPECT_EQ((std::vector<std::string>{"status: 0", "{Son:[found] DirTime:7}", "{Son:[] DirTime:52}"}),
            log_.Messages("info"));
  EXPECT_EQ(std::vector<std::string>{}, log_.Messages("error"));  // no "EOF" of a missing record
  EXPECT_TRUE(store.expired()) << "the store closes once the check is over";
}

// The agent's own triggers start checks as `start` does; the watch's only from idle. What
// runs when a check ends sees Status back at idle.
TEST_F(EndpointsTest, StartCheckFromIdleOnlyOrFromAnyButCheckingThenEnded) {
  config::Get().Status.store(config::StatusExiting);
  EXPECT_EQ(StartOutcome::kBusy, TestHandlers().StartCheck(StartFrom::kIdle));
  EXPECT_TRUE(StatusIs(config::StatusExiting));

  config::Get().Status.store(config::StatusIdle);
  std::atomic<int> ended{0};
  std::atomic<uint32_t> status_at_end{config::StatusChecking};
  EXPECT_EQ(StartOutcome::kStarted, TestHandlers().StartCheck(StartFrom::kIdle, [&] {
              status_at_end.store(config::Get().Status.load());
              ended.fetch_add(1);
            }));
  ASSERT_TRUE(WaitFor([&] { return held_->started() == 1; })) << "the started check";
  EXPECT_EQ(StartOutcome::kBusy, TestHandlers().StartCheck(StartFrom::kIdle));
  EXPECT_EQ(StartOutcome::kBusy, TestHandlers().StartCheck(StartFrom::kAnyButChecking));
  EXPECT_EQ(0, ended.load());
  held_->Release();
  ASSERT_TRUE(WaitFor([&] { return ended.load() == 1; })) << "the end of the check";
  EXPECT_EQ(config::StatusIdle, status_at_end.load());
  EXPECT_EQ(1, held_->started());

  config::Get().Status.store(config::StatusExiting);
  EXPECT_EQ(StartOutcome::kStarted, TestHandlers().StartCheck(StartFrom::kAnyButChecking));
  EXPECT_TRUE(WaitFor([&] { return held_->started() == 2; })) << "the second check";
}

// A start whose check the pool refuses (no worker thread can start) puts Status back.
TEST_F(EndpointsTest, StartThatThePoolRefusesPutsStatusBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no idle worker in it
  auto refused = [] {
    // As nobody, with a limit of one process that this one's threads already pass, no thread
    // can be made.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      std::_Exit(10);
    }
    struct rlimit one = {1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) std::_Exit(11);
    dulm::testing::LogCapture log(&config::Log());
    for (uint32_t before : {config::StatusIdle, config::StatusExiting}) {
      config::Get().Status.store(before);
      Request r{boost::beast::http::verb::post, "/start", 11};
      Response w;
      TestHandlers().start(w, r);
      // Answered as a start that cannot be had now, with the Status it found.
      if (w.body() != textform::Sprintf(R"({"code":200,"msg":"busy","status":%d})", before)) {
        std::_Exit(12);
      }
      if (config::Get().Status.load() != before) std::_Exit(13);
    }
    if (log.Messages("error") !=
        std::vector<std::string>(2, "check not started: Resource temporarily unavailable")) {
      std::_Exit(14);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(refused(), ::testing::ExitedWithCode(0), "");
}

TEST_F(EndpointsTest, RunCheckLogsTheStatusAndBothRecords) {
  held_->Release();
  TestHandlers().runCheck();
  app::Value warning{{"a b", "c"}, 7};
  app::Value error{{""}, 52};
  ASSERT_TRUE(db::Insert("warning", app::Encode(warning)).ok());
  ASSERT_TRUE(db::Insert("error", app::Encode(error)).ok());
  config::Get().Status.store(config::StatusChecking);
  TestHandlers().runCheck();
  const std::vector<std::string> want = {
      "status: 0", "{Son:[] DirTime:0}",       "{Son:[] DirTime:0}",
      "status: 2", "{Son:[a b c] DirTime:7}", "{Son:[] DirTime:52}",
  };
  EXPECT_EQ(want, log_.Messages("info"));
  EXPECT_EQ(2, held_->finished());
  EXPECT_TRUE(StatusIs(config::StatusChecking));  // runCheck itself leaves Status alone
}

}  // namespace
}  // namespace dulm::http
