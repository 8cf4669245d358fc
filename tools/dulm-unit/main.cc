// dulm-unit EXECUTABLE HOME
//
// Prints the systemd unit that `EXECUTABLE -config HOME -service install` writes, so that the
// Debian package ships the very same unit. Exit status 2 for a usage error, 1 when a unit
// cannot name EXECUTABLE.

#include <cstdio>
#include <string>

#include "absl/status/statusor.h"
#include "platform/systemd/service.h"
#include "service/service_config.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s EXECUTABLE HOME\n", argv[0]);
    return 2;
  }
  absl::StatusOr<std::string> unit =
      dulm::systemd::UnitFile(dulm::service::ServiceConfig(argv[2]), argv[1]);
  if (!unit.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], std::string(unit.status().message()).c_str());
    return 1;
  }
  std::fputs(unit->c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
