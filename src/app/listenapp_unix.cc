#include "app/listenapp.h"

namespace dulm::app {

std::vector<std::string> GetLogicalDrives() { return {"/"}; }

}  // namespace dulm::app
