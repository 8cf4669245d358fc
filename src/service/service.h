// Service control: runs the agent as the system service "dulm", controls the installed
// service, or relaunches the agent in the background.
//
// Start here for the agent's life: DoService("...", "run") takes the single-instance guard,
// opens the scan store and serves the control API with the agent's own checks (program::Start
// in service.cc, then ServeAgent in agent.h).

#ifndef DULM_SERVICE_SERVICE_H_
#define DULM_SERVICE_SERVICE_H_

#include <string>

#include "config/settings.h"
#include "platform/systemd/service.h"
#include "service/service_config.h"

namespace dulm::service {

// Carries out `action` for the agent whose home directory is `home`:
//   "run"                     runs the agent in this process as the service, with the settings
//                             of the configuration file (config::kConfigFile) over `defaults`,
//                             read again at every check; returns when it has been told to stop
//                             after serving ended. A configuration file that cannot be used
//                             ends the process with status 1 and one error line,
//                             "dulm config: /etc/dulm/dulm.conf:7: unknown setting "chek_hours"".
//   "daemon"                  relaunches the agent detached with the service arguments; on
//                             success this process ends with status 0
//   any other text            Control below, then the process ends with its status
// A service that cannot be created, or whose logger cannot be had, ends the process with
// status 1. Call once, from the entry task.
void DoService(const std::string& home, const std::string& action,
               const config::Settings& defaults);

// A control action on the installed service `s`, and the exit status it calls for:
//   "start", "stop", "install", "uninstall"
//                             the service manager's operation; a failure is logged at error
//                             level through `log`
//   any other text            control by name ("restart"); a failure, an unknown action among
//                             them, prints the "Valid actions" line and the failure's text on
//                             the standard-error line logger
// Success prints one line saying what was done ("dulm service installed", "dulm service
// restarted", ...) on standard output and gives 0; a failure gives 1.
int Control(systemd::Service& s, systemd::Logger& log, const std::string& action);

}  // namespace dulm::service

#endif  // DULM_SERVICE_SERVICE_H_
