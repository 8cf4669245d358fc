/*
 * Reads a whole file, a range of its lines run together without their line ends, or only the first
 * line of a regular file. The first two answer a failed open with an empty string, while
 * ReadFirstLine returns an error status.
 */
#include "utils/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "utils/file.h"
#include "utils/oserror.h"
#include "utils/scoped_fd.h"

namespace dulm::utils {

namespace {

constexpr size_t kReadPiece = 1024;

}  // namespace

std::string FileReadBytes(const std::string& path) {
  if (!PathExists(path)) return "";
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  std::string out;
  char buf[kReadPiece];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Drops what was read so far: the caller gets the whole content or nothing.
      return "";
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string FileReadLine(const std::string& path, int64_t first, int64_t last) {
  if (!PathExists(path)) return "";
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    WriteStdout("FileReadLine " + std::string(PathError("open", path, errno).message()) + "\n");
    return "";
  }
  // A negative bound selects all lines. Otherwise lines count from 1 and both bounds are included:
  // 2 and 3 keep the second and third.
  const bool all = first < 0 || last < 0;
  std::string kept;
  std::string pending;  // the current line so far
  int64_t number = 0;
  bool eof = false;
  char buf[16384];
  size_t pos = 0, len = 0;
  while (!eof) {
    if (!all && number >= last) break;  // no later line can be kept
    // Collect one line.
    bool ended = false;
    pending.clear();
    while (!ended) {
      // Bytes left in buf after a line feed serve the next line, so it is refilled only once used
      // up.
      if (pos == len) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          eof = true;
          break;
        }
        pos = 0;
        len = static_cast<size_t>(n);
      }
      std::string_view rest(buf + pos, len - pos);
      size_t lf = rest.find('\n');
      size_t take = lf == std::string_view::npos ? rest.size() : lf;
      pending.append(rest.substr(0, take));
      pos += take;
      if (lf != std::string_view::npos) {
        ++pos;
        ended = true;
      }
      // The added 1 counts the line feed, so kMaxLine - 1 bytes pass and kMaxLine bytes stop the
      // reading. This holds for skipped lines too; lines kept earlier are still returned.
      if (pending.size() + 1 > kMaxLine) return kept;  // too long, with its line end
    }
    // A last line without a line feed still counts: "a\nb" has two lines, "a\n" has one.
    if (!ended && pending.empty()) break;  // nothing after the last line feed
    ++number;
    if (ended && !pending.empty() && pending.back() == '\r') pending.pop_back();
    if (all || (first <= number && number <= last)) kept.append(pending);
  }
  return kept;
}

absl::StatusOr<std::string> ReadFirstLine(const std::string& path) {
  // O_NONBLOCK: an open of a FIFO without a writer, or of a device, returns at once.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return absl::NotFoundError(PathError("open", path, err).message());
    return PathError("open", path, err);
  }
  struct stat st;
  // Examines the open descriptor rather than the path, so the file checked is the one read below.
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return absl::FailedPreconditionError("not a regular file");

  std::string head(kMaxLine, '\0');
  size_t len = 0;
  while (len < head.size()) {
    ssize_t n = ::read(fd.get(), head.data() + len, head.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  head.resize(len);
  size_t end = head.find('\n');
  // For "ab\r\n" the line feed is at 3 and the carriage return before it moves end to 2, giving
  // "ab". Without a line feed, a shorter file is one line, kept whole with any final carriage
  // return.
  if (end == std::string::npos) {
    // Without its line feed within the limit, the line is longer than FileReadLine reads.
    if (len == kMaxLine) return std::string();
    end = len;
  } else if (end > 0 && head[end - 1] == '\r') {
    --end;
  }
  head.resize(end);
  return head;
}

}  // namespace dulm::utils
