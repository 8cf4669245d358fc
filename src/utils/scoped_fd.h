// An owned file descriptor, closed when its owner goes.

#ifndef DULM_UTILS_SCOPED_FD_H_
#define DULM_UTILS_SCOPED_FD_H_

#include <unistd.h>

#include <utility>

namespace dulm::utils {

// Owns `fd` and closes it on destruction or reset(). Negative values (-1, AT_FDCWD) are held
// but never closed, so a ScopedFd may stand for "the working directory" or "none". Movable, not
// copyable; release() hands the descriptor back without closing it.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (when it is one) and holds `fd` instead.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace dulm::utils

#endif  // DULM_UTILS_SCOPED_FD_H_
