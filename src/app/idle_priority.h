// Reduced scheduling for the calling thread while a walk runs.

#ifndef DULM_APP_IDLE_PRIORITY_H_
#define DULM_APP_IDLE_PRIORITY_H_

namespace dulm::app {

// The nice value and the best-effort I/O level a walk runs at.
inline constexpr int kWalkNice = 10;
inline constexpr int kWalkIoLevel = 7;

// Puts the calling thread at reduced priority for its lifetime: the normal policy
// (SCHED_OTHER) at nice kWalkNice, and the best-effort I/O class at its lowest level, so that
// a walk yields to busy programs without being starved by them (an idle policy would let any
// busy loop stall a check, and a lock it holds stall everyone else). The destructor restores
// what the thread had, so a pool worker goes back to the pool as it came. The CPU part is
// applied only where it can be undone (root, or a nice limit that allows the old value), and
// never raises a thread that already runs at a higher nice value or under SCHED_IDLE. Construct and destroy on the
// same thread.
class IdlePriority {
 public:
  IdlePriority();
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
