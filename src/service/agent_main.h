// The agent's command line and start-up after package start-up: the version, the options, the
// home directory, the runtime context, then the action handed to service control with the
// settings' defaults that the program was built with.
//
// Exit statuses: 0 after -version, -help (or -h), a run without -service, and an abnormal end
// caught by the guard; 1 whenever an explicit -service action returns (a configuration file
// that cannot be used ends the run so); 2 for option errors.

#ifndef DULM_SERVICE_AGENT_MAIN_H_
#define DULM_SERVICE_AGENT_MAIN_H_

#include "config/settings.h"

namespace dulm::service {

// The version text of the agent.
inline constexpr char kVersion[] = "1.0.3-main";

// Runs the agent on its command line; never returns (the process ends with its status).
// REQUIRES: package start-up has run (workpool::InitDefaultPool, config::Init).
[[noreturn]] void AgentMain(int argc, char** argv, const config::Settings& defaults);

}  // namespace dulm::service

#endif  // DULM_SERVICE_AGENT_MAIN_H_
