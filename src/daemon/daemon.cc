#include "daemon/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "absl/strings/str_cat.h"
#include "daemon/attr_default.h"
#include "platform/log/logger.h"
#include "utils/exit.h"
#include "utils/oserror.h"

namespace dulm::daemon {
namespace {

// The number of Background calls so far.
std::atomic<int> runIndex{0};

// NULL-terminated pointers into `words`, which must outlive the result.
std::vector<char*> CArray(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const std::string& w : words) out.push_back(const_cast<char*>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn attributes and file actions, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

std::string Pid() { return std::to_string(::getpid()); }

}  // namespace

absl::StatusOr<Child> startProc(const std::vector<std::string>& args,
                                const std::vector<std::string>& env, const std::string& logFile) {
  std::string path = args.empty() ? std::string() : args[0];

  int log_fd = -1;
  if (!logFile.empty()) {
    log_fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log_fd < 0) {
      absl::Status err = utils::PathError("open", logFile, errno);
      log::StderrPrint(absl::StrCat(Pid(), " : 打开日志文件错误: ", err.message()));
      return err;
    }
  }

  SpawnSetup setup;
  // A session of its own: no controlling terminal, out of the parent's process group. The
  // signal mask and dispositions are reset so the child starts as a fresh program would.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(setup.attr(), &none);
  ::posix_spawnattr_setsigdefault(setup.attr(), &all);
  ::posix_spawnattr_setflags(setup.attr(),
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t* fa = setup.actions();
  ::posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (log_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(fa, log_fd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(fa, log_fd, STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(fa, STDOUT_FILENO, STDERR_FILENO);
  }
  // Nothing but the three streams reaches the child (the log file, the store's locks, sockets).
  ::posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);

  std::vector<char*> argv = CArray(args);
  std::vector<char*> envp = CArray(env);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), fa, setup.attr(), argv.data(), envp.data());
  if (log_fd >= 0) ::close(log_fd);
  if (rc != 0) return utils::PathError("fork/exec", path, rc);
  return Child{pid};
}

absl::StatusOr<std::optional<Child>> Background(
    const std::string& logFile, bool parentEnds,
    const std::optional<std::vector<std::string>>& args,
    const std::optional<std::vector<std::string>>& env) {
  int index = ++runIndex;
  if (ReadGeneration() >= index) return std::optional<Child>();

  std::vector<std::string> child_env =
      WithEntry(env ? *env : OwnEnv(), kEnvName, std::to_string(index));
  std::vector<std::string> child_args = args ? *args : OwnArgs();

  absl::StatusOr<Child> child = startProc(child_args, child_env, logFile);
  if (!child.ok()) {
    log::StderrPrint(absl::StrCat(Pid(), " 启动子进程失败: ", child.status().message()));
    return child.status();
  }
  // The closing item of the line is a line end and a space, so a line of one space follows.
  log::StderrPrint(absl::StrCat(Pid(), " : 启动子进程成功: -> ", child->Pid, " \n \n"));
  if (parentEnds) utils::ExitNow(0);
  return std::optional<Child>(*child);
}

}  // namespace dulm::daemon
