// dulm-conf
//
// Prints the configuration file of this build, every setting commented out at the build's
// default, so that the file the Debian package ships never differs from the program's own
// defaults. Exit status 2 for a usage error, 1 when standard output cannot be written.

#include <cstdio>

#include "config/settings.h"

int main(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  std::fputs(dulm::config::DefaultConfigFile(dulm::config::BuildDefaults()).c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
