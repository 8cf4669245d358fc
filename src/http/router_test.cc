/*
 * Checks the path functions on their own, then the router's replies, mostly with tables of literal
 * cases. RouterTest registers four routes whose handlers record what they saw, and Serve passes
 * one request straight to ServeHTTP, with no socket or server, and returns the reply. The
 * fixture's two tests split the outcomes into those that reach a handler and those the router
 * answers alone. The last test builds its own router, with several routes on one path.
 */
#include "http/router.h"

#include <string>
#include <vector>

#include "boost/beast/http/field.hpp"
#include "gtest/gtest.h"

namespace dulm::http {
namespace {

namespace bhttp = boost::beast::http;

// Covers paths without a leading slash, repeated slashes, dot segments and ".." above the root.
// "/..a/.b" must come back unchanged, since only segments that are exactly "." or ".." are
// special.
TEST(CleanPathTest, Table) {
  const struct {
    const char* path;
    const char* clean;
  } kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"/status", "/status"},
      {"status", "/status"},
      {"//status", "/status"},
      {"/status//", "/status/"},
      {"/status/", "/status/"},
      {"/./status", "/status"},
      {"/a/../status", "/status"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/../../status", "/status"},
      {"/a/./b/./", "/a/b/"},
      {"/..a/.b", "/..a/.b"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.clean, CleanPath(c.path)) << c.path;
  }
}

// "/a%2F%2Fb" gives "/a//b": decoding does not clean the path, which is CleanPath's work.
TEST(TargetPathTest, Table) {
  const struct {
    const char* target;
    const char* path;  // nullptr: malformed
  } kCases[] = {
      {"/status", "/status"},
      {"/status?x=1&y=/..", "/status"},
      {"/st%61tus", "/status"},
      {"/a%2F%2Fb", "/a//b"},
      {"http://127.0.0.1:50000/status?q", "/status"},
      {"HTTP://localhost", ""},
      {"/bad%zz", nullptr},
      {"/bad%4", nullptr},
  };
  for (const auto& c : kCases) {
    std::optional<std::string> got = TargetPath(c.target);
    if (c.path == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.target;
    } else {
      ASSERT_TRUE(got.has_value()) << c.target;
      EXPECT_EQ(c.path, *got) << c.target;
    }
  }
}

// The route table of the control server, with handlers that record their call and write
// their own Access-Control-Allow-Methods so the step before them can be told apart.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // Each route also takes OPTIONS, without which the CORS step would set no header.
    for (const auto& [path, method] : std::vector<std::pair<std::string, std::string>>{
             {"/exit", "GET"}, {"/check", "POST"}, {"/start", "POST"}, {"/status", "GET"}}) {
      // path = path: clang 14 does not capture a structured binding by name.
      router_.Handle(path, {method, "OPTIONS"},
                     [this, path = path](Response& w, const Request& r) {
        calls_.push_back(std::string(r.method_string()) + " " + path);
        // Copied while the handler runs, so it shows that the header was set before the handler
        // was called, not merely by the end.
        seen_allow_methods_ = std::string(w[bhttp::field::access_control_allow_methods]);
        w.body() = "handled";
      });
    }
    router_.UseCORSMethodMiddleware();
  }

  // Gives the router a fresh reply with status 200, as the server does, and leaves the peer at its
  // default.
  Response Serve(const std::string& method, const std::string& target) {
    Request r;
    r.method_string(method);
    r.target(target);
    Response w;
    w.result(bhttp::status::ok);
    router_.ServeHTTP(w, r);
    return w;
  }

  Router router_;
  // One "METHOD path" entry for each handler call; tests clear it before each case, so its size
  // tells whether a handler ran.
  std::vector<std::string> calls_;
  std::string seen_allow_methods_;
};

TEST_F(RouterTest, MatchedRouteRunsCORSMethodsStepThenHandler) {
  const struct {
    const char* method;
    const char* path;
    const char* allow;
  } kCases[] = {
      {"GET", "/exit", "GET,OPTIONS"},       {"OPTIONS", "/exit", "GET,OPTIONS"},
      {"POST", "/check", "POST,OPTIONS"},    {"POST", "/start", "POST,OPTIONS"},
      {"OPTIONS", "/start", "POST,OPTIONS"}, {"GET", "/status?x=1", "GET,OPTIONS"},
  };
  for (const auto& c : kCases) {
    calls_.clear();
    Response w = Serve(c.method, c.path);
    EXPECT_EQ(200, w.result_int()) << c.method << " " << c.path;
    EXPECT_EQ("handled", w.body());
    // seen_allow_methods_ is not cleared between cases; exactly one call here proves that the
    // value checked below comes from this request.
    ASSERT_EQ(1u, calls_.size());
    EXPECT_EQ(c.allow, seen_allow_methods_) << c.method << " " << c.path;
  }
}

// The redirect cases include unregistered paths and a DELETE, because the clean-path check comes
// before the route search. "/%2e%2e/status" is redirected because it decodes to "/../status"
// first, while "/status/" is already clean and gets 404.
TEST_F(RouterTest, OutcomesWithoutHandler) {
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* location;  // "" when absent
    const char* body;
  } kCases[] = {
      {"DELETE", "/exit", 405, "", ""},
      {"GET", "/check", 405, "", ""},
      {"HEAD", "/status", 405, "", ""},
      {"get", "/status", 405, "", ""},
      {"options", "/start", 405, "", ""},
      {"BREW", "/start", 405, "", ""},
      {"GET", "/nothing", 404, "", "404 page not found\n"},
      {"GET", "/status/", 404, "", "404 page not found\n"},
      {"GET", "/Status", 404, "", "404 page not found\n"},
      {"GET", "//status", 301, "/status", ""},
      {"GET", "/a/../status", 301, "/status", ""},
      {"GET", "/./status?x=1", 301, "/status", ""},
      {"GET", "//status/", 301, "/status/", ""},
      {"DELETE", "//nothing", 301, "/nothing", ""},
      {"GET", "/%2e%2e/status", 301, "/status", ""},
      {"GET", "/bad%zz", 400, "", "400 Bad Request"},
      // The decoded path goes out escaped: nothing in it can end the header line.
      {"GET", "//x%0d%0aSet-Cookie:%20evil=1", 301, "/x%0D%0ASet-Cookie:%20evil=1", ""},
      {"GET", "//x%0d%0a%0d%0a<html>", 301, "/x%0D%0A%0D%0A%3Chtml%3E", ""},
      {"GET", "//status%3Fx", 301, "/status%3Fx", ""},
      {"GET", "//a%20b%23c", 301, "/a%20b%23c", ""},
      {"GET", "//a%25b%00c", 301, "/a%25b%00c", ""},
      {"GET", "//%E5%BE%AE%ff", 301, "/%E5%BE%AE%FF", ""},
      {"GET", "//a-._~!$&'()*+,;=:@b/", 301, "/a-._~!$&'()*+,;=:@b/", ""},
      {"GET", "//a\\b\"c", 301, "/a%5Cb%22c", ""},
  };
  for (const auto& c : kCases) {
    calls_.clear();
    Response w = Serve(c.method, c.target);
    // Names the case in the failure messages of all the checks that follow in this pass of the
    // loop.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(c.status, w.result_int());
    // Looking up an absent field gives an empty value, so "" in the table stands for no Location.
    EXPECT_EQ(c.location, std::string(w[bhttp::field::location]));
    EXPECT_EQ(c.body, w.body());
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(w.end(), w.find(bhttp::field::access_control_allow_methods));
    if (c.status == 404) {
      EXPECT_EQ("text/plain; charset=utf-8", std::string(w[bhttp::field::content_type]));
    } else if (c.status != 400) {
      // Counts every header in the reply: Location alone for 301, none for 405. The 400 reply is
      // left out because it carries Content-Type and Connection.
      EXPECT_EQ(c.status == 301 ? 1 : 0, std::distance(w.begin(), w.end()));
    }
  }
}

// The first and third routes both take GET on "/p", so only the order they were added decides
// which one runs.
TEST(RouterOrderTest, FirstMatchingRouteWinsAndMethodsOfAllRoutesOfThePathAreJoined) {
  Router router;
  std::string ran;
  router.Handle("/p", {"GET"}, [&](Response&, const Request&) { ran = "first"; });
  router.Handle("/p", {"POST", "OPTIONS"}, [&](Response&, const Request&) { ran = "second"; });
  router.Handle("/p", {"GET", "PUT"}, [&](Response&, const Request&) { ran = "third"; });
  router.Handle("/q", {"GET"}, [&](Response&, const Request&) { ran = "q"; });
  router.UseCORSMethodMiddleware();

  Request r;
  r.method_string("GET");
  r.target("/p");
  Response w;
  router.ServeHTTP(w, r);
  EXPECT_EQ("first", ran);
  // GET appears twice because the third route's methods are joined too, though its handler does
  // not run.
  EXPECT_EQ("GET,POST,OPTIONS,GET,PUT",
            std::string(w[bhttp::field::access_control_allow_methods]));

  // Without OPTIONS among a path's methods the step sets nothing.
  r.target("/q");
  // A new reply is needed: the first one still holds the header whose absence is checked below.
  Response w2;
  router.ServeHTTP(w2, r);
  EXPECT_EQ("q", ran);
  EXPECT_EQ(w2.end(), w2.find(bhttp::field::access_control_allow_methods));
}

}  // namespace
}  // namespace dulm::http
