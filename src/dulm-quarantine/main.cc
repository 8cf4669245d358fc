// Entry point of dulm-quarantine (dulm-quarantine/cli.h).

#include <string>
#include <vector>

#include "dulm-quarantine/cli.h"
#include "utils/exit.h"

// The vector takes argv whole, program path included, since Run expects it first.
int main(int argc, char** argv) {
  dulm::utils::ExitNow(dulm::quarantine_cli::Run(std::vector<std::string>(argv, argv + argc)));
}
