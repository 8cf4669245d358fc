// Entry point of dulmctl (dulmctl/dulmctl.h).

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "dulmctl/dulmctl.h"
#include "utils/exit.h"

int main(int argc, char** argv) {
  // An empty DULM_HOME counts as not set; taken as it is, it would turn home + "/logs/actions.log"
  // into a path directly under the root directory.
  const char* home = std::getenv("DULM_HOME");
  const dulm::dulmctl::Context ctx{
      .out = std::cout,
      .err = std::cerr,
      .home = home != nullptr && home[0] != '\0' ? home : dulm::dulmctl::kPackageHome,
      .config_file = dulm::config::kConfigFile,
      .allow_file = dulm::config::kAllowListFile,
      .root = ::geteuid() == 0,
  };
  const int status = dulm::dulmctl::Run(std::vector<std::string>(argv, argv + argc), ctx);
  // Flushed by hand before ExitNow, so that the output does not depend on what that call does with
  // buffered streams.
  std::cout.flush();
  std::cerr.flush();
  dulm::utils::ExitNow(status);
}
