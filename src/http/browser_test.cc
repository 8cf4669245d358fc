// A real browser as the client: headless Chromium loads a page from the companion program's
// origin (127.0.0.1:18099) whose script calls the agent's control server cross-origin.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "boost/beast/http/field.hpp"
#include "config/config.h"
#include "gtest/gtest.h"
#include "http/handlers.h"
#include "http/server.h"
#include "http/start_http_server.h"
#include "http/test_support.h"
#include "platform/env/env.h"
#include "platform/testing/test_env.h"
#include "platform/sync/mutex.h"
#include "utils/file_read.h"
#include "workpool/workpool.h"

namespace dulm::http {
namespace {

// The text of the element with this id in a dumped DOM: <pre id="x">text</pre>.
std::string Element(const std::string& dom, const std::string& id) {
  const std::string open = "<pre id=\"" + id + "\">";
  size_t at = dom.find(open);
  if (at == std::string::npos) return "(absent)";
  at += open.size();
  size_t end = dom.find("</pre>", at);
  return dom.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string Unescape(std::string s) {
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  }
  return s;
}

// The control router on a free loopback port, with a note of every request that reaches it.
class NotingAgent {
 public:
  explicit NotingAgent(const Handlers& handlers)
      : router_(NewRouter(handlers)),
        server_("127.0.0.1", 0, [this](Response& w, const Request& r) {
          {
            sync::MutexLock lock(&mu_);
            seen_.push_back(std::string(r.method_string()) + " " + std::string(r.target()));
          }
          router_->ServeHTTP(w, r);
        }) {
    listening_ = server_.Listen();
    if (listening_.ok()) serving_ = std::thread([this] { (void)server_.ListenAndServe(); });
  }
  ~NotingAgent() { Stop(); }

  const absl::Status& listening() const { return listening_; }
  uint16_t port() const { return server_.port(); }
  // Stops serving; the requests seen stay.
  void Stop() {
    server_.Shutdown();
    if (serving_.joinable()) serving_.join();
  }
  std::vector<std::string> seen() {
    sync::MutexLock lock(&mu_);
    return seen_;
  }

 private:
  std::unique_ptr<Router> router_;
  Server server_;
  absl::Status listening_;
  std::thread serving_;
  sync::Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

// Runs headless Chromium on `url` and gives the DOM it dumps once the page has settled.
// The name evil.test leads to 127.0.0.1, as a name that is not loopback would after DNS
// rebinding or on a machine whose resolver an attacker controls.
std::string DumpDOM(const testing::TempHome& home, const std::string& url) {
  const std::string out = home.path() + "/dom.html";
  const std::string profile = "--user-data-dir=" + home.path() + "/profile";
  std::vector<std::string> args = {"/usr/bin/chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-sandbox",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--no-first-run",
                                   profile,
                                   "--host-resolver-rules=MAP evil.test 127.0.0.1",
                                   "--virtual-time-budget=30000",
                                   "--dump-dom",
                                   url};
  (void)testing::RunProgram(std::move(args), out, "/dev/null", absl::Seconds(90));
  return utils::FileReadBytes(out);
}

TEST(BrowserTest, PageOnTheCompanionOriginStartsACheckAndReadsTheStatus) {
  workpool::InitDefaultPool();
  static absl::Notification release;  // outlives the test: the check may still wait on it
  static std::atomic<int> checks{0};
  const Handlers handlers(env::Env::Default(), [] {
    checks.fetch_add(1);
    release.WaitForNotification();
    return absl::OkStatus();
  });
  config::Get().Status.store(config::StatusIdle);

  testing::TempHome home;
  testing::CheckStore store(home.path() + "/db/info.db");
  ASSERT_TRUE(store.opened().ok()) << store.opened();
  testing::CompanionStub companion(kCompanionPort);
  ASSERT_TRUE(companion.listening().ok()) << companion.listening();
  companion.AddPage("/", "text/html; charset=utf-8",
                    utils::FileReadBytes(DULM_HTTP_TESTDATA "/browser_page.html"));

  NotingAgent agent(handlers);
  ASSERT_TRUE(agent.listening().ok());

  const std::string dom =
      DumpDOM(home, absl::StrCat("http://127.0.0.1:", kCompanionPort, "/?port=", agent.port()));
  agent.Stop();
  release.Notify();

  ASSERT_TRUE(absl::StrContains(dom, "<pre id=\"done\">done</pre>")) << dom;
  EXPECT_EQ("", Element(dom, "error"));
  EXPECT_EQ(R"(200 {"code":200,"msg":"checking","status":2})", Unescape(Element(dom, "start")));
  // The started check ends, its last lines included, before the fixtures go.
  EXPECT_TRUE(testing::WaitFor([&] { return checks.load() == 1; })) << "the started check";
  EXPECT_TRUE(store.WaitForChecks()) << "the started check still runs";
  EXPECT_EQ(R"(200 {"code":200,"status":2})", Unescape(Element(dom, "status")));
  EXPECT_EQ((std::vector<std::string>{"OPTIONS /start", "POST /start", "GET /status"}),
            agent.seen());
}

// A server of another site that answers whatever name it is reached by with one page.
class OtherSite {
 public:
  explicit OtherSite(const std::string& page_file) : page_(utils::FileReadBytes(page_file)) {
    pages_.Handle("/", {"GET"}, [this](Response& w, const Request&) {
      w.set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
      w.body() = page_;
    });
    ServerOptions open_to_all;
    open_to_all.local_callers_only = false;
    server_ = std::make_unique<Server>(
        "127.0.0.1", 0, [this](Response& w, const Request& r) { pages_.ServeHTTP(w, r); },
        open_to_all);
    listening_ = server_->Listen();
    if (listening_.ok()) serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
  }
  ~OtherSite() {
    server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }
  const absl::Status& listening() const { return listening_; }
  uint16_t port() const { return server_->port(); }

 private:
  const std::string page_;
  Router pages_;
  std::unique_ptr<Server> server_;
  absl::Status listening_;
  std::thread serving_;
};

// What a page of another site reached: the agent's requests seen, checks and exits.
struct Reached {
  std::string dom;
  std::vector<std::string> seen;
  int checks = 0;
  int exits = 0;
};

// Loads `page_file` from evil.test in Chromium against an agent that notes what reaches it.
Reached LoadFromAnotherSite(const std::string& page_file) {
  workpool::InitDefaultPool();
  std::atomic<int> checks{0};
  std::atomic<int> exits{0};
  dulm::testing::TestEnv env;
  env.SetExit([&exits](int) { exits.fetch_add(1); });
  const Handlers handlers(&env, [&checks] {
    checks.fetch_add(1);
    return absl::OkStatus();
  });
  config::Get().Status.store(config::StatusIdle);

  testing::TempHome home;
  OtherSite site(page_file);
  EXPECT_TRUE(site.listening().ok()) << site.listening();
  NotingAgent agent(handlers);
  EXPECT_TRUE(agent.listening().ok());
  Reached reached;
  reached.dom = DumpDOM(
      home, absl::StrCat("http://evil.test:", site.port(), "/?port=", agent.port()));
  agent.Stop();
  reached.seen = agent.seen();
  reached.checks = checks.load();
  reached.exits = exits.load();
  return reached;
}

// A page of another site tries every way a page has to reach the agent; none of them reaches
// a handler.
TEST(BrowserTest, PageOfAnotherSiteRunsNothing) {
  const Reached r = LoadFromAnotherSite(DULM_HTTP_TESTDATA "/cross_site_page.html");
  ASSERT_TRUE(absl::StrContains(r.dom, "<pre id=\"done\">done</pre>")) << r.dom;
  EXPECT_EQ("failed", Element(r.dom, "json"));
  // A no-cors request gets an opaque answer whatever the server said.
  EXPECT_EQ("answered 0 opaque", Element(r.dom, "simple"));
  EXPECT_EQ("answered 0 opaque", Element(r.dom, "get"));
  EXPECT_EQ("error", Element(r.dom, "img"));
  EXPECT_EQ(std::vector<std::string>{}, r.seen);
  EXPECT_EQ(config::StatusIdle, config::Get().Status.load());
  EXPECT_EQ(0, r.checks);
  EXPECT_EQ(0, r.exits);
}

// A sandboxed frame on a page of another site has an opaque origin: its requests say
// "Origin: null", and "Sec-Fetch-Site: cross-site". None of them reaches a handler.
TEST(BrowserTest, SandboxedFrameOfAnotherSiteRunsNothing) {
  const Reached r = LoadFromAnotherSite(DULM_HTTP_TESTDATA "/sandboxed_frame_page.html");
  ASSERT_TRUE(absl::StrContains(r.dom, "<pre id=\"done\">done</pre>")) << r.dom;
  // Refused with 403 and no cross-origin headers, a CORS request fails in the page.
  EXPECT_EQ("failed", Element(r.dom, "exit"));
  EXPECT_EQ("failed", Element(r.dom, "status"));
  EXPECT_EQ("answered 0 opaque", Element(r.dom, "simple"));
  EXPECT_EQ("failed", Element(r.dom, "json"));
  EXPECT_EQ(std::vector<std::string>{}, r.seen);
  EXPECT_EQ(config::StatusIdle, config::Get().Status.load());
  EXPECT_EQ(0, r.checks);
  EXPECT_EQ(0, r.exits);
}

}  // namespace
}  // namespace dulm::http
