// Entry point of the dulm agent: package start-up, the command line, the home directory, the
// runtime context, then the action handed to service control.
//
// Exit statuses: 0 after -version, -help (or -h), a run without -service, and an abnormal end
// caught by the guard; 1 whenever an explicit -service action returns; 2 for option errors.

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/init.h"
#include "platform/flags/flags.h"
#include "service/service.h"
#include "utils/exit.h"
#include "workpool/workpool.h"

namespace {

constexpr char kVersion[] = "1.0.3-main";

void WriteStderr(const std::string& text) { std::fputs(text.c_str(), stderr); }

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: the standard descriptors, SIGPIPE, the descriptor limit.
  dulm::config::PrepareProcess();
  dulm::config::LowerSessionPriority();
  // Package start-up, in order: the default pool, then the context's scheduler and logger.
  dulm::workpool::InitDefaultPool();
  dulm::config::Init();

  dulm::config::Context& c = dulm::config::Get();
  c.Version = kVersion;

  dulm::config::RunGuarded([&] {
    std::string home, service;
    bool version = false, debug = false, help = false;
    dulm::flags::FlagSet fs(argc > 0 ? argv[0] : "");
    fs.String("config", &home, "Config path.");
    fs.String("service", &service, "Control the system service.");
    fs.Bool("version", &version, "Print version");
    fs.Bool("debug", &debug, "Debug Logging");
    fs.Bool("help", &help, "Print command line usage");

    std::string error;
    switch (fs.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), &error)) {
      case dulm::flags::Outcome::kParsed:
        break;
      case dulm::flags::Outcome::kHelp:
        WriteStderr(fs.Usage());
        dulm::utils::ExitNow(0);
      case dulm::flags::Outcome::kError:
        WriteStderr(error + "\n" + fs.Usage());
        dulm::utils::ExitNow(2);
    }

    if (version) {
      std::printf("Version: %s\n", c.Version.c_str());
      dulm::utils::ExitNow(0);
    }
    if (help) {
      WriteStderr(fs.Usage());
      dulm::utils::ExitNow(0);
    }
    if (home.empty()) home = dulm::config::HomePath();
    dulm::config::Config(home);
    if (debug) {
      c.Log.SetLevel(dulm::log::Level::kTrace);
      c.Log.SetReportCaller(true);
    }
    if (!service.empty()) {
      dulm::service::DoService(home, service);
      dulm::utils::ExitNow(1);
    }
    dulm::service::DoService(home, "run");
    dulm::config::Log().Info("Exit");
    dulm::utils::ExitNow(0);
  });
  // Only an abnormal end caught by the guard comes here. Other tasks may still be running, so
  // the process ends without running destructors.
  dulm::utils::ExitNow(0);
}
