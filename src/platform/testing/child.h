// A test body run in a forked child process.

#ifndef DULM_PLATFORM_TESTING_CHILD_H_
#define DULM_PLATFORM_TESTING_CHILD_H_

#include <functional>
#include <string>

namespace dulm::testing {

// The wait status of the child and what its body returned.
struct ChildOutcome {
  int status = -1;
  std::string output;
};

// Runs `body` in a forked child process (for limits, identities and scheduling settings that
// must not touch the test process) and gives its wait status and what it returned: the child
// exits 0 after writing it, 3 when it cannot. Call while the process has one thread, or where
// the body uses nothing another thread may have held at the fork.
ChildOutcome RunInChild(const std::function<std::string()>& body);

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_CHILD_H_
