#include "utils/file_write.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

absl::Status WriteReplacing(const std::string& path, std::string_view data) {
  // The temporary file sits beside the target: rename is atomic only within one file system.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);

  absl::Status s;
  if (::fchmod(fd, kFileMode) != 0) {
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

absl::Status FileWriteBytes(const std::string& path, std::string_view bytes) {
  return WriteReplacing(path, bytes);
}

}  // namespace dulm::utils
