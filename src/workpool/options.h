// The settings of a pool and the setters that change them.
#ifndef DULM_WORKPOOL_OPTIONS_H_
#define DULM_WORKPOOL_OPTIONS_H_

#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "platform/env/env.h"

namespace dulm::workpool {

// Where a pool reports a task's abnormal end when no PanicHandler is set.
class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one message: format with each %v and %s filled in by the next of values.
  // Must be thread-safe.
  virtual void Printf(std::string_view format, std::initializer_list<std::string_view> values) = 0;
};

// format with each %v and %s replaced by the next of values ("%%" is a percent sign). A
// placeholder without a value is left as it is.
std::string formatMessage(std::string_view format, std::initializer_list<std::string_view> values);

// A logger writing each message as one line on out: the local date, the time to the
// microsecond, "[workpool]: " and the message.
std::shared_ptr<Logger> newLineLogger(std::FILE* out);

// The logger of a pool without one: a line logger on standard error.
std::shared_ptr<Logger> defaultLogger();

struct Options {
  // Period of the purge task and the idle time after which a worker is retired; 0 means 1 s.
  absl::Duration ExpiryDuration = absl::ZeroDuration();
  // Keep idle workers in a ring of capacity slots made at creation instead of a stack.
  bool PreAlloc = false;
  // Most submitters allowed to wait for a worker at once; 0 means no limit.
  int MaxBlockingTasks = 0;
  // Never wait: fail at once when no worker can be had.
  bool Nonblocking = false;
  // Called on the worker's thread with the exception that ended a task.
  std::function<void(std::exception_ptr)> PanicHandler;
  // Reports a task's abnormal end when PanicHandler is absent.
  std::shared_ptr<workpool::Logger> Logger;
  // No purge task: idle workers are never retired.
  bool DisablePurge = false;
  // The clock that the purge and clock tasks tick on and ReleaseTimeout waits on (its
  // monotonic face). Not owned, never null; it must outlive the pool.
  env::Env* Env = env::Env::Default();
};

using Option = std::function<void(Options&)>;

Option WithOptions(Options options);
Option WithExpiryDuration(absl::Duration expiry);
Option WithPreAlloc(bool preAlloc);
Option WithMaxBlockingTasks(int maxBlockingTasks);
Option WithNonblocking(bool nonblocking);
Option WithPanicHandler(std::function<void(std::exception_ptr)> handler);
Option WithLogger(std::shared_ptr<Logger> logger);
Option WithDisablePurge(bool disable);
Option WithEnv(env::Env* env);

}  // namespace dulm::workpool

#endif  // DULM_WORKPOOL_OPTIONS_H_
