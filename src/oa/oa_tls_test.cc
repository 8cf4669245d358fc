// The OA client against the stand-in server dulm-oa-dev over real TLS on loopback.

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "config/config.h"
#include "oa/black.h"
#include "oa/endpoint.h"
#include "oa/token.h"
#include "oa/transport.h"
#include "oa/warn.h"
#include "platform/sync/mutex.h"
#include "platform/testing/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/jwt.h"
#include "platform/testing/oa_dev_server.h"
#include "platform/testing/temp_dir.h"
#include "platform/textform/textform.h"
#include "utils/time.h"

namespace dulm::oa {
namespace {

using dulm::testing::Base64Url;
using dulm::testing::Lines;
using dulm::testing::OaDevServer;
using dulm::testing::ReadFile;
using dulm::testing::TestEnvDir;
using dulm::testing::TokenExpiringIn;
using dulm::testing::WriteFile;

// The answer body the tests serve unless they write another. Its concurrence is the string
// "false"; a bare boolean there makes the client refuse the whole answer, as
// UnusableAnswersGiveTheEmptyRecord shows.
constexpr char kGoodBlackList[] =
    R"({"queryDiskIllegalSoftware":{"rows":[{"name":"N","illegalSoftwareName":"n.exe",)"
    R"("concurrence":"false"}],"results":1},"success":true})";
// The rendering of the record that GetBlackList gives when it has no usable answer. Tests compare
// the whole text, so a leftover row or a true Success would show.
constexpr char kEmptyRender[] = "{QueryDiskIllegalSoftware:{Rows:[] Results:0} Success:false}";

std::string Render(const config::BlackList& bl) {
  return textform::ToString(bl, textform::Verb{'v', true});
}

// Each test gets its own directory, a token good for an hour and a captured log. Serve starts a
// server and sets endpoint_, which Fetch and Upload then use, so a test calls Serve or fills
// endpoint_ before either. Token, log output and OaOpenAt belong to the process-wide config, not
// to the fixture, which is why TearDown puts them back.
class OaTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running. With an empty path the files
    // below would be written at the root of the file system.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    WriteFile(dir_ + "/blacklist.json", kGoodBlackList);
    token_ = TokenExpiringIn(3600);
    config::Get().Token.Set(token_);
    config::Log().SetOutput(&log_);
  }
  void TearDown() override {
    // Runs after every test of the fixture, so any new log line that shows the token fails the
    // test that caused it. It looks for the token made in SetUp, not for one that a test sets
    // later.
    for (const std::string& line : log_.Lines()) {
      EXPECT_EQ(std::string::npos, line.find(token_)) << "token logged: " << line;
    }
    // The log must let go of log_ here, since the fixture and its members are destroyed right
    // after TearDown.
    config::Log().SetOutput(nullptr);
    config::Get().Token.Set("");
    // Lifts any hold left by a Retry-After; otherwise the next test in this process would find its
    // requests held back.
    config::Get().OaOpenAt.Set(absl::InfinitePast());
  }

  // Starts a server with the extra flags and points the client at it.
  std::unique_ptr<OaDevServer> Serve(std::vector<std::string> extra = {},
                                     absl::Duration timeout = absl::Seconds(10)) {
    // The counter gives server1, server2 and so on, so a test that starts one server per case
    // never meets an existing directory or the uploads of an earlier case.
    const std::string dir = dir_ + "/server" + std::to_string(++servers_);
    EXPECT_EQ(0, mkdir(dir.c_str(), 0755));
    auto server = std::make_unique<OaDevServer>(dir_ + "/blacklist.json", dir, std::move(extra));
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns one.
    EXPECT_NE(0, server->port()) << "dulm-oa-dev did not start";
    // Replaces the whole endpoint, so a test that changes another field, such as longest_wait,
    // must do it after Serve.
    endpoint_ = {server->url(), TestEnvDir() + "/ca.pem", timeout};
    return server;
  }

  // The client's two calls, against endpoint_.
  config::BlackList Fetch() { return GetBlackList(env::Env::Default(), endpoint_); }
  // The findings are JSON texts already built by WarnInfoText, and reported is a time in Unix
  // seconds.
  absl::Status Upload(const std::vector<std::string>& findings, int64_t reported) {
    return UpdateWarnLists(findings, reported, endpoint_);
  }

  dulm::testing::TempDir tmp_{"dulm-oa-tls"};
  std::string dir_;
  std::string token_;
  int servers_ = 0;
  dulm::testing::LogCapture log_;  // config::Log(), from SetUp on
  Endpoint endpoint_;  // the last server started
};

TEST_F(OaTlsTest, GoodBlackList) {
  auto server = Serve();
  EXPECT_EQ(
      "{QueryDiskIllegalSoftware:{Rows:[{Name:N IllegalSoftwareName:n.exe Concurrence:false}] "
      "Results:1} Success:true}",
      Render(Fetch()));
  EXPECT_TRUE(log_.Lines("error").empty());
  // The request as the server read it: the token as held, no scheme word; the 97-byte query.
  const std::vector<nlohmann::json> reqs = server->Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("POST", reqs[0]["method"]);
  EXPECT_EQ("/graphql.json", reqs[0]["target"]);
  EXPECT_EQ(token_, reqs[0]["authorization"]);
  EXPECT_EQ("text/plain; charset=utf-8", reqs[0]["content_type"]);
  EXPECT_EQ(std::string(internal::kBlackListQuery), reqs[0]["body"]);
}

TEST_F(OaTlsTest, UnusableAnswersGiveTheEmptyRecord) {
  const std::string bool_concurrence =
      R"({"queryDiskIllegalSoftware":{"rows":[{"name":"N","illegalSoftwareName":"n.exe",)"
      R"("concurrence":true}],"results":1},"success":true})";
  // The rows show the order of the checks: malformed JSON is reported with status 201 but not with
  // 500, so a 201 body is decoded before the status rules it out. In the deep row {"x": takes
  // offsets 0 to 4 and is level 1; the brackets at 5 to 67 are levels 2 to 64, so the one at 68 is
  // the first too deep.
  const struct {
    const char* what;
    std::vector<std::string> flags;
    std::string blacklist;
    const char* error;  // part of the one "GetBlackList: " line; nullptr: no line
  } kCases[] = {
      {"text/html", {"--content-type", "text/html"}, kGoodBlackList, nullptr},
      {"no content type", {"--content-type", ""}, kGoodBlackList, nullptr},
      {"boolean Concurrence", {}, bool_concurrence,
       "GetBlackList: json: cannot unmarshal bool into field QdistRow.Concurrence"},
      {"malformed JSON", {}, R"({"success":tru)", "GetBlackList: json: parse error"},
      {"401", {"--status", "401"}, kGoodBlackList, nullptr},
      {"500", {"--status", "500"}, kGoodBlackList, nullptr},
      {"500 with malformed JSON", {"--status", "500"}, "{", nullptr},
      {"201 is decoded but not used", {"--status", "201"}, kGoodBlackList, nullptr},
      {"201 with malformed JSON", {"--status", "201"}, "{", "GetBlackList: json: "},
      // 200 KB nested 100,000 deep: the document that read answers before crashed on it.
      {"nested 100,000 deep", {},
       R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"success":true})",
       "GetBlackList: json: parse error at offset 68: arrays and objects nested deeper than 64"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir_ + "/blacklist.json", c.blacklist);
    // The log gathers lines over all cases of the test, so each case compares with the count from
    // before its own request.
    const size_t before = log_.Lines("error").size();
    auto server = Serve(c.flags);
    EXPECT_EQ(kEmptyRender, Render(Fetch()));
    // Exactly one request also shows that a refused answer is not asked for again.
    EXPECT_EQ(1u, server->Requests().size());
    const std::vector<std::string> errors = log_.Lines("error");
    if (c.error == nullptr) {
      EXPECT_EQ(before, errors.size());
    } else {
      ASSERT_EQ(before + 1, errors.size());
      EXPECT_NE(std::string::npos, errors.back().find(c.error)) << errors.back();
    }
  }
}

TEST_F(OaTlsTest, TokenDecidesWhetherTheQueryIsSent) {
  const std::string future = TokenExpiringIn(3600);
  const std::string good_claims = future.substr(future.find('.') + 1);
  // The client looks only at the form of the token and its exp claim, which must be a number still
  // ahead. It does not judge the signature or the algorithm, so those two rows are sent, and this
  // server, started without --token, answers them with the good list.
  const struct {
    const char* what;
    std::string token;
    bool sent;
  } kCases[] = {
      {"empty", "", false},
      {"expired", TokenExpiringIn(-60), false},
      {"valid", future, true},
      {"no exp", Base64Url("{}") + "." + Base64Url(R"({"sub":"x"})") + ".s", false},
      {"exp 0", Base64Url("{}") + "." + Base64Url(R"({"exp":0})") + ".s", false},
      {"exp a string", Base64Url("{}") + "." + Base64Url(R"({"exp":"9999999999"})") + ".s",
       false},
      {"wrong signature", TokenExpiringIn(3600, "HS256", "AAAAAAAA"), true},
      {"unknown alg", TokenExpiringIn(3600, "XYZ999"), true},
      {"two parts", future.substr(0, future.rfind('.')), false},
      {"bad base64", "e30.%%%." + good_claims, false},
  };
  auto server = Serve();
  size_t sent = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    config::Get().Token.Set(c.token);
    const config::BlackList bl = Fetch();
    EXPECT_EQ(c.sent, bl.Success);
    if (c.sent) ++sent;
    // One server takes all cases, so its list grows and sent is the running total. A case held
    // back must leave the count as it was, and ASSERT makes sure that back() below is the request
    // of this case.
    ASSERT_EQ(sent, server->Requests().size());
    if (c.sent) {
      EXPECT_EQ(c.token, server->Requests().back()["authorization"]);
    }
  }
  // A query held back for its token is silent: it leaves no error line.
  EXPECT_TRUE(log_.Lines("error").empty());
}

TEST_F(OaTlsTest, UnverifiedServersAreRefusedBeforeAnythingIsSent) {
  auto server = Serve();
  const struct {
    const char* what;
    std::string url;
    std::string ca;
  } kCases[] = {
      {"certificate from another CA", server->url(), TestEnvDir() + "/other-ca.pem"},
      {"host name not in the certificate", "https://localhost:" + std::to_string(server->port()),
       TestEnvDir() + "/ca.pem"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The timeout is left at its default here; only the address and the CA file matter, as the
    // handshake is meant to fail.
    endpoint_ = {c.url, c.ca};
    const size_t before = log_.Lines("error").size();
    EXPECT_EQ(kEmptyRender, Render(Fetch()));
    const std::vector<std::string> errors = log_.Lines("error");
    ASSERT_EQ(before + 1, errors.size());
    // The log writes its message in quotes and escapes those inside, so the text sought has a
    // backslash before each quote. The status message checked further down has plain quotes.
    EXPECT_NE(std::string::npos,
              errors.back().find("GetBlackList: Post \\\"" + c.url + "/graphql.json\\\": "))
        << errors.back();

    const absl::Status s = Upload({}, 1721830778);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(0u, std::string(s.message()).find("Post \"" + c.url + "/graphql.json\": "))
        << s;
  }
  EXPECT_TRUE(server->Requests().empty());  // the token never left the client
  EXPECT_TRUE(ReadFile(server->uploads()).empty());
}

TEST_F(OaTlsTest, ServerThatNeverAnswersEndsInAnError) {
  // The server would wait an hour; the 500 ms limit of the endpoint has to end each call.
  auto server = Serve({"--delay", "3600"}, absl::Milliseconds(500));
  EXPECT_EQ(kEmptyRender, Render(Fetch()));
  ASSERT_EQ(1u, log_.Lines("error").size());
  EXPECT_NE(std::string::npos, log_.Lines("error")[0].find("GetBlackList: Post "));

  const absl::Status s = Upload({}, 1721830778);
  // Upload hands the cause back as a status, while Fetch gives just a record, so for the query the
  // log line is the only sign of the failure.
  EXPECT_EQ(absl::StatusCode::kDeadlineExceeded, s.code()) << s;
  ASSERT_EQ(2u, log_.Lines("error").size());
  // The error lines of an upload start with "UpdateBlackList: ", although the function called is
  // UpdateWarnLists.
  EXPECT_NE(std::string::npos, log_.Lines("error")[1].find("UpdateBlackList: Post "));
}

// A 503 with Retry-After holds every later request, of either kind, until that time (nothing
// is sent meanwhile); the requests then go as before, gzip accepted.
TEST_F(OaTlsTest, RetryAfterHoldsEveryRequestUntilItsTime) {
  // One busy answer asking for 30 seconds; requests after it get the normal answers.
  auto server = Serve({"--busy", "1:30"});
  const absl::Time before = absl::Now();
  EXPECT_EQ(kEmptyRender, Render(Fetch()));  // the 503
  // The client sets the hold somewhere between the two readings of the clock, so it must lie from
  // 30 seconds after the first to 30 seconds after the second.
  const absl::Time held = config::Get().OaOpenAt.Get();
  EXPECT_GE(held, before + absl::Seconds(30));
  EXPECT_LE(held, absl::Now() + absl::Seconds(30));
  // The 503 went to a query, yet the upload is held as well, because both look at the same
  // OaOpenAt.
  EXPECT_FALSE(Upload({}, 1721830778).ok());
  EXPECT_EQ(kEmptyRender, Render(Fetch()));
  EXPECT_EQ(1u, server->Requests().size()) << "a request went before its Retry-After";
  ASSERT_FALSE(log_.Lines("error").empty());
  EXPECT_NE(std::string::npos, log_.Lines("error").back().find("(Retry-After); not sent"));
  // Once the time has passed (here: put back), they go again.
  config::Get().OaOpenAt.Set(absl::InfinitePast());
  EXPECT_NE(kEmptyRender, Render(Fetch()));
  EXPECT_TRUE(Upload({}, 1721830778).ok());
  const std::vector<nlohmann::json> reqs = server->Requests();
  // The 503, the query and the upload; the two calls made during the hold never reached the
  // server.
  ASSERT_EQ(3u, reqs.size());
  for (const nlohmann::json& r : reqs) EXPECT_EQ("gzip", r["accept_encoding"]);
}

// A Retry-After longer than the endpoint's longest wait is cut to it.
TEST_F(OaTlsTest, RetryAfterIsCutToTheLongestWait) {
  // 999999 seconds would be more than eleven days.
  auto server = Serve({"--busy", "1:999999"});
  // Must follow Serve, which assigns endpoint_ anew.
  endpoint_.longest_wait = absl::Minutes(5);
  (void)Fetch();
  EXPECT_LE(config::Get().OaOpenAt.Get(), absl::Now() + absl::Minutes(5));
  config::Get().OaOpenAt.Set(absl::InfinitePast());
}

TEST_F(OaTlsTest, NothingListening) {
  // A port that was free a moment ago.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes bind choose a free one; getsockname then
  // tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
  // The socket was bound but never listened, so after the close a connection to its port finds
  // nobody.
  close(fd);
  // sin_port is in network byte order and must be turned before it is printed.
  endpoint_ = {"https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
               TestEnvDir() + "/ca.pem"};
  // The upload goes first, and the two log lines are checked in that order.
  EXPECT_FALSE(Upload({}, 1721830778).ok());
  EXPECT_EQ(kEmptyRender, Render(Fetch()));
  ASSERT_EQ(2u, log_.Lines("error").size());
  EXPECT_NE(std::string::npos, log_.Lines("error")[0].find("msg=\"UpdateBlackList: Post "));
  EXPECT_NE(std::string::npos, log_.Lines("error")[1].find("msg=\"GetBlackList: Post "));
}

TEST_F(OaTlsTest, UploadWithoutFindings) {
  auto server = Serve();
  const int64_t reported = 1721830778;
  ASSERT_TRUE(Upload({}, reported).ok());
  const std::string time_text = utils::UnixToStr(reported);
  // The server stores the msg string after undoing its GraphQL escapes, one upload to a line. The
  // space after the comma is part of the message and is compared too.
  EXPECT_EQ(R"({"warnLists":[], "warnTime":")" + time_text + "\"}\n", ReadFile(server->uploads()));

  const std::vector<nlohmann::json> reqs = server->Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ(token_, reqs[0]["authorization"]);
  EXPECT_EQ("text/plain; charset=utf-8", reqs[0]["content_type"]);
  EXPECT_EQ("close", reqs[0]["connection"]);
  EXPECT_EQ(internal::UploadBody({}, time_text), reqs[0]["body"]);

  // The body and the answer are logged at info level, in that order.
  const std::vector<std::string> lines = log_.Lines();
  // Lines() without a level gives the lines of every level, so this also shows that nothing else
  // was logged.
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(" level=info msg=\"body: mutation{"));
  EXPECT_NE(std::string::npos,
            lines[1].find(" level=info msg=\"UpdateInfo: {\\\"mutationDiskIllegalSoftwareInfo"
                          "\\\":{\\\"update\\\":1},\\\"success\\\":true}\""))
      << lines[1];
}

TEST_F(OaTlsTest, UploadAnswers) {
  // Answers of exactly the most that is taken, and one byte more, both with the marker.
  const std::string marker = R"({"data":{"x":{"update":1},"success":true}})";
  // Spaces fill the answer up to the limit. The marker stands at the front of both files, so the
  // size alone decides between them.
  WriteFile(dir_ + "/most", marker + std::string(internal::kMaxUploadAnswer - marker.size(), ' '));
  WriteFile(dir_ + "/more", marker + std::string(internal::kMaxUploadAnswer + 1 - marker.size(), ' '));
  // The marker decides, not the status: a 500 with it is a success and a 200 without it a failure.
  // A refused answer becomes the error text with the white space at its ends cut off, so " token
  // expired\n" gives "token expired" and a blank answer gives an empty message.
  const struct {
    const char* what;
    std::vector<std::string> flags;
    bool ok;
    std::string error;  // the error text when refused
    // Rows that leave this out are answers read whole but lacking the marker; 上传失败 means "upload
    // failed", and the two spaces before it are part of the text. The answer that is too large
    // fails earlier and has its own line.
    std::string logged = "msg=\"UpdateList  上传失败: ";  // the start of its error line
  } kCases[] = {
      {"1 MiB with the marker", {"--body-file", dir_ + "/most"}, true, ""},
      {"1 MiB and a byte", {"--body-file", dir_ + "/more"}, false, "upload answer too large",
       "msg=\"UpdateBlackList: upload answer too large\""},
      {"status 500 with the marker", {"--status", "500"}, true, ""},
      {"marker inside a longer answer",
       {"--body", "\n  {\"data\":{\"x\":{\"update\":1},\"success\":true}}\n"}, true, ""},
      {"200 without the marker", {"--body", " token expired\n"}, false, "token expired"},
      {"white space only", {"--body", " \r\n\t \n"}, false, ""},
      {"empty body", {"--body", ""}, false, ""},
      {"wrong token", {"--token", "/dev/null"}, false,
       R"({"errors":[{"message":"unauthorized"}],"success":false})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const size_t before = log_.Lines("error").size();
    auto server = Serve(c.flags);
    const absl::Status s = Upload({WarnInfoText("N", {"/opt/n.exe"})}, 1721830778);
    EXPECT_EQ(c.ok, s.ok()) << s;
    EXPECT_EQ(1u, server->Requests().size());
    if (c.ok) {
      EXPECT_EQ(before, log_.Lines("error").size());
      // An accepted upload has no error text or line to check.
      continue;
    }
    EXPECT_EQ(c.error, std::string(s.message()));
    const std::vector<std::string> errors = log_.Lines("error");
    ASSERT_EQ(before + 1, errors.size());
    EXPECT_NE(std::string::npos, errors.back().find(c.logged)) << errors.back();
  }
}

TEST_F(OaTlsTest, ExpiredTokenUploadIsStillSent) {
  WriteFile(dir_ + "/token", token_ + "\n");
  // The server now compares tokens and expects the one from SetUp, so the expired one is turned
  // down there.
  auto server = Serve({"--token", dir_ + "/token"});
  const std::string expired = TokenExpiringIn(-60);
  config::Get().Token.Set(expired);
  // Unlike the query, an upload does not look at the expiry first: the refusal comes from the
  // server, and its answer becomes the error text.
  const absl::Status s = Upload({}, 1721830778);
  EXPECT_EQ(R"({"errors":[{"message":"unauthorized"}],"success":false})", std::string(s.message()));
  ASSERT_EQ(1u, server->Requests().size());
  EXPECT_EQ(expired, server->Requests()[0]["authorization"]);
}

TEST_F(OaTlsTest, TokenThatCannotStandInAHeaderIsNotSent) {
  auto server = Serve();
  // A carriage return could end the header line early and make the rest pass for a header of its
  // own, so the client refuses the value before it sends anything.
  config::Get().Token.Set("abc\rInjected: 1");
  const absl::Status s = Upload({}, 1721830778);
  EXPECT_NE(std::string::npos, std::string(s.message()).find("invalid header field value")) << s;
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(OaTlsTest, AwkwardPathArrivesAsTheJsonMeant) {
  auto server = Serve();
  // The path is escaped twice, as a JSON string within the message and again when the message
  // becomes a GraphQL string. Quote, line feed and backslash need care at both levels, and the
  // byte ff is not UTF-8 at all.
  const std::string path = "/opt/a\"b\nc<d>&e\\f\xff/微信";
  const std::vector<std::string> findings = {WarnInfoText("Q\"Q", {path, "/x"}),
                                             WarnInfoText("R", {})};
  ASSERT_TRUE(Upload(findings, 1721830778).ok());
  const std::vector<std::string> lines = Lines(ReadFile(server->uploads()));
  // One line, although the path holds a line feed: inside the message it stays escaped.
  ASSERT_EQ(1u, lines.size());
  // The server read the GraphQL string back into exactly the message the agent wrote...
  EXPECT_EQ("{\"warnLists\":[" + findings[0] + "," + findings[1] + "], \"warnTime\":\"" +
                utils::UnixToStr(1721830778) + "\"}",
            lines[0]);
  // ...and that message is valid JSON holding the path, its bad byte as U+FFFD.
  const nlohmann::json msg = nlohmann::json::parse(lines[0]);
  EXPECT_EQ("Q\"Q", msg["warnLists"][0]["Name"]);
  EXPECT_EQ("/opt/a\"b\nc<d>&e\\f\xef\xbf\xbd/微信", msg["warnLists"][0]["Path"][0]);
  // A finding without paths must carry an empty array, not null.
  EXPECT_EQ(nlohmann::json::array(), msg["warnLists"][1]["Path"]);
}

TEST_F(OaTlsTest, ServerRefusesWhatTheAgentDoesNotSend) {
  auto server = Serve();
  // Ends just inside the opening quote of msg, and tail starts with the closing one. The rows
  // supply what stands between, so their inner quotes carry a backslash for GraphQL.
  const std::string head =
      R"(mutation{mutationDiskIllegalSoftwareInfo(action:"addDisk",msg:")";
  const std::string tail = R"(") {update}})";
  const struct {
    const char* what;
    std::string body;
    long status;
  } kCases[] = {
      {"the query", std::string(internal::kBlackListQuery), 200},
      {"named query with comments", "query Q # c\n{ queryDiskIllegalSoftware(action: \"findList\")"
                                    " { results } }", 200},
      {"a good upload", head + R"({\"warnLists\":[], \"warnTime\":\"2024-07-24 22:19:38\"})" + tail,
       200},
      {"not GraphQL", "hello", 400},
      {"unknown field", "{users{name}}", 400},
      {"wrong action", R"({queryDiskIllegalSoftware(action:"drop"){results}})", 400},
      {"msg not JSON", head + "x" + tail, 400},
      {"msg with an extra member",
       head + R"({\"warnLists\":[], \"warnTime\":\"2024-07-24 22:19:38\", \"x\":1})" + tail, 400},
      {"bad warnTime", head + R"({\"warnLists\":[], \"warnTime\":\"2024-07-24T22:19:38\"})" + tail,
       400},
      {"warnLists item a string",
       head + R"({\"warnLists\":[\"{}\"], \"warnTime\":\"2024-07-24 22:19:38\"})" + tail, 400},
      {"Path of numbers",
       head + R"({\"warnLists\":[{\"Name\":\"N\",\"Path\":[1]}], \"warnTime\":\"2024-07-24 22:19:38\"})" +
           tail,
       400},
      {"raw line end in the string", head + "{\n}" + tail, 400},
      {"unterminated string", head + "{", 400},
      {"argument nested 500,000 deep",
       "{queryDiskIllegalSoftware(action:" + std::string(500000, '[') + "){results}}", 400},
      {"selection sets nested 100 deep",
       std::string(100, '{') + "results" + std::string(100, '}'), 400},
      {"msg nested 100,000 deep", head + std::string(100000, '[') + tail, 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Calls Post directly, since GetBlackList and UpdateWarnLists build their own bodies and could
    // not send these. A 400 is still an ok result here, with the status inside the response.
    absl::StatusOr<internal::Response> r =
        internal::Post(c.body, token_, {.endpoint = endpoint_});
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(c.status, r->status) << r->body;
    if (c.status != 200) {
      // An upload is judged by the marker whatever the status, so a refusal that contained it
      // would count as a success.
      EXPECT_EQ(std::string::npos, r->body.find(internal::kSuccessMarker));
    }
  }
  // Of the three rows with status 200 two are queries, so only the good upload is stored and no
  // refused one left a trace.
  EXPECT_EQ(1u, Lines(ReadFile(server->uploads())).size());
}

TEST_F(OaTlsTest, ParallelCallsShareNothing) {
  auto server = Serve();
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because all threads are joined before the test ends.
    threads.emplace_back([&, i] {
      // The upload runs only after a good query, so a thread counts only when both calls
      // succeeded.
      if (Fetch().Success &&
          Upload({WarnInfoText("N", {"/t" + std::to_string(i)})}, 1721830778).ok()) {
        ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kThreads, good.load());
  // Each thread leaves one whole line, so a lost or extra upload would change the count.
  EXPECT_EQ(static_cast<size_t>(kThreads), Lines(ReadFile(server->uploads())).size());
}

}  // namespace
}  // namespace dulm::oa
