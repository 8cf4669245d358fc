#include "service/agent_main.h"

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/init.h"
#include "platform/flags/flags.h"
#include "service/service.h"
#include "utils/exit.h"

namespace dulm::service {
namespace {

void WriteStderr(const std::string& text) { std::fputs(text.c_str(), stderr); }

}  // namespace

void AgentMain(int argc, char** argv, const config::Settings& defaults) {
  config::Context& c = config::Get();
  c.Version = kVersion;

  config::RunGuarded([&] {
    std::string home, service;
    bool version = false, debug = false, help = false;
    flags::FlagSet fs(argc > 0 ? argv[0] : "");
    fs.String("config", &home, "Config path.");
    fs.String("service", &service, "Control the system service.");
    fs.Bool("version", &version, "Print version");
    fs.Bool("debug", &debug, "Debug Logging");
    fs.Bool("help", &help, "Print command line usage");

    std::string error;
    switch (fs.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), &error)) {
      case flags::Outcome::kParsed:
        break;
      case flags::Outcome::kHelp:
        WriteStderr(fs.Usage());
        utils::ExitNow(0);
      case flags::Outcome::kError:
        WriteStderr(error + "\n" + fs.Usage());
        utils::ExitNow(2);
    }

    if (version) {
      std::printf("Version: %s\n", c.Version.c_str());
      utils::ExitNow(0);
    }
    if (help) {
      WriteStderr(fs.Usage());
      utils::ExitNow(0);
    }
    if (home.empty()) home = config::HomePath();
    config::Config(home);
    if (debug) {
      c.Log.SetLevel(log::Level::kTrace);
      c.Log.SetReportCaller(true);
    }
    if (!service.empty()) {
      DoService(home, service, defaults);
      utils::ExitNow(1);
    }
    DoService(home, "run", defaults);
    config::Log().Info("Exit");
    utils::ExitNow(0);
  });
  // Only an abnormal end caught by the guard comes here. Other tasks may still be running, so
  // the process ends without running destructors.
  utils::ExitNow(0);
}

}  // namespace dulm::service
