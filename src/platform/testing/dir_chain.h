// Directory chains deeper than PATH_MAX, for tests of code that must reach paths that long.

#ifndef DULM_PLATFORM_TESTING_DIR_CHAIN_H_
#define DULM_PLATFORM_TESTING_DIR_CHAIN_H_

#include <cstddef>
#include <string>

namespace dulm::testing {

struct DirChain {
  int fd = -1;       // the deepest directory, open; the caller closes it
  std::string path;  // the prefix given, then "/<component>" for each level
  int levels = 0;
};

// Makes <dir>/<component>/<component>/... one level at a time, relative to descriptors, until
// the chain's path (`prefix` followed by "/<component>" per level) is longer than `longer_than`.
// On failure records a test failure, closes what it opened and returns fd -1.
DirChain MakeDirChain(const std::string& dir, const std::string& prefix,
                      const std::string& component, size_t longer_than);

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_DIR_CHAIN_H_
