#include "config/config.h"

namespace dulm::config {

Context& Get() {
  static Context* context = new Context();  // never destroyed: tasks may outlive main
  return *context;
}

}  // namespace dulm::config
