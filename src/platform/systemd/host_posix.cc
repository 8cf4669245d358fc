/*
 * Answers the service integration's questions about a real Linux machine through system calls.
 * systemctl runs as a child process whose output is gathered over a pipe and ends up in the error
 * text. Waiting for a stop signal uses a pipe too: the signal handler writes one byte through the
 * file-wide stop_fd, which wakes the blocked reader. Callers reach all of this through one shared
 * object behind the Host interface.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "platform/systemd/host.h"
#include "utils/oserror.h"

extern char** environ;

namespace dulm::systemd {
namespace {

// The write end of the pipe that the stop-signal handler writes to; -1 outside WaitForStop.
volatile sig_atomic_t stop_fd = -1;

void OnStopSignal(int) {
  // The handler may interrupt code that is about to read errno, so the value that write could
  // change is put back at the end.
  int saved = errno;
  int fd = stop_fd;
  if (fd >= 0) {
    char b = 1;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

class PosixHost : public Host {
 public:
  bool HasSystemd() const override {
    struct stat sb;
    // lstat does not follow a symbolic link, so only a real directory at this path counts.
    return ::lstat("/run/systemd/system", &sb) == 0 && S_ISDIR(sb.st_mode);
  }

  std::string UnitDir() const override { return "/etc/systemd/system"; }

  std::vector<std::string> PackageUnitDirs() const override {
    return {"/usr/lib/systemd/system", "/lib/systemd/system"};
  }

  absl::Status Systemctl(const std::vector<std::string>& args) override {
    std::string command = absl::StrCat("systemctl ", absl::StrJoin(args, " "));
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return utils::PathError("pipe", command, errno);

    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
    std::vector<char*> argv = {const_cast<char*>("systemctl")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks systemctl up on PATH and returns the error number itself instead of
    // setting errno, hence rc in the error below.
    int rc = ::posix_spawnp(&pid, "systemctl", &fa, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (rc != 0) {
      ::close(pipefd[0]);
      return utils::PathError("exec", command, rc);
    }

    std::string output;
    char buf[1024];
    // Reads until end of file, which can come only because the parent has closed its own copy of
    // the write end.
    for (;;) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n > 0) {
        // Output past the limit is still read but dropped, so that a talkative child never blocks
        // on a full pipe. The size is tested before appending, so at most 4095 + 1024 = 5119 bytes
        // are kept.
        if (output.size() < 4096) output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return absl::OkStatus();
    std::string how = WIFEXITED(status) ? absl::StrCat("exit status ", WEXITSTATUS(status))
                                        : absl::StrCat("signal ", WTERMSIG(status));
    std::string said(absl::StripAsciiWhitespace(output));
    return absl::InternalError(
        absl::StrCat(command, ": ", how, said.empty() ? "" : ": ", said));
  }

  absl::StatusOr<std::string> Executable() const override {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return utils::PathError("readlink", "/proc/self/exe", errno);
    // readlink cuts a long path silently, so a completely filled buffer counts as cut; the longest
    // path accepted is 4095 bytes.
    if (static_cast<size_t>(n) == sizeof buf) {
      return absl::OutOfRangeError("readlink /proc/self/exe: path too long");
    }
    return std::string(buf, static_cast<size_t>(n));
  }

  bool StderrIsJournal() const override {
    // systemd names the journal stream of a service's output in JOURNAL_STREAM ("dev:inode").
    const char* js = std::getenv("JOURNAL_STREAM");
    struct stat sb;
    if (js == nullptr || ::fstat(STDERR_FILENO, &sb) != 0) return false;
    // The variable is inherited even by processes whose standard error was redirected, so its
    // presence proves nothing until device and inode match the open descriptor.
    return js == absl::StrCat(sb.st_dev, ":", sb.st_ino);
  }

  absl::Status WriteStderr(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return utils::OsError("write /dev/stderr", errno);
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
    return absl::OkStatus();
  }


  void WaitForStop() override {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
      // No way to be woken: keep waiting for the default handling to end the process.
      for (;;) ::pause();
    }
    // Set before the handlers are installed; a signal that found -1 here would be swallowed
    // without waking the reader.
    stop_fd = pipefd[1];
    struct sigaction sa = {}, old_int = {}, old_term = {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int);
    ::sigaction(SIGTERM, &sa, &old_term);
    char b;
    // The signal itself can interrupt the read. The retry then finds the byte the handler wrote,
    // and a byte written before the first read is not lost either.
    while (::read(pipefd[0], &b, 1) < 0 && errno == EINTR) {
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    stop_fd = -1;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
  }
};

}  // namespace

Host& SystemHost() {
  static PosixHost* host = new PosixHost();  // never destroyed: used until the process ends
  return *host;
}

}  // namespace dulm::systemd
