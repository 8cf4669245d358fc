// Service control: installs, controls and runs the agent as a system service.
#pragma once

#include <string>

namespace dulm::service {

// Carries out one service action ("run", "start", "stop", "restart", "install",
// "uninstall", "daemon") for the agent whose home directory is home. Returns when
// the action is over; some failures end the process.
void DoService(const std::string& home, const std::string& action);

}  // namespace dulm::service
