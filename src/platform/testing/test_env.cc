/*
 * Puts injected faults and a substitute root in front of the target's directory calls. An open
 * first asks OpenFault, which may end it with an errno, then goes to the target, and Opened resets
 * the path's counts on success. The counts are keyed by path, not by descriptor, and share mu_.
 */
#include "platform/testing/test_env.h"

#include <cerrno>
#include <utility>

namespace dulm::testing {

int TestEnv::OpenFault(env::DirPath& path) {
  if (!open_fault_) return 0;
  int attempt;
  {
    sync::MutexLock lock(&mu_);
    attempt = ++attempts_[path.Full()];
  }
  // Runs with mu_ released, so a fault function may call methods of this env that take it.
  return open_fault_(path.Full(), attempt);
}

int TestEnv::Opened(env::DirPath& path, int fd) {
  if (fd >= 0 && (open_fault_ || read_fault_)) {
    sync::MutexLock lock(&mu_);
    // If attempts 1 and 2 fail and the third succeeds, the next open of this path is attempt 1
    // again.
    attempts_.erase(path.Full());
    reads_[path.Full()] = 0;
  }
  return fd;
}

namespace {

// A path that is a string already.
class Fixed : public env::DirPath {
 public:
  explicit Fixed(std::string path) : path_(std::move(path)) {}
  const std::string& Full() override { return path_; }

 private:
  std::string path_;
};

}  // namespace

int TestEnv::OpenDirectory(env::DirPath& path, bool follow_last) {
  if (int err = OpenFault(path); err != 0) {
    errno = err;
    return -1;
  }
  const std::string& full = path.Full();
  // With a root of "/tmp/x", "/proc" opens "/tmp/x/proc", while faults and counts still see
  // "/proc". Relative paths go through unchanged.
  if (root_.empty() || full.empty() || full[0] != '/') {
    return Opened(path, target()->OpenDirectory(path, follow_last));
  }
  Fixed rooted(root_ + full);
  return Opened(path, target()->OpenDirectory(rooted, follow_last));
}

int TestEnv::OpenDirectoryAt(int dirfd, const char* name, env::DirPath& path) {
  if (int err = OpenFault(path); err != 0) {
    errno = err;
    return -1;
  }
  return Opened(path, target()->OpenDirectoryAt(dirfd, name, path));
}

long TestEnv::ReadDirectory(int fd, char* buf, size_t size, env::DirPath& path) {
  if (read_fault_) {
    int call;
    {
      sync::MutexLock lock(&mu_);
      call = ++reads_[path.Full()];
    }
    if (int err = read_fault_(path.Full(), call); err != 0) {
      errno = err;
      return -1;
    }
  }
  return target()->ReadDirectory(fd, buf, size, path);
}

}  // namespace dulm::testing
