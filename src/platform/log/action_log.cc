#include "platform/log/action_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log/logger.h"
#include "utils/oserror.h"
#include "utils/scoped_fd.h"

namespace dulm::log {
namespace {

// How often a writer looks again when another one renamed the file under it.
constexpr int kAttempts = 16;

absl::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

}  // namespace

ActionLog::ActionLog(std::string path, std::string by, env::Env* env, int64_t cap)
    : path_(std::move(path)), by_(std::move(by)), env_(env), cap_(cap) {}

std::string ActionLog::Line(const Entry& e) const {
  std::string line = "time=";
  textform::AppendQuoted(&line, Rfc3339(env_->Now(), env_->LocalZone()));
  AppendKeyValue(&line, "action", e.action);
  AppendKeyValue(&line, "path", e.path);
  AppendKeyValue(&line, "row", e.row);
  AppendKeyValue(&line, "uid", std::to_string(e.uid));
  for (const auto& [key, value] : e.more) AppendKeyValue(&line, key, value);
  AppendKeyValue(&line, "by", by_);
  line.push_back('\n');
  return line;
}

absl::Status ActionLog::Record(const Entry& entry) const {
  const std::string line = Line(entry);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    utils::ScopedFd fd(
        ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return utils::PathError("open", path_, errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return utils::PathError("lock", path_, errno);
    }
    // Another writer may have renamed the file while this one waited for its lock: then the
    // line goes to the file at the path now.
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0) return utils::PathError("stat", path_, errno);
    if (::lstat(path_.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      continue;
    }
    if (held.st_size > 0 && held.st_size + static_cast<int64_t>(line.size()) > cap_) {
      const std::string older = path_ + ".1";
      if (::rename(path_.c_str(), older.c_str()) != 0) {
        return utils::PathError("rotate", path_, errno);
      }
      continue;  // the lock on the renamed file goes with its descriptor
    }
    return WriteAll(fd.get(), line, path_);
  }
  return absl::UnavailableError("write " + path_ + ": the file kept being replaced");
}

}  // namespace dulm::log
