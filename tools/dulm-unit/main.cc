// dulm-unit EXECUTABLE HOME
// dulm-unit -slice
//
// Prints the systemd unit that `EXECUTABLE -config HOME -service install` writes, or with
// -slice the slice unit it writes beside it (dulm.slice), so that the Debian package ships the
// very same units. Exit status 2 for a usage error, 1 when a unit cannot name EXECUTABLE.

#include <cstdio>
#include <cstring>
#include <string>

#include "absl/status/statusor.h"
#include "platform/systemd/service.h"
#include "service/service_config.h"

int main(int argc, char** argv) {
  absl::StatusOr<std::string> unit;
  if (argc == 2 && std::strcmp(argv[1], "-slice") == 0) {
    unit = dulm::systemd::SliceUnitFile(dulm::service::ServiceConfig(""));
  } else if (argc == 3) {
    unit = dulm::systemd::UnitFile(dulm::service::ServiceConfig(argv[2]), argv[1]);
  } else {
    std::fprintf(stderr, "usage: %s EXECUTABLE HOME\n       %s -slice\n", argv[0], argv[0]);
    return 2;
  }
  if (!unit.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], std::string(unit.status().message()).c_str());
    return 1;
  }
  std::fputs(unit->c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
