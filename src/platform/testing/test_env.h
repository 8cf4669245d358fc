// TestEnv: the default Env with a fixture tree for "/" and the calls a test replaces.

#ifndef DULM_PLATFORM_TESTING_TEST_ENV_H_
#define DULM_PLATFORM_TESTING_TEST_ENV_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "platform/env/env.h"
#include "platform/sync/mutex.h"

namespace dulm::testing {

// Every call that a test has not replaced is `target`'s (Env::Default()'s, or a ManualClock's
// for clocks that move when told), but SetAutogroupNice: that one only records what it was
// asked (AutogroupNiceCalls), so that no unit under test changes the scheduling group of the
// test process's session, which ctest's and the shell's processes share. Replace calls before
// the env is handed to the units under test; the replacements themselves must be thread-safe
// where the calls are (a clock read by several threads, a fault looked at by listing threads).
class TestEnv : public env::EnvWrapper {
 public:
  explicit TestEnv(env::Env* target = env::Env::Default()) : EnvWrapper(target) {}

  // The directory that stands for "/": absolute paths are opened beneath it.
  void SetFsRoot(std::string root) { root_ = std::move(root); }
  // Replaces the wall clock alone: waits stay on the target's monotonic clock.
  void SetClock(std::function<absl::Time()> now) { now_ = std::move(now); }
  void SetZone(absl::TimeZone zone) { zone_ = zone; has_zone_ = true; }
  // Listing faults: a non-zero errno makes the call fail as if the system had answered it.
  // `open` is asked with the directory's path (as units show it) and the attempt: 1, 2, ...
  // counted since that path last opened. `read` with the path and the read since it opened.
  void SetOpenFault(std::function<int(const std::string& path, int attempt)> open) {
    open_fault_ = std::move(open);
  }
  void SetReadFault(std::function<int(const std::string& path, int call)> read) {
    read_fault_ = std::move(read);
  }
  // Resolve without openat2, as on a kernel that lacks it.
  void SetNoOpenat2() { openat2_ = false; }
  void SetDraw(std::function<int(int n)> draw) { draw_ = std::move(draw); }
  // Replaces the process exit; the replacement may return.
  void SetExit(std::function<void(int status)> exit) { exit_ = std::move(exit); }

  absl::Time Now() override { return now_ ? now_() : target()->Now(); }
  // The values SetAutogroupNice was called with, in order. Thread-safe.
  std::vector<int> AutogroupNiceCalls() {
    sync::MutexLock lock(&mu_);
    return autogroup_calls_;
  }

  absl::TimeZone LocalZone() override { return has_zone_ ? zone_ : target()->LocalZone(); }
  std::string FsRoot() override { return root_; }
  int OpenDirectory(env::DirPath& path, bool follow_last) override;
  int OpenDirectoryAt(int dirfd, const char* name, env::DirPath& path) override;
  long ReadDirectory(int fd, char* buf, size_t size, env::DirPath& path) override;
  bool HasOpenat2() override { return openat2_ && target()->HasOpenat2(); }
  int Draw(int n) override { return draw_ ? draw_(n) : target()->Draw(n); }
  void Exit(int status) override {
    if (exit_) return exit_(status);
    target()->Exit(status);
  }
  int SetAutogroupNice(int nice) override {
    sync::MutexLock lock(&mu_);
    autogroup_calls_.push_back(nice);
    return 0;
  }

 private:
  // The fault for this open of `path`, or 0; counts the attempt.
  int OpenFault(env::DirPath& path);
  // Records the outcome of an open of `path`: a descriptor starts its count of reads afresh.
  int Opened(env::DirPath& path, int fd);

  std::string root_;
  std::function<absl::Time()> now_;
  absl::TimeZone zone_;
  bool has_zone_ = false;
  std::function<int(const std::string&, int)> open_fault_;
  std::function<int(const std::string&, int)> read_fault_;
  bool openat2_ = true;
  std::function<int(int)> draw_;
  std::function<void(int)> exit_;

  sync::Mutex mu_;
  absl::flat_hash_map<std::string, int> attempts_ GUARDED_BY(mu_);  // failed opens per path
  absl::flat_hash_map<std::string, int> reads_ GUARDED_BY(mu_);     // reads since the open
  std::vector<int> autogroup_calls_ GUARDED_BY(mu_);
};

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_TEST_ENV_H_
