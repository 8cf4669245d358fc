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
constexpr int kIoprioClassIdle = 3;

// True when this thread may go back from SCHED_IDLE to nice value `nice` on its own.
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
  bool nice_ok = errno == 0;
  if (policy_ >= 0 && policy_ != SCHED_IDLE && nice_ok && ::sched_getparam(tid_, &param) == 0 &&
      CanRestoreNice(nice_)) {
    sched_priority_ = param.sched_priority;
    struct sched_param idle = {};
    cpu_set_ = ::sched_setscheduler(tid_, SCHED_IDLE, &idle) == 0;
  }
  long io = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, tid_);
  if (io >= 0) {
    ioprio_ = static_cast<int>(io);
    io_set_ = ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid_,
                        kIoprioClassIdle << kIoprioClassShift) == 0;
  }
}

IdlePriority::~IdlePriority() {
  if (io_set_) (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid_, ioprio_);
  if (cpu_set_) {
    struct sched_param param = {};
    param.sched_priority = sched_priority_;
    (void)::sched_setscheduler(tid_, policy_, &param);  // outcome not acted on
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), nice_);
  }
}

}  // namespace dulm::app
