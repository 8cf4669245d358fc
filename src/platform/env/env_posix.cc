#include <fcntl.h>
#include <limits.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>

#include "absl/time/clock.h"
#include "platform/env/env.h"
#include "utils/exit.h"
#include "utils/scoped_fd.h"

namespace dulm::env {
namespace {

int ListingFlags(bool follow_last) {
  return O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME | (follow_last ? 0 : O_NOFOLLOW);
}

int OpenAt(int dirfd, const char* path, int flags) {
  for (;;) {
    int fd = ::openat(dirfd, path, flags);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    // Only the owner (or a privileged process) may keep the access time unchanged.
    if (errno == EPERM && (flags & O_NOATIME)) {
      flags &= ~O_NOATIME;
      continue;
    }
    return -1;
  }
}

// Opens `path` as a directory. A path of PATH_MAX bytes or more is opened in pieces shorter
// than PATH_MAX, each relative to the descriptor of the one before; -1 with errno set on
// failure.
int OpenDir(const std::string& path, bool follow_last) {
  if (path.size() < PATH_MAX) return OpenAt(AT_FDCWD, path.c_str(), ListingFlags(follow_last));
  utils::ScopedFd dir(AT_FDCWD);
  size_t pos = 0;
  std::string piece;
  while (path.size() - pos >= PATH_MAX) {
    size_t cut = path.rfind('/', pos + PATH_MAX - 2);
    if (cut == std::string::npos || cut < pos) {
      errno = ENAMETOOLONG;  // one component longer than any name can be
      return -1;
    }
    piece.assign(path, pos, cut - pos);
    if (piece.empty()) piece = pos == 0 ? "/" : ".";
    int fd = OpenAt(dir.get(), piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    dir.reset(fd);
    pos = cut + 1;
    while (pos < path.size() && path[pos] == '/') ++pos;
  }
  std::string rest = path.substr(pos);
  if (rest.empty()) rest = ".";
  int fd = OpenAt(dir.get(), rest.c_str(), ListingFlags(follow_last));
  int err = errno;
  dir.reset(-1);
  errno = err;
  return fd;
}

// The process's local zone (the TZ variable, else the system's zone) as a zone of its own.
// Where TZ names UTC ("UTC", "", ":UTC") the zone library hands out the UTC zone itself; this
// gives a separate zone with UTC's rules instead (Etc/UTC), so that a local time at offset zero
// is stored as local however TZ names it.
absl::TimeZone ProcessZone() {
  absl::TimeZone local = absl::LocalTimeZone();
  if (local != absl::UTCTimeZone()) return local;
  absl::TimeZone own;
  if (absl::LoadTimeZone("Etc/UTC", &own) && own != absl::UTCTimeZone()) return own;
  return local;  // no zone database: the local zone cannot be told from UTC
}

class PosixEnv : public Env {
 public:
  absl::Time Now() override { return absl::Now(); }
  absl::TimeZone LocalZone() override { return ProcessZone(); }
  absl::Duration MonotonicNow() override {
    return absl::FromChrono(std::chrono::steady_clock::now().time_since_epoch());
  }
  bool AwaitFor(sync::CondVar& cv, const std::function<bool()>& done,
                absl::Duration timeout) override {
    const absl::Duration deadline = MonotonicNow() + timeout;
    while (!done()) {
      const absl::Duration left = deadline - MonotonicNow();
      if (left <= absl::ZeroDuration()) return false;
      (void)cv.WaitFor(left);  // a timed wait may end early; the loop reads the clock again
    }
    return true;
  }

  std::string FsRoot() override { return ""; }
  int OpenDirectory(DirPath& path, bool follow_last) override {
    return OpenDir(path.Full(), follow_last);
  }
  int OpenDirectoryAt(int dirfd, const char* name, DirPath&) override {
    return OpenAt(dirfd, name, ListingFlags(false));
  }
  long ReadDirectory(int fd, char* buf, size_t size, DirPath&) override {
    return ::syscall(SYS_getdents64, fd, buf, size);
  }
  bool HasOpenat2() override { return true; }

  int Draw(int n) override {
    std::random_device seed;
    return std::uniform_int_distribution<int>(0, n - 1)(seed);
  }
  void Exit(int status) override { utils::ExitNow(status); }
  int SetAutogroupNice(int nice) override {
    utils::ScopedFd fd(OpenAt(AT_FDCWD, "/proc/self/autogroup", O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    const std::string text = std::to_string(nice);
    for (;;) {
      const ssize_t n = ::write(fd.get(), text.data(), text.size());
      if (n == static_cast<ssize_t>(text.size())) return 0;
      if (n >= 0) errno = EIO;  // the kernel takes the number in one write, or refuses it
      if (n < 0 && errno == EINTR) continue;
      return -1;
    }
  }
  int FanotifyInit(unsigned flags, unsigned event_f_flags) override {
    return ::fanotify_init(flags, event_f_flags);
  }
};

}  // namespace

Env* Env::Default() {
  static Env* env = new PosixEnv;  // never destroyed: used until the process ends
  return env;
}

}  // namespace dulm::env
