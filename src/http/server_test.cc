/*
 * Drives a running server through loopback sockets, often with raw request bytes, and checks what
 * a client sees: status, headers, body and whether the connection closes. The base fixture serves
 * on a thread of its own, and two of its routes count the requests they handle, so a test can tell
 * that a refused request never reached the handler. A second fixture allows four connections and
 * keeps its clients in opening order, to follow which one is closed for a newcomer. The uid test
 * builds its own server because its handler needs the caller's Peer.
 */
#include "http/server.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "http/test_client.h"
#include "platform/testing/wait.h"

namespace dulm::http {
namespace {

using testing::Connection;
using testing::Exchange;
using testing::Reply;

// A server on an ephemeral loopback port whose one route echoes what it got.
class ServerTest : public ::testing::Test {
 protected:
  // Routes go in before the server exists, so no request can meet a half-filled router. A failed
  // Listen ends Start with no thread running and port_ still 0.
  void Start(ServerOptions options = {}) {
    router_.Handle("/throw", {"GET"}, [](Response&, const Request&) {
      throw std::runtime_error("handler failed");
    });
    // Sets the header named in X-Name to the value in X-Value, each with its escapes
    // \r, \n and \0 read as the bytes they name.
    router_.Handle("/header", {"GET"}, [](Response& w, const Request& r) {
      // A real CR, LF or NUL in the request would break the request's own header lines, so the
      // bytes travel as two-character escapes and become real here.
      auto unescape = [](std::string s) {
        for (auto [from, to] : {std::pair{"\\r", '\r'}, {"\\n", '\n'}, {"\\0", '\0'}}) {
          // Puts one byte in place of the two found, so the string shrinks with each round and the
          // loop ends.
          for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, 2, 1, to);
        }
        return s;
      };
      w.set(unescape(std::string(r["X-Name"])), unescape(std::string(r["X-Value"])));
      w.body() = "set";
    });
    // A reply larger than the socket buffers hold: a client that reads none of it keeps the
    // server writing.
    router_.Handle("/big", {"GET"}, [this](Response& w, const Request&) {
      // Counted on entry, before the 16 MiB body is built, so a test that sees the count knows the
      // request has arrived in full.
      big_.fetch_add(1);
      w.body() = std::string(16 << 20, 'b');
    });
    // "get" is listed beside "GET" because method names are case-sensitive. HEAD is left out, so
    // it gets 405 here.
    router_.Handle("/echo", {"GET", "POST", "BREW", "get"}, [this](Response& w, const Request& r) {
      handled_.fetch_add(1);
      w.body() = absl::StrCat(std::string(r.method_string()), " ", r.body().size());
    });
    server_ = std::make_unique<Server>(
        "127.0.0.1", 0, [this](Response& w, const Request& r) { router_.ServeHTTP(w, r); },
        options);
    // Listening comes before the thread starts: port() is 0 until then, and a client that connects
    // early finds a bound socket instead of a refusal.
    ASSERT_TRUE(server_->Listen().ok());
    serving_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    port_ = server_->port();
  }

  // Shutdown must come first, since ListenAndServe returns only after it and join would otherwise
  // wait forever. A test may already have shut down and joined; the joinable check covers that.
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  // On failure the caller gets an empty Reply, so its own checks fail too but the test goes on to
  // its next case. The message shows at most 60 bytes of the request because some carry a body of
  // 1 MiB.
  Reply MustExchange(const std::string& raw) {
    absl::StatusOr<Reply> reply = Exchange(port_, raw);
    EXPECT_TRUE(reply.ok()) << reply.status() << " for " << raw.substr(0, 60);
    return reply.ok() ? *reply : Reply{};
  }

  // The server still answers a plain request on a new connection.
  void ExpectStillServing() {
    // This request goes through /echo and raises handled_ by one, so a test that checks the count
    // does so before calling this.
    Reply r = MustExchange(testing::Request("GET", "/echo"));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("GET 0", r.body);
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  // Written by the serving thread when ListenAndServe returns; read it only after joining
  // serving_.
  absl::Status result_;
  uint16_t port_ = 0;
  // Requests that reached the /echo handler. Atomic because I/O threads raise it while the test
  // thread reads it.
  std::atomic<int> handled_{0};
  std::atomic<int> big_{0};  // requests for /big handled
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnectionAndLabelsText) {
  Start();
  auto c = Connection::Open(port_);
  ASSERT_TRUE(c.ok());
  // Two requests in one write (pipelined), then a third.
  ASSERT_TRUE((*c)->Send(testing::Request("GET", "/echo") +
                         testing::Request("POST", "/echo", "", "abc")).ok());
  // Replies come in the order of the requests. The second body, "abc", gives "POST 3", which also
  // shows that the first request was cut off at the right byte.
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
  // The path exists but the method is not listed, hence 405; a reply to HEAD carries no body even
  // then.
  Reply head = MustExchange(testing::Request("HEAD", "/echo"));
  EXPECT_EQ(405, head.status);
  EXPECT_EQ("", head.body);
  // A hyphen is legal in a method token, so this is a well-formed request that the router turns
  // down with 405, not a malformed one answered 400.
  Reply unknown = MustExchange(testing::Request("M-SEARCH", "/echo"));
  EXPECT_EQ(405, unknown.status);
  EXPECT_EQ(404, MustExchange(testing::Request("GET", "/other")).status);
}

TEST_F(ServerTest, ExpectContinueGetsLeaveToSendTheBody) {
  Start();
  auto c = Connection::Open(port_);
  ASSERT_TRUE(c.ok());
  // The four body bytes are held back until the interim reply has been read. Sent together with
  // the header, they would hide a server that asks for the body too late.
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
  // No reply is expected, just the end of the connection; the exception must not leave the I/O
  // thread, which would end the whole process.
  EXPECT_TRUE((*c)->WaitClosed(absl::Seconds(5)));
  ExpectStillServing();
}

TEST_F(ServerTest, HttpOneZeroWithoutKeepAliveIsClosedAfterTheReply) {
  Start();
  auto c = Connection::Open(port_);
  ASSERT_TRUE(c.ok());
  // HTTP/1.0 closes by default, the reverse of 1.1, so the request needs no Connection header to
  // be the last.
  ASSERT_TRUE((*c)->Send("GET /echo HTTP/1.0\r\nHost: localhost\r\n\r\n").ok());
  absl::StatusOr<Reply> r = (*c)->Read();
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ("GET 0", r->body);
  EXPECT_TRUE((*c)->WaitClosed(absl::Seconds(5)));
}

// Each refusal closes its connection and leaves the server serving.
TEST_F(ServerTest, LimitsAndAmbiguousFramingAreRefusedAndCloseTheConnection) {
  Start();
  // The value and its name make 8209 bytes with the line end, over the 8192 limit before the rest
  // of the header is counted.
  const std::string big_header = "X-Big: " + std::string(8200, 'a') + "\r\n";
  const std::string mib(1024 * 1024, 'b');
  // Both oversized bodies are one byte over the limit. The declared one sends no body, so the
  // length alone must be refused. The chunked one announces no total: hex 100000 is 1048576 bytes,
  // exactly the limit, and the next one-byte chunk crosses it.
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
    // A fresh connection per case, since each refusal ends the one it came on.
    auto conn = Connection::Open(port_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->Send(c.raw).ok());
    absl::StatusOr<Reply> r = (*conn)->Read();
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(c.status, r->status);
    EXPECT_FALSE(r->keep_alive);
    EXPECT_TRUE((*conn)->WaitClosed(absl::Seconds(5)));
  }
  // None of the cases may reach the handler. Checked before the next line, which itself makes the
  // count 1.
  EXPECT_EQ(0, handled_.load());
  ExpectStillServing();
}

TEST_F(ServerTest, LargestAllowedHeaderAndBodyAreServed) {
  Start();
  // A header block of just under 8 KiB in all.
  std::string raw = testing::Request("GET", "/echo", "X-Big: " + std::string(7900, 'a') + "\r\n");
  // The filler line takes 7909 bytes, leaving 283 for what the request helper adds; this check
  // catches a helper that grows past that, which would turn the expected 200 into a 431.
  ASSERT_LT(raw.size(), 8192u);
  EXPECT_EQ(200, MustExchange(raw).status);
  // Exactly 1048576 bytes: the body limit is inclusive, and one byte more is refused in the test
  // above.
  EXPECT_EQ("POST 1048576",
            MustExchange(testing::Request("POST", "/echo", "", std::string(1024 * 1024, 'b'))).body);
  // The handler counts the decoded body, so the chunk sizes and line ends around "abc" do not show
  // in the 3.
  EXPECT_EQ("POST 3",
            MustExchange("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked"
                         "\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
                .body);
}

TEST_F(ServerTest, HostHeaderMustNameTheLoopbackServer) {
  Start();
  // The port is checked for form and range, not against port_, so 50042 and 65535 pass while 0,
  // 65536 and an empty port fail. A name must match as a whole: a loopback name as the first part
  // of a longer one is refused.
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
      {"127.0.0.1:65535", 200},
      {"127.0.0.1:99999", 403},
      {"127.0.0.1:65536", 403},
      {"localhost:0", 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host == nullptr ? "(none)" : c.host);
    // Built by hand so that the Host line can be missing altogether, a different case from one
    // that is present but empty.
    std::string raw = "GET /echo HTTP/1.1\r\n";
    if (c.host != nullptr) absl::StrAppend(&raw, "Host: ", c.host, "\r\n");
    raw += "\r\n";
    Reply r = MustExchange(raw);
    EXPECT_EQ(c.status, r.status);
    if (c.status == 403) {
      // Without this header a browser does not let a page of another origin read the refusal.
      EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
      EXPECT_FALSE(r.keep_alive);
    }
  }
  // Seven rows expect 200; a higher count would mean that a refused request had still run the
  // handler.
  EXPECT_EQ(7, handled_.load());
}

TEST_F(ServerTest, AbsoluteFormTargetMustNameTheLoopbackServer) {
  Start();
  const struct {
    const char* target;
    int status;
  } kCases[] = {
      {"http://127.0.0.1:50042/echo", 200},
      {"HTTP://localhost/echo?x", 200},
      {"http://evil.example/echo", 403},
      {"https://evil.example:50042/echo", 403},
      {"http://127.0.0.1@evil.example/echo", 403},
      {"http://127.0.0.1:99999/echo", 403},
      {"http:///echo", 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.status, MustExchange(testing::Request("GET", c.target)).status);
  }
  EXPECT_EQ(2, handled_.load());
}

// A web page of another site is refused before any handler runs; what a local program sends
// is served.
TEST_F(ServerTest, CrossSiteRequestsAreRefusedBeforeRouting) {
  Start();
  const struct {
    const char* headers;
    int status;
  } kCases[] = {
      {"", 200},
      {"Origin: http://127.0.0.1:18099\r\n", 200},
      {"Origin: http://127.0.0.1\r\n", 200},
      {"Origin: https://127.1.2.3:8443\r\n", 200},
      {"Origin: http://LOCALHOST:3000\r\n", 200},
      {"Origin: http://[::1]:18099\r\n", 200},
      {"Origin: null\r\n", 200},
      {"Origin: file://\r\n", 200},
      {"Origin: chrome-extension://abcdef\r\n", 200},
      {"Origin: app://companion\r\n", 200},
      {"Origin: http://127.0.0.1:18099\r\nSec-Fetch-Site: same-site\r\n", 200},
      {"Origin: http://127.0.0.1:18099\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"Sec-Fetch-Site: same-site\r\n", 200},
      {"Sec-Fetch-Site: none\r\n", 200},
      {"Origin: https://evil.example\r\n", 403},
      {"Origin: HTTP://evil.example:80\r\n", 403},
      {"Origin: http://127.0.0.1.evil.example\r\n", 403},
      {"Origin: http://localhost.evil.example\r\n", 403},
      {"Origin: http://128.0.0.1\r\n", 403},
      {"Origin: http://127.0.0.256\r\n", 403},
      {"Origin: http://127.0.0\r\n", 403},
      {"Origin: http://[::2]\r\n", 403},
      {"Origin: http://127.0.0.1:99999\r\n", 403},
      {"Origin: http://\r\n", 403},
      {"Origin: http://127.0.0.1\r\nOrigin: http://evil.example\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Sec-Fetch-Site: Cross-Site\r\n", 403},
      // Another site's page, whatever Origin it shows: a sandboxed frame, a file, an extension.
      {"Origin: null\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Origin: file://\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Origin: chrome-extension://abcdef\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Origin: http://127.0.0.1:18099\r\nSec-Fetch-Site: cross-site\r\n", 403},
  };
  // Counted from the table, so rows can be added without changing the final check.
  int served = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.headers);
    Reply r = MustExchange(testing::Request("POST", "/echo", c.headers, "x"));
    EXPECT_EQ(c.status, r.status);
    if (c.status == 200) ++served;
    if (c.status == 403) {
      EXPECT_FALSE(r.keep_alive);
    }
  }
  EXPECT_EQ(served, handled_.load());
}

TEST_F(ServerTest, HeaderThatWouldSplitTheReplyGives500AndCloses) {
  Start();
  // The doubled backslashes send the escapes as text, for the handler to turn into bytes. Written
  // out as they are, the first bad value would end its line after "a" and start a Set-Cookie
  // header of its own. The last row does the same through the name.
  const struct {
    const char* name;
    const char* value;
    int status;
  } kCases[] = {
      {"X-Ok", "plain value", 200},
      {"X-Bad", "a\\r\\nSet-Cookie: evil=1", 500},
      {"X-Bad", "a\\nSet-Cookie: evil=1", 500},
      {"X-Bad", "a\\rb", 500},
      {"X-Bad", "a\\0b", 500},
      {"X-Bad\\r\\nSet-Cookie", "evil=1", 500},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    auto conn = Connection::Open(port_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->Send(testing::Request(
        "GET", "/header", absl::StrCat("X-Name: ", c.name, "\r\nX-Value: ", c.value, "\r\n"))).ok());
    absl::StatusOr<Reply> r = (*conn)->Read();
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(c.status, r->status);
    EXPECT_FALSE(r->HasHeader("Set-Cookie"));
    if (c.status == 500) {
      // The 500 must be a new reply, with neither the handler's header nor its body "set" carried
      // over.
      EXPECT_FALSE(r->HasHeader("X-Bad"));
      EXPECT_NE("set", r->body);
      EXPECT_TRUE((*conn)->WaitClosed(absl::Seconds(5)));
    }
  }
  // The redirect of a path that decodes to a line end, end to end.
  Reply redirect = MustExchange(testing::Request("GET", "//x%0d%0aSet-Cookie:%20evil=1"));
  // The doubled slash makes the router redirect to the cleaned path. The line end stays
  // percent-encoded in Location (%0d comes back as %0D), so the value holds no raw CR or LF and
  // the reply goes out as 301, not 500.
  EXPECT_EQ(301, redirect.status);
  EXPECT_EQ("/x%0D%0ASet-Cookie:%20evil=1", redirect.Header("Location"));
  EXPECT_FALSE(redirect.HasHeader("Set-Cookie"));
  ExpectStillServing();
}

// Four connections on a server that allows four, each served once: they wait in the order
// their replies went out.
class ConnectionCapTest : public ServerTest {
 protected:
  // Starts the server itself, so tests on this fixture do not call Start.
  void SetUp() override {
    ServerOptions options;
    options.max_connections = 4;
    Start(options);
  }

  // A failed open still adds a null entry, which keeps indexes equal to the opening order; the
  // helpers below answer false for null. The returned pointer stays valid as the vector grows,
  // because the vector moves the owners, not the connections.
  Connection* Open() {
    auto c = Connection::Open(port_);
    EXPECT_TRUE(c.ok()) << c.status();
    conns_.push_back(c.ok() ? std::move(*c) : nullptr);
    return conns_.back().get();
  }

  // Sends a GET and reads its reply: afterwards the connection waits for its next request.
  bool Served(Connection* c) {
    if (c == nullptr || !c->Send(testing::Request("GET", "/echo")).ok()) return false;
    absl::StatusOr<Reply> r = c->Read();
    return r.ok() && r->body == "GET 0";
  }

  // Sends a whole request whose reply it does not read: the server is then busy writing it.
  bool Busy(Connection* c) {
    // True means that the bytes were sent, not that the server has them; big_ tells when they
    // arrived. "Connection: close" makes the connection end once its reply is read.
    return c != nullptr &&
           c->Send(testing::Request("GET", "/big", "Connection: close\r\n")).ok();
  }

  // Sends the header of a POST whose 100-byte body it holds back.
  bool BodyHeldBack(Connection* c) {
    return c != nullptr &&
           c->Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n").ok();
  }

  // In opening order, and still open when TearDown shuts the server down, since a fixture's
  // members are destroyed after it.
  std::vector<std::unique_ptr<Connection>> conns_;
};

TEST_F(ConnectionCapTest, NewConnectionClosesTheOneThatWaitedLongest) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Served(Open()));
  ASSERT_TRUE(Served(conns_[0].get()));  // now the newest to wait
  // The waiting order is now 1, 2, 3, 0, so the fifth connection must push out 1, not the first
  // one opened.
  Connection* fifth = Open();
  EXPECT_TRUE(conns_[1]->WaitClosed(absl::Seconds(5)));
  EXPECT_TRUE(Served(fifth));
  // Serving these again makes the order fifth, 0, 2, 3, which the next step relies on.
  for (size_t i : {0, 2, 3}) EXPECT_TRUE(Served(conns_[i].get())) << i;
  // A connection that never sent anything counts as waiting too.
  Connection* silent = Open();
  // Opening the silent connection pushed out the fifth and left 0, 2, 3, silent, so the sixth
  // closes 0. Were the silent one not counted, three would be open and nothing would need closing.
  Connection* sixth = Open();
  EXPECT_TRUE(conns_[0]->WaitClosed(absl::Seconds(5)));
  EXPECT_TRUE(Served(sixth));
  (void)silent;
}

TEST_F(ConnectionCapTest, NewConnectionIsClosedAtOnceWhenAllAreBusyWithARequest) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Busy(Open()));
  // Without this wait a request might still be on its way, its connection would count as waiting,
  // and the next one would replace it instead of being refused.
  ASSERT_TRUE(dulm::testing::WaitFor([&] { return big_.load() == 4; })) << "the requests arrived";
  Connection* refused = Open();
  EXPECT_TRUE(refused->WaitClosed(absl::Seconds(5)));
  for (int i = 0; i < 4; ++i) {
    // The replies are read only now, after the refusal; their full 16 MiB shows that the newcomer
    // cost none of the busy connections its reply.
    absl::StatusOr<Reply> done = conns_[i]->Read();
    ASSERT_TRUE(done.ok()) << done.status();
    EXPECT_EQ(16u << 20, done->body.size());
  }
  ExpectStillServing();
}

// A request whose body has not arrived does not hold its connection: connections that sent a
// header and hold their body back are closed for newer ones, oldest first, so that they cannot
// lock a caller out.
TEST_F(ConnectionCapTest, HeaderWithoutItsBodyStaysEvictable) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(BodyHeldBack(Open()));
  for (int i = 0; i < 4; ++i) {
    // Each newcomer is served and so has waited less long than the held-back ones. The first round
    // closes 0 and leaves 1, 2, 3 and the newcomer, the second closes 1, and so on.
    Connection* next = Open();
    EXPECT_TRUE(conns_[i]->WaitClosed(absl::Seconds(5))) << i;
    EXPECT_TRUE(Served(next)) << i;
  }
  // The four GETs of the newcomers; no POST ran without its body.
  EXPECT_EQ(4, handled_.load());
}

// Once its header is complete, a request's body has body_timeout to arrive, whatever is left
// of read_timeout.
TEST_F(ServerTest, BodyThatDoesNotArriveInTimeClosesTheConnection) {
  ServerOptions options;
  // Far longer than the 10 seconds waited below, so a close within them cannot come from the read
  // deadline.
  options.read_timeout = absl::Seconds(30);
  options.body_timeout = absl::Milliseconds(300);
  Start(options);
  // The second round has the server send "100 Continue" first, which must not free the body from
  // its deadline.
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    auto c = Connection::Open(port_);
    ASSERT_TRUE(c.ok());
    // Four of the 100 announced bytes arrive: a body that has begun is still held to the deadline.
    ASSERT_TRUE((*c)->Send(absl::StrCat("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                        "Content-Length: 100\r\n", expect, "\r\n", "part"))
                    .ok());
    EXPECT_TRUE((*c)->WaitClosed(absl::Seconds(10)));
  }
  // A body that comes in time is read as before.
  EXPECT_EQ("POST 3", MustExchange(testing::Request("POST", "/echo", "", "abc")).body);
  EXPECT_EQ(1, handled_.load());
}

// What the handler of /uid saw of its caller: "found 4242", "late", "gone".
std::string UidText(const Peer& p) {
  switch (p.uid_state) {
    case Peer::Uid::kFound: return "found " + std::to_string(p.uid);
    case Peer::Uid::kLate: return "late";
    case Peer::Uid::kGone: return "gone";
    case Peer::Uid::kNotAsked: return "not asked";
  }
  // Reached when uid_state holds none of the values above.
  return "?";
}

// The caller's uid is looked up once per connection, whatever the requests on it; when the
// lookups do not keep up (here: the first never ends), callers are served at once, or after
// lookup_wait, as not known, and nothing waits on the lookups.
TEST(ServerUidTest, LookedUpOncePerConnectionAndNeverWaitedFor) {
  // The lookup uses these by reference from the server's own thread, so they are declared before
  // the server and outlive it.
  std::atomic<int> lookups{0};
  absl::Notification release;
  std::atomic<bool> block{false};
  ServerOptions options;
  options.queued_lookups = 2;
  options.lookup_wait = absl::Milliseconds(50);
  options.look_up_uid = [&](const Peer& p) -> std::optional<uint32_t> {
    // Counted before it may block, so a lookup that never ends is counted as well.
    lookups.fetch_add(1);
    if (block) release.WaitForNotification();
    if (p.port == 0) return std::nullopt;
    return 4242;
  };
  Server server("127.0.0.1", 0, [](Response& w, const Request&, const Peer& p) {
    w.body() = UidText(p);
  }, options);
  ASSERT_TRUE(server.Listen().ok());
  std::thread serving([&] { (void)server.ListenAndServe(); });

  auto c = Connection::Open(server.port());
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*c)->Send(testing::Request("GET", "/uid")).ok());
    absl::StatusOr<Reply> r = (*c)->Read();
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ("found 4242", r->body);
  }
  // Three requests on one connection, one lookup: the later two were answered from the first
  // result.
  EXPECT_EQ(1, lookups.load());

  // Set once the first connection's lookup is done, so it holds up the lookups of new connections
  // alone.
  block = true;
  // One lookup blocked, two queued, the rest refused: all served, none known.
  for (int i = 0; i < 8; ++i) {
    // Each exchange opens a connection of its own, so eight lookups are asked for: one blocks, two
    // fill the queue and five find it full.
    absl::StatusOr<Reply> r = Exchange(server.port(), testing::Request("GET", "/uid"));
    ASSERT_TRUE(r.ok()) << i << ": " << r.status();
    EXPECT_EQ("late", r->body) << i;
  }
  // At most the finished one, the blocked one and the two queued; the five turned away must never
  // be looked up.
  EXPECT_LE(lookups.load(), 4);
  // Comes before the shutdown because a lookup is still waiting inside the callback. A
  // notification stays set, so queued lookups that run later pass straight through although block
  // is still true.
  release.Notify();
  server.Shutdown();
  serving.join();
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
  // At 50 ms a byte, the 600 ms run out after about a dozen bytes, long before the request could
  // end.
  for (size_t i = 0; i < raw.size() && !closed; ++i) {
    // A send can fail because the server has already closed; the check after the loop then
    // confirms the close.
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
  // No second request is sent: waiting for one counts against read_timeout too, here 300 ms.
  EXPECT_TRUE((*c)->WaitClosed(absl::Seconds(5)));
}

TEST_F(ServerTest, ListenFailsWhenThePortIsTaken) {
  Start();
  Server second("127.0.0.1", port_, [](Response&, const Request&) {});
  // Listen was not called, so this call binds, fails and returns on the test's own thread.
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
  // Joined here rather than in TearDown, because result_ may be read only once the thread has
  // ended.
  serving_.join();
  EXPECT_EQ("http: Server closed", std::string(result_.message()));
  EXPECT_TRUE((*c)->WaitClosed(absl::Seconds(5)));
}

}  // namespace
}  // namespace dulm::http
