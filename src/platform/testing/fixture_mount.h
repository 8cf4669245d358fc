// A tmpfs of a test's own, so that what the test moves, removes or quarantines never reaches a
// file system of the machine's.

#ifndef DULM_PLATFORM_TESTING_FIXTURE_MOUNT_H_
#define DULM_PLATFORM_TESTING_FIXTURE_MOUNT_H_

#include <string>

namespace dulm::testing {

// Mounts a fresh tmpfs on the existing directory `dir`, in a private mount namespace of the
// calling thread (made on the first use in a process; the threads and processes it starts
// afterwards share it), and detaches it again on destruction. Nothing outside the process sees
// the mount, and a quarantine folder made at the top of the file system that holds a fixture
// path lands on the tmpfs. Needs root: where the namespace or the mount cannot be had, ok() is
// false and error() says why, for the test to skip with.
class FixtureMount {
 public:
  explicit FixtureMount(std::string dir, const std::string& options = "mode=0755,size=256m");
  ~FixtureMount();
  FixtureMount(const FixtureMount&) = delete;
  FixtureMount& operator=(const FixtureMount&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string error_;
};

// Gives the calling thread a private mount namespace of its own, once per process: mounts made
// afterwards are seen by nobody else. False, with the reason in *error, where that cannot be had.
bool EnterPrivateMountNamespace(std::string* error);

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_FIXTURE_MOUNT_H_
