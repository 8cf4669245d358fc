#include "platform/testing/fixture_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace dulm::testing {

bool EnterPrivateMountNamespace(std::string* error) {
  static bool entered = false;  // tests run on one thread
  if (entered) return true;
  if (::geteuid() != 0) {
    *error = "needs root (a private mount namespace and a tmpfs)";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    *error = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  // Mounts made from here on must not travel back to the machine's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *error = std::string("making / private: ") + std::strerror(errno);
    return false;
  }
  entered = true;
  return true;
}

FixtureMount::FixtureMount(std::string dir, const std::string& options) : dir_(std::move(dir)) {
  if (dir_.empty()) {
    error_ = "no directory to mount on";
    return;
  }
  if (!EnterPrivateMountNamespace(&error_)) return;
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = "mount tmpfs on " + dir_ + ": " + std::strerror(errno);
  }
}

FixtureMount::~FixtureMount() {
  if (ok()) (void)::umount2(dir_.c_str(), MNT_DETACH);  // outcome not acted on
}

}  // namespace dulm::testing
