#include "platform/testing/dir_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gtest/gtest.h"

namespace dulm::testing {

DirChain MakeDirChain(const std::string& dir, const std::string& prefix,
                      const std::string& component, size_t longer_than) {
  DirChain chain;
  chain.path = prefix;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << dir;
    return chain;
  }
  while (chain.path.size() <= longer_than) {
    const int next = ::mkdirat(fd, component.c_str(), 0755) == 0
                         ? ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : -1;
    ::close(fd);
    if (next < 0) {
      ADD_FAILURE() << "mkdir or open at level " << chain.levels + 1 << " under " << dir;
      return chain;
    }
    fd = next;
    chain.path += "/" + component;
    ++chain.levels;
  }
  chain.fd = fd;
  return chain;
}

}  // namespace dulm::testing
