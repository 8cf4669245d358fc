#include "service/service.h"

#include <cstdio>

namespace dulm::service {

// UNFINISHED STUB: the real service control is being written; this only reports the call.
void DoService(const std::string& home, const std::string& action) {
  std::fprintf(stderr, "DoService(%s, %s): not implemented yet\n", home.c_str(), action.c_str());
}

}  // namespace dulm::service
