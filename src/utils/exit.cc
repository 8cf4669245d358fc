/*
 * Flushes both output streams first, since _Exit need not do so.
 */
#include "utils/exit.h"

#include <cstdio>
#include <cstdlib>

namespace dulm::utils {

void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace dulm::utils
