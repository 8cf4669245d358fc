// Idle scheduling for the calling thread while a walk runs.

#ifndef DULM_APP_IDLE_PRIORITY_H_
#define DULM_APP_IDLE_PRIORITY_H_

namespace dulm::app {

// Puts the calling thread at idle priority for its lifetime: the SCHED_IDLE policy for the CPU
// and the idle I/O class, so that a walk takes only what nobody else wants. The destructor
// restores what the thread had, so a pool worker goes back to the pool as it came. The CPU part
// is applied only where it can be undone (root, or a nice limit that allows the old value).
// Construct and destroy on the same thread.
class IdlePriority {
 public:
  IdlePriority();
  ~IdlePriority();
  IdlePriority(const IdlePriority&) = delete;
  IdlePriority& operator=(const IdlePriority&) = delete;

 private:
  int tid_ = 0;
  bool cpu_set_ = false;
  int policy_ = 0;
  int sched_priority_ = 0;
  int nice_ = 0;
  bool io_set_ = false;
  int ioprio_ = 0;
};

}  // namespace dulm::app

#endif  // DULM_APP_IDLE_PRIORITY_H_
