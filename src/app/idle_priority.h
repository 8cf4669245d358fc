// Reduced scheduling for the calling thread while a walk runs.

#ifndef DULM_APP_IDLE_PRIORITY_H_
#define DULM_APP_IDLE_PRIORITY_H_

namespace dulm::app {

// The nice value of the walking thread, and the best-effort I/O level of every walk thread.
inline constexpr int kWalkNice = 10;
inline constexpr int kWalkIoLevel = 7;

// What a thread does in a walk, which sets the priority it runs at.
enum class WalkThread {
  // Walks and matches, and lists what no listing thread has taken: the normal policy
  // (SCHED_OTHER) at nice kWalkNice. Never the idle policy: a walk whose every thread runs idle
  // makes no progress while the machine is busy.
  kWalking,
  // Lists ahead of the walking thread: the idle policy (SCHED_IDLE), so that it runs on what
  // processor time the person's programs leave unused and gives way to them at once. Starved, it
  // only slows the walk, whose walking thread lists what it needs itself.
  kListing,
};

// Puts the calling thread at a walk thread's priority for its lifetime, and the best-effort I/O
// class at its lowest level. The destructor restores what the thread had, so a pool worker
// goes back to the pool as it came, and a listing thread to the priority it was started at.
// The CPU part is applied only where it can be undone (root, or a nice limit that allows the
// thread's own nice value, which leaving the idle policy and lowering the nice value both
// need), never makes a thread real-time, and never raises a thread that already runs at a
// higher nice value or under the idle policy. Construct and destroy on the same thread.
class IdlePriority {
 public:
  explicit IdlePriority(WalkThread thread);
  ~IdlePriority();
  IdlePriority(const IdlePriority&) = delete;
  IdlePriority& operator=(const IdlePriority&) = delete;

 private:
  int tid_ = 0;
  bool policy_set_ = false;
  bool nice_set_ = false;
  int policy_ = 0;
  int sched_priority_ = 0;
  int nice_ = 0;
  bool io_set_ = false;
  int ioprio_ = 0;
};

}  // namespace dulm::app

#endif  // DULM_APP_IDLE_PRIORITY_H_
