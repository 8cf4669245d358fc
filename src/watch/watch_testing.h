// Helpers for the tests of the watch: changes made by another process, as the watch sees them.

#ifndef DULM_WATCH_WATCH_TESTING_H_
#define DULM_WATCH_WATCH_TESTING_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "gtest/gtest.h"

namespace dulm::watch {

// Runs `work` in a child process, so that the watcher sees another process's changes (its own
// are passed over).
inline void InChild(const std::function<void()>& work) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Creates the file `path` (a directory when it ends in "/") in a child process; its parent
// directories must exist.
inline void Touch(const std::string& path) {
  InChild([&] {
    if (!path.empty() && path.back() == '/') {
      if (::mkdir(path.c_str(), 0755) != 0) ::_exit(1);
    } else {
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) ::_exit(1);
      ::close(fd);
    }
  });
}

}  // namespace dulm::watch

#endif  // DULM_WATCH_WATCH_TESTING_H_
