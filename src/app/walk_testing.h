// Fixture trees, blacklists and log capture for the tests of the walker and the check run.

#ifndef DULM_APP_WALK_TESTING_H_
#define DULM_APP_WALK_TESTING_H_

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "app/result_map.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "platform/log/logger.h"
#include "platform/sync/mutex.h"
#include "platform/testing/child.h"
#include "platform/testing/fixture_tree.h"

namespace dulm::app {

using testing::FixtureTree;

// The blacklist in config::Get().Black for the life of the object.
class ScopedBlackList {
 public:
  explicit ScopedBlackList(std::vector<config::QdistRow> rows, bool success = true) {
    Set(std::move(rows), success);
  }
  ~ScopedBlackList() { config::Get().Black.Set(nullptr); }
  static void Set(std::vector<config::QdistRow> rows, bool success = true) {
    auto b = std::make_shared<config::BlackList>();
    b->QueryDiskIllegalSoftware.Rows = std::move(rows);
    b->QueryDiskIllegalSoftware.Results = b->QueryDiskIllegalSoftware.Rows.size();
    b->Success = success;
    config::Get().Black.Set(std::move(b));
  }
};

// "Name:[p1 p2] Other:[]" in the map's order.
inline std::string Render(const ResultMap& m) {
  std::string out;
  for (const ResultMap::Entry& e : m.entries()) {
    if (!out.empty()) out.push_back(' ');
    out += e.name + ":[";
    for (size_t i = 0; i < e.paths.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += e.paths[i];
    }
    out.push_back(']');
  }
  return out;
}

// Render with each list sorted: for trees whose sibling order is the file system's.
inline std::string RenderSorted(const ResultMap& m) {
  ResultMap sorted;
  for (const ResultMap::Entry& e : m.entries()) {
    std::vector<std::string> paths = e.paths;
    std::sort(paths.begin(), paths.end());
    size_t slot = sorted.Slot(e.name);
    for (const std::string& p : paths) sorted.Add(slot, p);
  }
  return Render(sorted);
}

// Holds every descriptor this process may open but `spare` of them, under a soft limit
// lowered to `limit`, for its lifetime; then closes them and restores the limit.
class DescriptorsHeld {
 public:
  DescriptorsHeld(rlim_t limit, int spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorsHeld() {
    for (int fd : held_) ::close(fd);
    (void)::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsHeld(const DescriptorsHeld&) = delete;
  DescriptorsHeld& operator=(const DescriptorsHeld&) = delete;

 private:
  struct rlimit saved_;
  std::vector<int> held_;
};

// The calling thread's policy and nice value, as the kernel keeps them for it, and its I/O
// priority: "other 10 be7".
inline std::string ThreadPriority() {
  std::string text;
  switch (::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) {
    case SCHED_OTHER: text = "other"; break;
    case SCHED_BATCH: text = "batch"; break;
    case SCHED_IDLE: text = "idle"; break;
    case SCHED_FIFO: text = "fifo"; break;
    case SCHED_RR: text = "rr"; break;
    default: text = "?"; break;
  }
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  text += " " + (errno == 0 ? std::to_string(nice) : std::string("?"));
  const long io = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, 0);
  if ((io >> 13) == 2) {
    text += " be" + std::to_string(io & 7);
  } else {
    text += " io" + std::to_string(io);
  }
  return text;
}

using testing::ChildOutcome;
using testing::RunInChild;

}  // namespace dulm::app

#endif  // DULM_APP_WALK_TESTING_H_
