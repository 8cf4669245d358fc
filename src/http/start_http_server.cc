#include "http/start_http_server.h"

#include <random>
#include <string>
#include <utility>

#include "config/config.h"
#include "http/handlers.h"
#include "http/server.h"
#include "http/status_report.h"
#include "platform/sync/mutex.h"
#include "platform/textform/textform.h"
#include "utils/file_write.h"
#include "workpool/workpool.h"

namespace dulm::http {

namespace {

sync::Mutex mu;
std::function<int()>* draw_for_test GUARDED_BY(mu) = nullptr;
std::string* companion_host_for_test GUARDED_BY(mu) = nullptr;
uint16_t companion_port_for_test GUARDED_BY(mu) = 0;
Server* serving GUARDED_BY(mu) = nullptr;

int Draw() {
  {
    sync::MutexLock lock(&mu);
    if (draw_for_test != nullptr) return (*draw_for_test)();
  }
  std::random_device seed;
  return std::uniform_int_distribution<int>(0, 9999)(seed);
}

}  // namespace

std::unique_ptr<Router> NewRouter() {
  auto router = std::make_unique<Router>();
  router->Handle("/exit", {"GET", "OPTIONS"}, exit);
  router->Handle("/check", {"POST", "OPTIONS"}, check);
  router->Handle("/start", {"POST", "OPTIONS"}, start);
  router->Handle("/status", {"GET", "OPTIONS"}, status);
  router->UseCORSMethodMiddleware();
  return router;
}

void StartHttpServer(const std::function<void()>& on_serving) {
  config::Context& cfg = config::Get();
  std::unique_ptr<Router> router = NewRouter();

  const int draw = Draw();
  const uint16_t port = static_cast<uint16_t>(50000 + draw);
  cfg.Port.store(port);
  const std::string port_file = cfg.RunDir + "dulm.sock";
  cfg.Log.Infof("%s: 127.0.0.1:5%04d", port_file, draw);
  (void)utils::FileWrite(port_file, textform::Sprintf("5%04d", draw));  // failure ignored

  Server server("127.0.0.1", port,
                [&router](Response& w, const Request& r) { router->ServeHTTP(w, r); });

  std::string companion_host = kCompanionHost;
  uint16_t companion_port = kCompanionPort;
  {
    sync::MutexLock lock(&mu);
    if (companion_host_for_test != nullptr) {
      companion_host = *companion_host_for_test;
      companion_port = companion_port_for_test;
    }
  }
  (void)SendStatusReport(companion_host, companion_port, cfg.Status.load(),  // silent
                         kStatusReportTimeout);

  (void)workpool::Submit(runCheck);  // a refusal is not acted on

  {
    sync::MutexLock lock(&mu);
    serving = &server;
  }
  absl::Status served = server.Listen();
  if (served.ok()) {
    if (on_serving) on_serving();
    served = server.ListenAndServe();
  }
  {
    sync::MutexLock lock(&mu);
    serving = nullptr;
  }
  cfg.Log.Info(std::string(served.message()));
}

void SetDrawForTest(std::function<int()> draw) {
  sync::MutexLock lock(&mu);
  delete draw_for_test;
  draw_for_test = draw ? new std::function<int()>(std::move(draw)) : nullptr;
}

void SetCompanionForTest(std::string host, uint16_t port) {
  sync::MutexLock lock(&mu);
  delete companion_host_for_test;
  companion_host_for_test = port == 0 ? nullptr : new std::string(std::move(host));
  companion_port_for_test = port;
}

void ShutdownHttpServerForTest() {
  sync::MutexLock lock(&mu);
  if (serving != nullptr) serving->Shutdown();
}

}  // namespace dulm::http
