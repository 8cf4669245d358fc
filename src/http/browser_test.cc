// A real browser as the client: headless Chromium loads a page from the companion program's
// origin (127.0.0.1:18099) whose script calls the agent's control server cross-origin.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "http/handlers.h"
#include "http/server.h"
#include "http/start_http_server.h"
#include "http/test_support.h"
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

// Runs headless Chromium on `url` and gives the DOM it dumps once the page has settled.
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
                                   "--virtual-time-budget=10000",
                                   "--dump-dom",
                                   url};
  (void)testing::RunProgram(std::move(args), out, "/dev/null", absl::Seconds(90));
  return utils::FileReadBytes(out);
}

TEST(BrowserTest, PageOnTheCompanionOriginStartsACheckAndReadsTheStatus) {
  workpool::InitDefaultPool();
  static absl::Notification release;  // outlives the test: the check may still wait on it
  SetCheckForTest([] {
    release.WaitForNotification();
    return absl::OkStatus();
  });
  config::Get().Status.store(config::StatusIdle);

  testing::TempHome home;
  testing::CompanionStub companion(kCompanionPort);
  ASSERT_TRUE(companion.listening().ok()) << companion.listening();
  companion.AddPage("/", "text/html; charset=utf-8",
                    utils::FileReadBytes(DULM_HTTP_TESTDATA "/browser_page.html"));

  // The control router, with a note of every request that reaches it.
  std::unique_ptr<Router> router = NewRouter();
  std::mutex mu;
  std::vector<std::string> seen;
  Server agent("127.0.0.1", 0, [&](Response& w, const Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(std::string(r.method_string()) + " " + std::string(r.target()));
    }
    router->ServeHTTP(w, r);
  });
  ASSERT_TRUE(agent.Listen().ok());
  std::thread serving([&] { (void)agent.ListenAndServe(); });

  const std::string dom =
      DumpDOM(home, absl::StrCat("http://127.0.0.1:", kCompanionPort, "/?port=", agent.port()));
  agent.Shutdown();
  serving.join();
  release.Notify();

  ASSERT_TRUE(absl::StrContains(dom, "<pre id=\"done\">done</pre>")) << dom;
  EXPECT_EQ("", Element(dom, "error"));
  EXPECT_EQ(R"(200 {"code":200,"msg":"checking","status":2})", Unescape(Element(dom, "start")));
  EXPECT_EQ(R"(200 {"code":200,"status":2})", Unescape(Element(dom, "status")));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ((std::vector<std::string>{"OPTIONS /start", "POST /start", "GET /status"}), seen);
}

}  // namespace
}  // namespace dulm::http
