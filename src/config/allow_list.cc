#include "config/allow_list.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/settings.h"
#include "platform/textform/textform.h"
#include "utils/oserror.h"
#include "utils/scoped_fd.h"

namespace dulm::config {
namespace {

constexpr size_t kMaxBytes = 1 << 20;

std::string Quoted(std::string_view s) { return textform::Quote(s); }

// Calls `each(number, line)` for each line that is not blank or a comment; stops at the first
// call that gives false.
template <typename Each>
void ForEachEntry(std::string_view text, Each each) {
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!each(number, line)) return;
  }
}

absl::Status WriteAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::PathError("write", path, errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

}  // namespace

const std::string* AllowList::Covering(std::string_view path) const {
  for (const std::string& e : entries) {
    if (e.back() == '/' ? path.size() > e.size() && path.starts_with(e) : path == e) return &e;
  }
  return nullptr;
}

std::string AllowEntryError(std::string_view entry) {
  if (entry.empty() || entry.front() != '/') return Quoted(entry) + " is not an absolute path";
  if (entry == "/") return Quoted(entry) + " would cover everything";
  if (entry.find('\n') != std::string_view::npos || entry.back() == '\r') {
    return Quoted(entry) + " holds a line end";
  }
  std::string_view rest = entry.substr(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") {
      return Quoted(entry) + " has an empty, \".\" or \"..\" component";
    }
    if (slash == std::string_view::npos) return "";
    rest.remove_prefix(slash + 1);
  }
}

std::vector<std::string> AllowListErrors(std::string_view text, std::string_view file) {
  std::vector<std::string> errors;
  ForEachEntry(text, [&](int number, std::string_view line) {
    if (std::string why = AllowEntryError(line); !why.empty()) {
      errors.push_back(std::string(file) + ":" + std::to_string(number) + ": " + why);
    }
    return true;
  });
  return errors;
}

absl::StatusOr<AllowList> ParseAllowList(std::string_view text, std::string_view file) {
  AllowList list;
  std::string error;
  ForEachEntry(text, [&](int number, std::string_view line) {
    if (std::string why = AllowEntryError(line); !why.empty()) {
      error = std::string(file) + ":" + std::to_string(number) + ": " + why;
      return false;
    }
    list.entries.emplace_back(line);
    return true;
  });
  if (!error.empty()) return absl::InvalidArgumentError(error);
  return list;
}

absl::StatusOr<AllowList> ReadAllowListFile(const std::string& path) {
  bool absent = false;
  absl::StatusOr<std::string> text = ReadRootFile(path, kMaxBytes, &absent);
  if (!text.ok()) return text.status();
  if (absent) return AllowList{};
  return ParseAllowList(*text, path);
}

absl::Status AddToAllowList(const std::string& path, std::string_view entry, bool* added) {
  if (added != nullptr) *added = false;
  if (std::string why = AllowEntryError(entry); !why.empty()) {
    return absl::InvalidArgumentError(path + ": " + why);
  }
  // Two writers at once each add their line: the directory's lock orders them.
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  utils::ScopedFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return utils::PathError("open", dir, errno);
  if (::flock(dir_fd.get(), LOCK_EX) != 0) return utils::PathError("lock", dir, errno);
  bool absent = false;
  absl::StatusOr<std::string> text = ReadRootFile(path, kMaxBytes, &absent);
  if (!text.ok()) return text.status();
  absl::StatusOr<AllowList> list = ParseAllowList(*text, path);
  if (!list.ok()) return list.status();
  for (const std::string& e : list->entries) {
    if (e == entry) return absl::OkStatus();
  }
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0644;
  if (!absent) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return utils::PathError("stat", path, errno);
    uid = st.st_uid;
    gid = st.st_gid;
    mode = st.st_mode & 07777;
  }
  std::string content = *std::move(text);
  if (!content.empty() && content.back() != '\n') content += '\n';
  content.append(entry).append("\n");

  std::string temp = path + ".XXXXXX";
  utils::ScopedFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return utils::PathError("create", temp, errno);
  absl::Status s = WriteAll(fd.get(), content, temp);
  if (s.ok() && ::fchown(fd.get(), uid, gid) != 0) s = utils::PathError("chown", temp, errno);
  if (s.ok() && ::fchmod(fd.get(), mode) != 0) s = utils::PathError("chmod", temp, errno);
  if (s.ok() && ::fsync(fd.get()) != 0) s = utils::PathError("sync", temp, errno);
  if (s.ok() && ::rename(temp.c_str(), path.c_str()) != 0) {
    s = utils::PathError("rename", temp, errno);
  }
  if (!s.ok()) {
    ::unlink(temp.c_str());
    return s;
  }
  (void)::fsync(dir_fd.get());  // the rename is done either way
  if (added != nullptr) *added = true;
  return absl::OkStatus();
}

}  // namespace dulm::config
