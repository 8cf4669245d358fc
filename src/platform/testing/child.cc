#include "platform/testing/child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dulm::testing {

ChildOutcome RunInChild(const std::function<std::string()>& body) {
  ChildOutcome out;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return out;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::string text = body();
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(pipe_fds[1], text.data() + at, text.size() - at);
      if (n <= 0) ::_exit(3);
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.output.append(buf, n);
  ::close(pipe_fds[0]);
  if (pid > 0) ::waitpid(pid, &out.status, 0);
  return out;
}

}  // namespace dulm::testing
