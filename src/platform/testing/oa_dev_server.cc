/*
 * Starts a child server process, learns its port from the first line it prints and kills it on
 * destruction. The constructor builds the arguments, forks with a pipe as the child's standard
 * output, and reads that pipe until a newline, the end of output or the deadline. A failed start
 * leaves port_ at 0. Requests parses the log file whose path the child was given.
 */
#include "platform/testing/oa_dev_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "platform/testing/files.h"

extern char** environ;

namespace dulm::testing {

std::string TestEnvDir() { return DULM_TESTENV_DIR; }

OaDevServer::OaDevServer(const std::string& blacklist, const std::string& dir,
                         std::vector<std::string> extra)
    : dir_(dir) {
  const std::string env = TestEnvDir();
  std::vector<std::string> args = {DULM_OA_DEV_BIN,
                                   "--listen", "127.0.0.1:0",
                                   "--cert", env + "/server.pem",
                                   "--key", env + "/server-key.pem",
                                   "--blacklist", blacklist,
                                   "--uploads", uploads(),
                                   "--log", requests()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers refer into args, which must not change from here to the exec. Building argv
  // before the fork keeps allocation out of the child.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec drops both pipe ends in the child at exec, while the dup2 copy on standard
  // output stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The server dies with the test, however the test ends (a sanitizer's abort, an _exit):
  // an orphan would hold the test's standard error open and keep ctest waiting.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {  // async-signal-safe calls only until exec
    // The death signal covers only a parent that dies after prctl, so the getppid check catches
    // one that died before it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(127);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  // Saves errno before close can change it. Closing the parent's write end lets read return 0 once
  // the child exits, which ends the wait early.
  const int rc = pid_ < 0 ? errno : 0;
  ::close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(fds[0]);
    return;
  }
  // Waits, at most 20 seconds, for "listening on 127.0.0.1:PORT".
  std::string out;
  const absl::Time deadline = absl::Now() + absl::Seconds(20);
  while (out.find('\n') == std::string::npos && absl::Now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Short slices bring the loop back to its deadline check even when the child prints nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  const std::string prefix = "listening on 127.0.0.1:";
  if (out.rfind(prefix, 0) == 0) port_ = std::atoi(out.c_str() + prefix.size());
}

OaDevServer::~OaDevServer() {
  // The guard matters: kill with a pid of -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::vector<nlohmann::json> OaDevServer::Requests() const {
  std::vector<nlohmann::json> out;
  for (const std::string& l : Lines(ReadFile(requests()))) out.push_back(nlohmann::json::parse(l));
  return out;
}

}  // namespace dulm::testing
