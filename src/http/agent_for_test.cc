// The control server as a process of its own, for tests and benchmarks that need a whole
// process (its end, its memory, its threads).
//
//   agent_for_test HOME COMPANION_PORT CHECK
// HOME holds run/ (the port file) and db/ (the store); COMPANION_PORT 0 means the companion
// program's own port; CHECK is "block" (every check waits until the process ends), "quick"
// (every check returns at once) or "block-limited" (as "block", and once the port listens the
// process runs as nobody under a limit of one process, so that no thread can be made: the pool
// refuses every task that needs a new worker). Logs go to standard output. Exits with 3 when
// StartHttpServer returns.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "absl/synchronization/notification.h"
#include "config/config.h"
#include "db/store.h"
#include "http/handlers.h"
#include "http/start_http_server.h"
#include "platform/env/env.h"
#include "platform/log/logger.h"
#include "workpool/workpool.h"

int main(int argc, char** argv) {
  using namespace dulm;  // NOLINT
  workpool::InitDefaultPool();
  if (argc != 4) return 2;
  const std::string home = argv[1];
  const int companion_port = std::atoi(argv[2]);
  const std::string check = argv[3];

  static log::FdWriter out(1, "/dev/stdout");
  config::Log().SetOutput(&out);
  config::Get().RunDir = home + "/run/";
  auto store = db::Store::Open(home + "/db/info.db");
  if (store.ok()) config::Get().DB.Set(*store);

  static absl::Notification never;
  std::function<absl::Status()> run;
  if (check == "block" || check == "block-limited") {
    run = [] {
      never.WaitForNotification();
      return absl::OkStatus();
    };
  } else {
    run = [] { return absl::OkStatus(); };
  }
  http::ControlOptions options;
  if (companion_port != 0) {
    options.companion_host = "127.0.0.1";
    options.companion_port = static_cast<uint16_t>(companion_port);
  }
  std::function<void()> on_serving;
  if (check == "block-limited") {
    on_serving = [] {
      // Root passes any process limit; nobody, already running this process, passes one.
      struct rlimit one = {1, 1};
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
          ::setrlimit(RLIMIT_NPROC, &one) != 0) {
        std::_Exit(4);
      }
    };
  }
  http::StartHttpServer(http::Handlers(env::Env::Default(), std::move(run)), options,
                        on_serving);
  return 3;
}
