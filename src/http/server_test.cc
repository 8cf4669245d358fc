#include "http/server.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "http/test_client.h"

namespace dulm::http {
namespace {

using testing::Connection;
using testing::Exchange;
using testing::Reply;

// A server on an ephemeral loopback port whose one route echoes what it got.
class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    router_.Handle("/throw", {"GET"}, [](Response&, const Request&) {
      throw std::runtime_error("handler failed");
    });
    router_.Handle("/echo", {"GET", "POST", "BREW", "get"}, [this](Response& w, const Request& r) {
      handled_.fetch_add(1);
      w.body() = absl::StrCat(std::string(r.method_string()), " ", r.body().size());
    });
    server_ = std::make_unique<Server>(
        "127.0.0.1", 0, [this](Response& w, const Request& r) { router_.ServeHTTP(w, r); },
        options);
    ASSERT_TRUE(server_->Listen().ok());
    serving_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    port_ = server_->port();
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  Reply MustExchange(const std::string& raw) {
    absl::StatusOr<Reply> reply = Exchange(port_, raw);
    EXPECT_TRUE(reply.ok()) << reply.status() << " for " << raw.substr(0, 60);
    return reply.ok() ? *reply : Reply{};
  }

  // The server still answers a plain request on a new connection.
  void ExpectStillServing() {
    Reply r = MustExchange(testing::Request("GET", "/echo"));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("GET 0", r.body);
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  absl::Status result_;
  uint16_t port_ = 0;
  std::atomic<int> handled_{0};
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnectionAndLabelsText) {
  Start();
  auto c = Connection::Open(port_);
  ASSERT_TRUE(c.ok());
  // Two requests in one write (pipelined), then a third.
  ASSERT_TRUE((*c)->Send(testing::Request("GET", "/echo") +
                         testing::Request("POST", "/echo", "", "abc")).ok());
  for (const char* want : {"GET 0", "POST 3"}) {
    absl::StatusOr<Reply> r = (*c)->Read();
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(200, r->status);
    EXPECT_EQ(want, r->body);
    EXPECT_TRUE(r->keep_alive);
    EXPECT_EQ("text/plain; charset=utf-8", r->Header("Content-Type"));
    EXPECT_TRUE(r->HasHeader("Date"));
    EXPECT_EQ(std::to_string(r->body.size()), r->Header("Content-Length"));
  }
  ASSERT_TRUE((*c)->Send(testing::Request("GET", "/echo", "Connection: close\r\n")).ok());
  absl::StatusOr<Reply> last = (*c)->Read();
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(last->keep_alive);
  EXPECT_TRUE((*c)->WaitClosed(absl::Seconds(5)));
}

TEST_F(ServerTest, AnyMethodTokenReachesTheRouter) {
  Start();
  EXPECT_EQ("BREW 0", MustExchange(testing::Request("BREW", "/echo")).body);
  EXPECT_EQ("get 0", MustExchange(testing::Request("get", "/echo")).body);
  Reply head = MustExchange(testing::Request("HEAD", "/echo"));
  EXPECT_EQ(405, head.status);
  EXPECT_EQ("", head.body);
  Reply unknown = MustExchange(testing::Request("M-SEARCH", "/echo"));
  EXPECT_EQ(405, unknown.status);
  EXPECT_EQ(404, MustExchange(testing::Request("GET", "/other")).status);
}

TEST_F(ServerTest, ExpectContinueGetsLeaveToSendTheBody) {
  Start();
  auto c = Connection::Open(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
                         "Expect: 100-continue\r\n\r\n").ok());
  absl::StatusOr<Reply> interim = (*c)->Read();
  ASSERT_TRUE(interim.ok()) << interim.status();
  EXPECT_EQ(100, interim->status);
  ASSERT_TRUE((*c)->Send("abcd").ok());
  absl::StatusOr<Reply> r = (*c)->Read();
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ("POST 4", r->body);
}

TEST_F(ServerTest, HandlerThatThrowsEndsOnlyItsConnection) {
  Start();
  auto c = Connection::Open(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Send(testing::Request("GET", "/throw")).ok());
  EXPECT_TRUE((*c)->WaitClosed(absl::Seconds(5)));
  ExpectStillServing();
}

TEST_F(ServerTest, HttpOneZeroWithoutKeepAliveIsClosedAfterTheReply) {
  Start();
  auto c = Connection::Open(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Send("GET /echo HTTP/1.0\r\nHost: localhost\r\n\r\n").ok());
  absl::StatusOr<Reply> r = (*c)->Read();
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ("GET 0", r->body);
  EXPECT_TRUE((*c)->WaitClosed(absl::Seconds(5)));
}

// Each refusal closes its connection and leaves the server serving.
TEST_F(ServerTest, LimitsAndAmbiguousFramingAreRefusedAndCloseTheConnection) {
  Start();
  const std::string big_header = "X-Big: " + std::string(8200, 'a') + "\r\n";
  const std::string mib(1024 * 1024, 'b');
  const struct {
    const char* name;
    std::string raw;
    int status;
  } kCases[] = {
      {"header over 8 KiB", testing::Request("GET", "/echo", big_header), 431},
      {"declared body over 1 MiB",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"chunked body over 1 MiB",
       absl::StrCat("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "100000\r\n", mib, "\r\n1\r\nx\r\n0\r\n\r\n"),
       413},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"chunked and length",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"other encoding and length",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n"
       "Content-Length: 3\r\n\r\nabc",
       400},
      {"two equal lengths",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"two different lengths",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       400},
      {"length list", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3, 3\r\n\r\nabc",
       400},
      {"unsupported encoding",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"two Host headers", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\n\r\n", 400},
      {"malformed start line", "GET /echo\r\n\r\n", 400},
      {"bad header line", "GET /echo HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::Open(port_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->Send(c.raw).ok());
    absl::StatusOr<Reply> r = (*conn)->Read();
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(c.status, r->status);
    EXPECT_FALSE(r->keep_alive);
    EXPECT_TRUE((*conn)->WaitClosed(absl::Seconds(5)));
  }
  EXPECT_EQ(0, handled_.load());
  ExpectStillServing();
}

TEST_F(ServerTest, LargestAllowedHeaderAndBodyAreServed) {
  Start();
  // A header block of just under 8 KiB in all.
  std::string raw = testing::Request("GET", "/echo", "X-Big: " + std::string(7900, 'a') + "\r\n");
  ASSERT_LT(raw.size(), 8192u);
  EXPECT_EQ(200, MustExchange(raw).status);
  EXPECT_EQ("POST 1048576",
            MustExchange(testing::Request("POST", "/echo", "", std::string(1024 * 1024, 'b'))).body);
  EXPECT_EQ("POST 3",
            MustExchange("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked"
                         "\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
                .body);
}

TEST_F(ServerTest, HostHeaderMustNameTheLoopbackServer) {
  Start();
  const struct {
    const char* host;  // nullptr: no Host header
    int status;
  } kCases[] = {
      {"127.0.0.1", 200},
      {"127.0.0.1:50042", 200},
      {"localhost", 200},
      {"LocalHost:8080", 200},
      {nullptr, 200},
      {"", 200},
      {"evil.example", 403},
      {"evil.example:50042", 403},
      {"127.0.0.1.evil.example", 403},
      {"localhost.evil.example", 403},
      {"127.0.0.2", 403},
      {"localhost:", 403},
      {"localhost:80x", 403},
      {"[::1]", 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host == nullptr ? "(none)" : c.host);
    std::string raw = "GET /echo HTTP/1.1\r\n";
    if (c.host != nullptr) absl::StrAppend(&raw, "Host: ", c.host, "\r\n");
    raw += "\r\n";
    Reply r = MustExchange(raw);
    EXPECT_EQ(c.status, r.status);
    if (c.status == 403) {
      EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
      EXPECT_FALSE(r.keep_alive);
    }
  }
  EXPECT_EQ(6, handled_.load());
}

TEST_F(ServerTest, TricklingClientIsCutWhenTheReadDeadlineRunsOut) {
  ServerOptions options;
  options.read_timeout = absl::Milliseconds(600);
  Start(options);
  auto c = Connection::Open(port_);
  ASSERT_TRUE(c.ok());
  // Bytes keep coming, well within any per-read idle limit, yet the request never completes.
  const std::string raw = testing::Request("GET", "/echo", "X-Slow: " + std::string(200, 's'));
  bool closed = false;
  for (size_t i = 0; i < raw.size() && !closed; ++i) {
    if (!(*c)->Send(raw.substr(i, 1)).ok()) break;
    closed = (*c)->WaitClosed(absl::Milliseconds(50));
  }
  EXPECT_TRUE(closed || (*c)->WaitClosed(absl::Seconds(5)));
  EXPECT_EQ(0, handled_.load());
  ExpectStillServing();
}

TEST_F(ServerTest, IdleKeptAliveConnectionIsClosedByTheReadDeadline) {
  ServerOptions options;
  options.read_timeout = absl::Milliseconds(300);
  Start(options);
  auto c = Connection::Open(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Send(testing::Request("GET", "/echo")).ok());
  ASSERT_TRUE((*c)->Read().ok());
  EXPECT_TRUE((*c)->WaitClosed(absl::Seconds(5)));
}

TEST_F(ServerTest, ListenFailsWhenThePortIsTaken) {
  Start();
  Server second("127.0.0.1", port_, [](Response&, const Request&) {});
  absl::Status s = second.ListenAndServe();
  EXPECT_EQ(absl::StrCat("listen tcp 127.0.0.1:", port_, ": bind: Address already in use"),
            std::string(s.message()));
  ExpectStillServing();
}

TEST_F(ServerTest, ShutdownEndsServingAndClosesConnections) {
  Start();
  auto c = Connection::Open(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Send(testing::Request("GET", "/echo")).ok());
  ASSERT_TRUE((*c)->Read().ok());
  server_->Shutdown();
  serving_.join();
  EXPECT_EQ("http: Server closed", std::string(result_.message()));
  EXPECT_TRUE((*c)->WaitClosed(absl::Seconds(5)));
}

}  // namespace
}  // namespace dulm::http
