#include "utils/file_write.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>

#include "utils/oserror.h"

namespace dulm::utils {

namespace {

constexpr mode_t kFileMode = 0664;

// Writes all of `data` to `fd`.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A file of its own beside `path`, 0664 before the file-creation mask; -1 with errno set.
int CreateTemporary(const std::string& path, std::string* tmp) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 gen{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    *tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(gen() % 1000000);
    int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// `mode` < 0: as created, under the file-creation mask.
absl::Status WriteReplacing(const std::string& path, std::string_view data, int mode = -1) {
  // The temporary file sits beside the target: rename is atomic only within one file system.
  std::string tmp;
  int fd = CreateTemporary(path, &tmp);
  if (fd < 0) return PathError("open", path, errno);

  absl::Status s;
  if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    s = PathError("chmod", path, errno);
  } else if (!WriteAll(fd, data)) {
    s = PathError("write", path, errno);
  } else if (::fsync(fd) != 0) {
    s = PathError("sync", path, errno);
  }
  if (::close(fd) != 0 && s.ok()) s = PathError("close", path, errno);
  if (s.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) s = PathError("rename", path, errno);
  if (!s.ok()) ::unlink(tmp.c_str());
  return s;
}

}  // namespace

absl::Status FileWrite(const std::string& path, std::string_view text) {
  return WriteReplacing(path, text);
}

absl::Status FileWriteMode(const std::string& path, std::string_view text, unsigned mode) {
  return WriteReplacing(path, text, static_cast<int>(mode & 07777));
}

absl::Status FileWriteBytes(const std::string& path, std::string_view bytes) {
  return WriteReplacing(path, bytes);
}

}  // namespace dulm::utils
