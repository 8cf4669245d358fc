#include "http/start_http_server.h"

#include <string>
#include <utility>

#include "config/config.h"
#include "http/caller.h"
#include "http/handlers.h"
#include "http/server.h"
#include "http/status_report.h"
#include "platform/sync/mutex.h"
#include "platform/textform/textform.h"
#include "utils/file_write.h"
#include "workpool/workpool.h"

namespace dulm::http {

// Registers a server with a Shutdown for as long as it lives.
class Serving {
 public:
  Serving(Shutdown* shutdown, Server* server) : shutdown_(shutdown) {
    if (shutdown_ == nullptr) return;
    sync::MutexLock lock(&shutdown_->mu_);
    shutdown_->serving_ = server;
  }
  ~Serving() {
    if (shutdown_ == nullptr) return;
    sync::MutexLock lock(&shutdown_->mu_);
    shutdown_->serving_ = nullptr;
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  Shutdown* const shutdown_;
};

void Shutdown::Now() {
  sync::MutexLock lock(&mu_);
  if (serving_ != nullptr) serving_->Shutdown();
}

std::unique_ptr<Router> NewRouter(const Handlers& handlers) {
  auto router = std::make_unique<Router>();
  using Endpoint = void (Handlers::*)(Response&, const Request&, const Peer&) const;
  auto bound = [handlers](Endpoint endpoint) {
    return PeerHandler([handlers, endpoint](Response& w, const Request& r, const Peer& p) {
      (handlers.*endpoint)(w, r, p);
    });
  };
  router->Handle("/exit", {"GET", "OPTIONS"}, bound(&Handlers::exit));
  router->Handle("/check", {"POST", "OPTIONS"}, bound(&Handlers::check));
  router->Handle("/start", {"POST", "OPTIONS"}, bound(&Handlers::start));
  router->Handle("/status", {"GET", "OPTIONS"},
                 [handlers](Response& w, const Request& r) { handlers.status(w, r); });
  router->UseCORSMethodMiddleware();
  return router;
}

ServerOptions ControlServerOptions() {
  ServerOptions options;
  options.look_up_uid = [](const Peer& peer) -> std::optional<uint32_t> {
    std::optional<uid_t> uid = CallerUid(peer);
    if (!uid) return std::nullopt;
    return static_cast<uint32_t>(*uid);
  };
  // The endpoints that log their caller or ask who it is; /status and pre-flights do neither.
  options.uid_wait = [](const Request& r) {
    if (r.method() == boost::beast::http::verb::options) return absl::ZeroDuration();
    std::optional<std::string> path =
        TargetPath(std::string_view(r.target().data(), r.target().size()));
    if (!path) return absl::ZeroDuration();
    if (*path == "/exit") return kExitUidWait;
    if (*path == "/start" || *path == "/check") return kLoggedUidWait;
    return absl::ZeroDuration();
  };
  return options;
}

void StartHttpServer(const Handlers& handlers, const ControlOptions& options,
                     const std::function<void()>& on_serving) {
  config::Context& cfg = config::Get();
  std::unique_ptr<Router> router = NewRouter(handlers);

  const int draw = handlers.env()->Draw(10000);
  const uint16_t port = static_cast<uint16_t>(50000 + draw);
  cfg.Port.store(port);
  const std::string port_file = cfg.RunDir + "dulm.sock";
  cfg.Log.Infof("%s: 127.0.0.1:5%04d", port_file, draw);
  (void)utils::FileWrite(port_file, textform::Sprintf("5%04d", draw));  // failure ignored

  Server server(
      "127.0.0.1", port,
      [&router](Response& w, const Request& r, const Peer& peer) { router->ServeHTTP(w, r, peer); },
      ControlServerOptions());

  (void)SendStatusReport(options.companion_host, options.companion_port,  // silent
                         cfg.Status.load(), kStatusReportTimeout);

  if (absl::Status s = workpool::Submit([handlers] { handlers.runCheck(); }); !s.ok()) {
    cfg.Log.Errorf("first check not started: %v", s);
  }

  absl::Status served;
  {
    Serving serving(options.shutdown, &server);
    served = server.Listen();
    if (served.ok()) {
      if (on_serving) on_serving();
      served = server.ListenAndServe();
    }
  }
  cfg.Log.Info(std::string(served.message()));
}

}  // namespace dulm::http
