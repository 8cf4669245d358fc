#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/idle_priority.h"

namespace dulm::app {
namespace {

constexpr int kIoprioWhoProcess = 1;  // IOPRIO_WHO_PROCESS: one thread, by id
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;

// True when this thread may go back to nice value `nice` on its own, from a higher one or from
// the idle policy.
bool CanRestoreNice(int nice) {
  if (::geteuid() == 0) return true;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NICE, &rl) != 0) return false;
  return rl.rlim_cur == RLIM_INFINITY || static_cast<long>(rl.rlim_cur) >= 20 - nice;
}

}  // namespace

IdlePriority::IdlePriority(WalkThread thread) {
  tid_ = static_cast<int>(::gettid());
  policy_ = ::sched_getscheduler(tid_);
  const int policy = policy_ & ~SCHED_RESET_ON_FORK;
  // Policies a thread can be taken from and given back with sched_setscheduler (not the idle
  // policy, nor the deadline one).
  const bool movable = policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_FIFO ||
                       policy == SCHED_RR;
  struct sched_param param;
  errno = 0;
  nice_ = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid_));
  const bool nice_ok = errno == 0;
  if (policy_ >= 0 && movable && nice_ok && ::sched_getparam(tid_, &param) == 0 &&
      CanRestoreNice(nice_)) {
    sched_priority_ = param.sched_priority;
    struct sched_param none = {};
    if (thread == WalkThread::kListing) {
      policy_set_ = ::sched_setscheduler(tid_, SCHED_IDLE, &none) == 0;
    } else {
      if (policy == SCHED_FIFO || policy == SCHED_RR) {  // a walk never runs real-time
        policy_set_ = ::sched_setscheduler(tid_, SCHED_OTHER, &none) == 0;
      }
      if ((policy_set_ || policy == SCHED_OTHER || policy == SCHED_BATCH) && nice_ < kWalkNice) {
        nice_set_ = ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), kWalkNice) == 0;
      }
    }
  }
  long io = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, tid_);
  if (io >= 0) {
    ioprio_ = static_cast<int>(io);
    io_set_ = ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid_,
                        (kIoprioClassBestEffort << kIoprioClassShift) | kWalkIoLevel) == 0;
  }
}

IdlePriority::~IdlePriority() {
  if (io_set_) (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid_, ioprio_);
  // Outcomes not acted on: the values were the thread's own a moment ago.
  if (nice_set_) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), nice_);
  if (policy_set_) {
    struct sched_param param = {};
    param.sched_priority = sched_priority_;
    (void)::sched_setscheduler(tid_, policy_, &param);
  }
}

}  // namespace dulm::app
