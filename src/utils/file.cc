#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>

#include "utils/oserror.h"

namespace dulm::utils {

namespace {

// An abnormal end of the cut, caught by FileMax's guard.
class CutFailure : public std::exception {
 public:
  explicit CutFailure(absl::Status status) : status_(std::move(status)) {}
  const char* what() const noexcept override { return "log cut failed"; }
  const absl::Status& status() const { return status_; }

 private:
  absl::Status status_;
};

// Reads exactly `size` bytes at `offset`, or fewer at the end of the file.
ssize_t ReadAt(int fd, char* buf, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Keeps the newest whole lines of the open file `fd` that fit in `keep` bytes; *read_failed
// tells a failed read from the other failures.
absl::Status CutToNewestLines(int fd, const std::string& path, int64_t keep, bool* read_failed) {
  *read_failed = false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (st.st_size <= keep) return absl::OkStatus();

  // The window of the newest `keep` bytes, with the byte before it, which tells whether the
  // window starts at a line start.
  const off_t start = st.st_size - keep - 1;
  std::string buf(static_cast<size_t>(keep) + 1, '\0');
  ssize_t n = ReadAt(fd, buf.data(), buf.size(), start);
  if (n < 0) {
    *read_failed = true;
    return PathError("read", path, errno);
  }
  buf.resize(static_cast<size_t>(n));

  // The kept text begins after the first line feed of buf: the one at buf[0] closes the line
  // before the window; any later one closes a line that began before the window.
  size_t lf = buf.find('\n');
  std::string_view kept;
  if (lf != std::string::npos) kept = std::string_view(buf).substr(lf + 1);

  size_t done = 0;
  while (done < kept.size()) {
    ssize_t w = ::pwrite(fd, kept.data() + done, kept.size() - done, static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    done += static_cast<size_t>(w);
  }
  if (::ftruncate(fd, static_cast<off_t>(kept.size())) != 0) {
    return PathError("truncate", path, errno);
  }
  return absl::OkStatus();
}

// Keeps the newest whole lines of the open file `fd` that fit in kLogFileMax bytes.
absl::Status logtruncateText(int fd, const std::string& path) {
  bool read_failed = false;
  absl::Status s = CutToNewestLines(fd, path, kLogFileMax, &read_failed);
  if (read_failed) throw CutFailure(s);
  return s;
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void CreateDir(const std::string& path) {
  if (PathExists(path)) {
    WriteStdout("文件夹已存在！\n");
    return;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    WriteStdout("创建目录异常 -> " + std::string(PathError("mkdir", path, errno).message()) + "\n");
    return;
  }
  WriteStdout("创建成功!\n");
}

absl::Status KeepNewestLines(int fd, const std::string& path, int64_t keep) {
  bool read_failed = false;
  return CutToNewestLines(fd, path, keep, &read_failed);
}

absl::Status FileMax(const std::string& path) {
  try {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      absl::Status cause = PathError("stat", path, errno);
      return absl::Status(cause.code(), "LogFileManager" + std::string(cause.message()));
    }
    if (st.st_size <= kLogFileMax) return absl::OkStatus();

    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      absl::Status cause = PathError("open", path, errno);
      return absl::Status(cause.code(), "LogFileOpen" + std::string(cause.message()));
    }
    absl::Status s;
    try {
      s = logtruncateText(fd, path);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    if (!s.ok()) return absl::Status(s.code(), "LogFileMax" + std::string(s.message()));
    return absl::OkStatus();
  } catch (const CutFailure& e) {
    WriteStdout("LogFileMax error found " + std::string(e.status().message()) + "\n");
  } catch (const std::exception& e) {
    WriteStdout("LogFileMax error found " + std::string(e.what()) + "\n");
  }
  return absl::OkStatus();
}

}  // namespace dulm::utils
