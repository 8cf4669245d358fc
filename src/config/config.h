// The runtime context: one record per process, shared by every package.
//
// Start-up fills it in order: package start-up (Init) creates the scheduler and the logger;
// the entry point stores the version and calls Config(home); the service start opens the store
// into DB; the control server sets Port; checks set Black, Token, IncTime and FullTime.
// Fields written after start-up while other tasks read them are atomics (Status, Port) or are
// swapped whole under a small lock (DB, Black, Token, IncTime, FullTime).

#ifndef DULM_CONFIG_CONFIG_H_
#define DULM_CONFIG_CONFIG_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "config/blacklist.h"
#include "platform/log/logger.h"
#include "platform/sync/mutex.h"

namespace dulm::sched {
class Cron;
}
namespace dulm::db {
class Store;
}

namespace dulm::config {

// The agent's status code.
enum DULMStatus : uint32_t {
  StatusIdle = 0,
  StatusExiting = 1,
  StatusChecking = 2,
};

// A point in time with the zone it is read in. The zero time is 0001-01-01 00:00:00 UTC.
struct TimePoint {
  absl::Time time = ZeroTime();
  absl::TimeZone zone = absl::UTCTimeZone();

  static absl::Time ZeroTime() {
    return absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  }
  bool IsZero() const { return time == ZeroTime(); }
  friend bool operator==(const TimePoint& a, const TimePoint& b) {
    return a.time == b.time && a.zone == b.zone;
  }
};

// A value that tasks replace whole while others read it.
template <typename T>
class Guarded {
 public:
  T Get() const {
    sync::MutexLock lock(&mu_);
    return value_;
  }
  // Replaces the value with f(value), in one step.
  template <typename F>
  void Update(F f) {
    sync::MutexLock lock(&mu_);
    value_ = f(value_);
    version_.fetch_add(1, std::memory_order_release);
  }
  void Set(T value) {
    sync::MutexLock lock(&mu_);
    value_ = std::move(value);
    version_.fetch_add(1, std::memory_order_release);
  }
  // Changes with every Set, and costs no lock: a reader that has the value Get gave after
  // Version gave v has the value still for as long as Version gives v.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable sync::Mutex mu_;
  T value_ GUARDED_BY(mu_){};
  std::atomic<uint64_t> version_{0};
};

struct Context {
  sched::Cron* Cron = nullptr;                  // package start-up; lives for the process
  Guarded<std::string> Token;                   // first line of the token file
  log::Logger Log;                              // the process-wide logger
  Guarded<std::shared_ptr<db::Store>> DB;       // the open scan store; empty until service start
  int LogFile = -1;                             // descriptor of the log file; -1 when absent
  Guarded<std::shared_ptr<const BlackList>> Black;  // the blacklist in use; empty until a check
  std::string Version;                          // "1.0.3-main"
  std::atomic<int32_t> Port{0};                 // control port, 50000..59999; 0 until set
  std::atomic<uint32_t> Status{StatusIdle};     // DULMStatus
  Guarded<TimePoint> IncTime;                   // last incremental check; zero until known
  Guarded<TimePoint> FullTime;                  // last full check; zero until known
  // No request goes to the OA server before this time (its Retry-After); the past until then.
  Guarded<absl::Time> OaOpenAt;
  std::string Home;                             // as given
  std::string LogDir;                           // Home + "/logs/"
  std::string DBDir;                            // Home + "/db/"
  std::string PidFile;                          // RunDir + "dulm.pid"
  std::string RunDir;                           // Home + "/run/"
};

// The process's one context. Thread-safe; created zeroed on first use.
Context& Get();

// Shorthand for Get().Log.
inline log::Logger& Log() { return Get().Log; }

}  // namespace dulm::config

#endif  // DULM_CONFIG_CONFIG_H_
