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

// True when this thread may go back from nice kWalkNice to nice value `nice` on its own.
bool CanRestoreNice(int nice) {
  if (::geteuid() == 0) return true;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NICE, &rl) != 0) return false;
  return rl.rlim_cur == RLIM_INFINITY || static_cast<long>(rl.rlim_cur) >= 20 - nice;
}

}  // namespace

IdlePriority::IdlePriority() {
  tid_ = static_cast<int>(::gettid());
  policy_ = ::sched_getscheduler(tid_);
  struct sched_param param;
  errno = 0;
  nice_ = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid_));
  const bool nice_ok = errno == 0;
  if (policy_ >= 0 && nice_ok && ::sched_getparam(tid_, &param) == 0 && CanRestoreNice(nice_)) {
    sched_priority_ = param.sched_priority;
    if (policy_ == SCHED_FIFO || policy_ == SCHED_RR) {  // a walk never runs real-time
      struct sched_param normal = {};
      policy_set_ = ::sched_setscheduler(tid_, SCHED_OTHER, &normal) == 0;
    }
    if ((policy_set_ || policy_ == SCHED_OTHER || policy_ == SCHED_BATCH) && nice_ < kWalkNice) {
      nice_set_ = ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), kWalkNice) == 0;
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
