// Stand-in for the check run while the app package does not provide it yet.
#include "absl/status/status.h"

namespace dulm::app {
absl::Status CheckLocation() { return absl::UnimplementedError("no check run in this build"); }
}  // namespace dulm::app
