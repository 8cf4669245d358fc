// The agent's service as the service manager knows it: name, display name, description, the
// arguments the service starts the program with, the unit file's further settings (the
// hardening) and the slice the service runs in (dulm.slice, with its processor and disk
// shares). `-service install` and the Debian package (through dulm-unit) both write the units
// from ServiceConfig, so both give the same service.

#ifndef DULM_SERVICE_SERVICE_CONFIG_H_
#define DULM_SERVICE_SERVICE_CONFIG_H_

#include <string>
#include <vector>

#include "platform/systemd/service.h"

namespace dulm::service {

// The service's name: the unit is "dulm.service".
inline constexpr char kServiceName[] = "dulm";

// The arguments the installed service and a background relaunch start the program with:
// "-service", "run", then "-config" and `path` when `path` is not empty.
std::vector<std::string> ServiceArguments(const std::string& path);

// The service "dulm" of the agent whose home directory is `home`.
systemd::Config ServiceConfig(const std::string& home);

}  // namespace dulm::service

#endif  // DULM_SERVICE_SERVICE_CONFIG_H_
