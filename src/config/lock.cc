#include "config/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "platform/procinfo/procinfo.h"
#include "platform/textform/textform.h"
#include "sched/cron.h"
#include "utils/exit.h"
#include "utils/file_write.h"
#include "utils/oserror.h"
#include "utils/scoped_fd.h"

namespace dulm::config {
namespace {

constexpr char kLockName[] = "dulm.lock";
constexpr int kHeldTries = 40;
constexpr std::chrono::milliseconds kHeldTryEvery{5};

std::string PortFile() { return Get().RunDir + "dulm.sock"; }
std::string LockFile() { return Get().RunDir + kLockName; }

// Takes the instance lock for the life of the process: true when taken, false when another
// process holds it, an error when the lock file cannot be opened or locked.
absl::StatusOr<bool> TakeInstanceLock() {
  const std::string path = LockFile();
  utils::ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return utils::PathError("open", path, errno);
  // A probe (InstanceRunning) holds a shared lock for an instant: a lock that stays held for
  // kHeldTries tries is another agent's.
  for (int tries = 1; ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return utils::PathError("flock", path, errno);
    if (tries++ == kHeldTries) return false;
    std::this_thread::sleep_for(kHeldTryEvery);
  }
  (void)fd.release();  // held until the process ends; no child inherits it
  return true;
}

// The whole content of a run file. NotFound when there is none; any other error (no
// descriptor left, a read that fails) means that nothing can be told from the file now.
absl::StatusOr<std::string> ReadRunFile(const std::string& path) {
  utils::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    absl::Status st = utils::PathError("open", path, err);
    if (err == ENOENT) return absl::NotFoundError(st.message());
    return st;
  }
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::PathError("read", path, errno);
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// True when `file` could not be read for another reason than its absence. The check cannot
// tell then whether another agent runs: it leaves that to its next run.
bool Unknown(const absl::StatusOr<std::string>& file) {
  if (file.ok() || absl::IsNotFound(file.status())) return false;
  Log().Tracef("dulm instance check: %v", file.status());
  return true;
}

// A signed 32-bit decimal integer with an optional sign, nothing else.
absl::StatusOr<int32_t> ParsePid(const std::string& text) {
  std::string quoted = textform::Quote(text);
  bool digits = !text.empty();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool sign = i == 0 && (c == '+' || c == '-') && text.size() > 1;
    if (!sign && (c < '0' || c > '9')) digits = false;
  }
  if (!digits) return absl::InvalidArgumentError(absl::StrCat("parsing ", quoted, ": invalid syntax"));
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
    return absl::OutOfRangeError(absl::StrCat("parsing ", quoted, ": value out of range"));
  }
  return static_cast<int32_t>(v);
}

}  // namespace

void CheckStatus() {
  Context& c = Get();

  absl::StatusOr<std::string> port_file = ReadRunFile(PortFile());
  if (Unknown(port_file)) return;
  if (port_file.ok()) {
    const std::string& text = *port_file;
    int32_t port = c.Port.load();
    if (port != 0 && text.find(std::to_string(port)) == std::string::npos) {
      Log().Infof("Exit: file: %+v, port: %d", text, port);
      utils::ExitNow(1);
    }
  }

  absl::StatusOr<std::string> pid_file = ReadRunFile(c.PidFile);
  if (!pid_file.ok()) {
    (void)Unknown(pid_file);  // absent or unreadable: nothing to compare
    return;
  }
  int32_t own = static_cast<int32_t>(::getpid());

  const std::string& raw = *pid_file;
  absl::StatusOr<int32_t> old = ParsePid(std::string(absl::StripAsciiWhitespace(raw)));
  if (!old.ok()) {
    std::vector<uint8_t> bytes(raw.begin(), raw.end());
    Log().Errorf("pid_old: %v, err: %v", bytes, old.status());
    utils::ExitNow(1);
  }

  absl::StatusOr<procinfo::Process> process = procinfo::FindProcess(*old);
  if (process.ok()) {
    Log().Tracef("dulm process: %v, err: %v", &*process, absl::OkStatus());
  } else {
    Log().Tracef("dulm process: %v, err: %v", static_cast<procinfo::Process*>(nullptr),
                 process.status());
    return;
  }

  absl::StatusOr<bool> running = procinfo::IsRunning(*process);
  Log().Tracef("dulm isRunning: %v, err: %v", running.ok() && *running, running.status());
  if (!running.ok() || !*running || process->Pid == own) return;

  Log().Infof("Exit:%d", own);
  utils::ExitNow(1);
}

void Lock() {
  Context& c = Get();
  absl::StatusOr<bool> only = TakeInstanceLock();
  if (only.ok() && !*only) {
    Log().Infof("Exit:%d", static_cast<int32_t>(::getpid()));
    utils::ExitNow(1);
  }
  (void)c.Cron->AddFunc(kCheckSpec, CheckStatus);  // outcome not acted on
  if (!only.ok()) {
    Log().Errorf("dulm lock: %v", only.status());
    CheckStatus();  // without the lock the files decide
  }
  (void)utils::FileWriteBytes(c.PidFile, std::to_string(::getpid()));  // failure ignored
}

absl::StatusOr<bool> InstanceRunning(const std::string& run_dir) {
  const std::string path = run_dir + kLockName;
  utils::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    return utils::PathError("open", path, errno);
  }
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return true;
    return utils::PathError("flock", path, errno);
  }
  return false;  // the lock goes with the descriptor
}

}  // namespace dulm::config
