/*
 * Installs, removes and controls one systemd unit, runs the program behind it and writes its log
 * lines. Every contact with systemctl, standard error and the stop signals goes through the Host,
 * while the unit files are written and removed here directly. Install and Uninstall change several
 * things in a fixed order, and Install undoes its own steps when a later one fails. Operation
 * errors pass through Fail, which adds the action and display name. A log line that cannot be
 * written becomes an entry in the bounded ErrorQueue, where another thread can wait for it.
 */
#include "platform/systemd/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "platform/systemd/unit.h"
#include "utils/oserror.h"

namespace dulm::systemd {

bool ErrorQueue::Post(absl::Status err) {
  sync::MutexLock lock(&mu_);
  if (items_.size() >= capacity_) return false;
  items_.push_back(std::move(err));
  nonempty_.Signal();
  return true;
}

// The wait sits in a loop because a woken thread may find the queue empty again, for instance when
// another taker was faster.
absl::Status ErrorQueue::Take() {
  sync::MutexLock lock(&mu_);
  while (items_.empty()) nonempty_.Wait();
  absl::Status err = std::move(items_.front());
  items_.pop_front();
  return err;
}

// Builds the whole line before taking the lock. Level 'E' with text "bad" gives "<3>bad" under the
// journal and "E: 09:05:07 bad" on a terminal at that time.
absl::Status Logger::Write(char level, std::string_view text) {
  std::string line;
  if (host_->StderrIsJournal()) {
    line = level == 'E' ? "<3>" : "<6>";
  } else {
    line = absl::StrCat(std::string(1, level), ": ",
                        absl::FormatTime("%H:%M:%S ", env_->Now(), env_->LocalZone()));
  }
  line.append(text.data(), text.size());
  // The prefix is never empty, so back() is valid even for empty text. Text that already ends in a
  // newline gets no second one.
  if (line.back() != '\n') line.push_back('\n');
  absl::Status st;
  {
    sync::MutexLock lock(&mu_);  // one line at a time
    st = host_->WriteStderr(line);
  }
  // Posted after mu_ is released, so the logger's lock and the queue's lock are never held
  // together here.
  if (!st.ok() && errs_ != nullptr) (void)errs_->Post(st);  // a full queue drops it
  return st;
}

namespace {

// Writes `text` to a new file at `path`, mode 0644 whatever the file-creation mask. O_EXCL: an
// existing unit is never overwritten, not even one that appears meanwhile.
absl::Status WriteNewUnit(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      return absl::AlreadyExistsError(absl::StrCat("unit file ", path, " already exists"));
    }
    return utils::PathError("open", path, errno);
  }
  ::fchmod(fd, 0644);
  absl::Status written;
  // A short write continues with the rest. An interrupted one changes neither text nor written, so
  // the loop simply tries again.
  while (!text.empty() && written.ok()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno != EINTR) written = utils::PathError("write", path, errno);
    if (n > 0) text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && written.ok()) written = utils::PathError("close", path, errno);
  // Reached only when this call created the file, so the cleanup cannot remove a unit that was
  // there before.
  if (!written.ok()) ::unlink(path.c_str());
  return written;
}

}  // namespace

absl::StatusOr<std::string> UnitFile(const Config& config, std::string_view executable) {
  if (absl::Status st = CheckExecutable(executable); !st.ok()) return st;
  std::vector<std::string> service_lines;
  // The slice line comes ahead of the configured service lines.
  if (!config.SliceName.empty()) service_lines.push_back("Slice=" + config.SliceName);
  service_lines.insert(service_lines.end(), config.ServiceLines.begin(),
                       config.ServiceLines.end());
  return RenderUnit(config.Description, executable, config.Arguments, config.UnitLines,
                    service_lines);
}

std::string SliceUnitFile(const Config& config) {
  return RenderSlice(config.SliceDescription, config.SliceLines);
}

absl::StatusOr<std::unique_ptr<Service>> Service::New(Interface* program, Config config,
                                                      Host* host, env::Env* env) {
  // The name forms the unit's path and the argument to systemctl, so it is checked before a
  // service can exist.
  if (config.Name.empty()) return absl::InvalidArgumentError("service name is required");
  if (config.DisplayName.empty()) config.DisplayName = config.Name;
  if (host == nullptr) host = &SystemHost();
  return std::unique_ptr<Service>(new Service(program, std::move(config), host, env));
}

absl::StatusOr<Logger*> Service::GetLogger(ErrorQueue* errs) {
  sync::MutexLock lock(&mu_);
  if (logger_ == nullptr) logger_ = std::make_unique<Logger>(host_, errs, env_);
  return logger_.get();
}

std::string Service::String() const { return config_.DisplayName; }

std::string Service::UnitPath() const {
  return absl::StrCat(host_->UnitDir(), "/", config_.Name, ".service");
}

absl::StatusOr<std::string> Service::Unit() const {
  // Errors are returned without the "Failed to" prefix; Install adds it.
  absl::StatusOr<std::string> exe = host_->Executable();
  if (!exe.ok()) return exe.status();
  return UnitFile(config_, *exe);
}

std::string Service::SlicePath() const {
  if (config_.SliceName.empty()) return "";
  // SliceName is already a full file name, so no suffix is added, unlike in UnitPath.
  return absl::StrCat(host_->UnitDir(), "/", config_.SliceName);
}

std::string Service::PackageUnit() const {
  for (const std::string& dir : host_->PackageUnitDirs()) {
    std::string path = absl::StrCat(dir, "/", config_.Name, ".service");
    struct stat sb;
    // lstat makes a symbolic link count as a packaged unit even when its target is gone. The first
    // directory with a match wins.
    if (::lstat(path.c_str(), &sb) == 0) return path;
  }
  return "";
}

absl::Status Service::Fail(std::string_view action, const absl::Status& cause) const {
  // The status code of the cause is kept, so callers can still tell AlreadyExists from NotFound
  // after the prefix is added.
  return absl::Status(cause.code(),
                      absl::StrCat("Failed to ", std::string(action), " ", String(), ": ", cause.message()));
}

absl::Status Service::RequireSystemd(std::string_view action) const {
  if (host_->HasSystemd()) return absl::OkStatus();
  return Fail(action, absl::FailedPreconditionError(
                          "systemd is not running on this host (no /run/systemd/system)"));
}

// For the single-command actions. Install and Uninstall call the host's Systemctl directly, since
// they check for systemd once at the top and wrap errors themselves.
absl::Status Service::Systemctl(std::string_view action, const std::vector<std::string>& args) {
  if (absl::Status st = RequireSystemd(action); !st.ok()) return st;
  if (absl::Status st = host_->Systemctl(args); !st.ok()) return Fail(action, st);
  return absl::OkStatus();
}

absl::Status Service::Run() {
  // A program that fails to start is neither waited for nor stopped. Its status is returned as it
  // is, without the Fail prefix.
  if (absl::Status st = program_->Start(*this); !st.ok()) return st;
  host_->WaitForStop();
  return program_->Stop(*this);
}

absl::Status Service::Start() { return Systemctl("start", {"start", config_.Name + ".service"}); }

absl::Status Service::Stop() { return Systemctl("stop", {"stop", config_.Name + ".service"}); }

absl::Status Service::Restart() {
  return Systemctl("restart", {"restart", config_.Name + ".service"});
}

absl::Status Service::Install() {
  if (absl::Status st = RequireSystemd("install"); !st.ok()) return st;
  if (std::string packaged = PackageUnit(); !packaged.empty()) {
    return Fail("install", absl::AlreadyExistsError(absl::StrCat(
                               "the service is already installed by its package (", packaged,
                               "); nothing was changed")));
  }
  // The text is made before anything is written, so a rejected executable path leaves the disk
  // untouched.
  absl::StatusOr<std::string> unit = Unit();
  if (!unit.ok()) return Fail("install", unit.status());

  const std::string path = UnitPath();
  const std::string slice = SlicePath();
  if (absl::Status st = WriteNewUnit(path, *unit); !st.ok()) return Fail("install", st);
  absl::Status written;
  if (!slice.empty()) {
    written = WriteNewUnit(slice, SliceUnitFile(config_));
    // Only the unit is removed here: a slice file that already existed belongs to someone else,
    // and WriteNewUnit removes one it failed to finish.
    if (!written.ok()) {
      ::unlink(path.c_str());
      return Fail("install", written);
    }
  }
  // systemd must reload to see the new files before the unit is enabled. Each step runs only if
  // the one before it succeeded.
  if (written.ok()) written = host_->Systemctl({"daemon-reload"});
  if (written.ok()) written = host_->Systemctl({"enable", config_.Name + ".service"});
  if (!written.ok()) {
    // Leave no half-installed unit behind, so that install can simply be tried again.
    ::unlink(path.c_str());
    if (!slice.empty()) ::unlink(slice.c_str());
    (void)host_->Systemctl({"daemon-reload"});  // best effort; the first failure is reported
    return Fail("install", written);
  }
  return absl::OkStatus();
}

absl::Status Service::Uninstall() {
  if (absl::Status st = RequireSystemd("uninstall"); !st.ok()) return st;
  std::string path = UnitPath();
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) {
    int err = errno;
    if (err == ENOENT) {
      // The package directories matter only when the unit directory has no such unit; a unit found
      // there is removed even if a package has one of the same name.
      if (std::string packaged = PackageUnit(); !packaged.empty()) {
        return Fail("uninstall", absl::FailedPreconditionError(absl::StrCat(
                                     "the service belongs to its package (", packaged,
                                     ") and was left as it is; remove the package instead")));
      }
      return Fail("uninstall", absl::NotFoundError(absl::StrCat(
                                   "unit file ", path, " does not exist (not installed)")));
    }
    return Fail("uninstall", utils::PathError("stat", path, err));
  }
  // Disabling comes before the removal because systemctl reads the unit's own install section to
  // find the links to delete. If it fails, the files stay.
  if (absl::Status st = host_->Systemctl({"disable", config_.Name + ".service"}); !st.ok()) {
    return Fail("uninstall", st);
  }
  if (::unlink(path.c_str()) != 0) {
    return Fail("uninstall", utils::PathError("remove", path, errno));
  }
  // A slice file that is already gone is no error, since its absence is the wanted result.
  if (const std::string slice = SlicePath(); !slice.empty() && ::unlink(slice.c_str()) != 0 &&
      errno != ENOENT) {
    return Fail("uninstall", utils::PathError("remove", slice, errno));
  }
  if (absl::Status st = host_->Systemctl({"daemon-reload"}); !st.ok()) {
    return Fail("uninstall", st);
  }
  return absl::OkStatus();
}

absl::Status Service::Control(const std::string& action) {
  // The match is exact, so "start " with a trailing space is refused, and so is "run".
  if (action == "start") return Start();
  if (action == "stop") return Stop();
  if (action == "restart") return Restart();
  if (action == "install") return Install();
  if (action == "uninstall") return Uninstall();
  return absl::InvalidArgumentError(absl::StrCat("Unknown action ", action));
}

}  // namespace dulm::systemd
