// The scheduler's event logger. Every scheduler of this system uses stdoutLogger, whose
// info switch is off; the engine raises only info events, so nothing is ever written.
#ifndef DULM_SCHED_LOGGER_H_
#define DULM_SCHED_LOGGER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "absl/strings/string_view.h"
#include "sched/schedule.h"

namespace dulm::sched {

// One item of an event: a text, an integer or a point in time.
using LogValue = std::variant<std::string, int64_t, ZonedTime>;

class Logger {
 public:
  virtual ~Logger() = default;
  // keysAndValues alternate key and value; for Errorf they begin with the error itself.
  // Implementations must not call back into the scheduler.
  virtual void Errorf(absl::string_view msg, std::vector<LogValue> keysAndValues) = 0;
  virtual void Infof(absl::string_view msg, std::vector<LogValue> keysAndValues) = 0;
};

// Writes one formatted record. Thread-safe.
class PrintfWriter {
 public:
  virtual ~PrintfWriter() = default;
  // format holds %s and %v placeholders, one per value.
  virtual void Printf(absl::string_view format, const std::vector<LogValue>& values) = 0;
};

// Fills the %s and %v placeholders of format with the values in their default text form
// (a point in time as RFC 3339 to the second); "%%" is a percent sign.
std::string FormatRecord(absl::string_view format, const std::vector<LogValue>& values);

// Prints each event as its message followed by ", key=value" pairs. Info events are printed
// only with logInfo on; error events always, as message, ", error=" and the error, then pairs.
class printfLogger : public Logger {
 public:
  printfLogger(std::shared_ptr<PrintfWriter> logger, bool logInfo)
      : logger_(std::move(logger)), logInfo_(logInfo) {}
  void Errorf(absl::string_view msg, std::vector<LogValue> keysAndValues) override;
  void Infof(absl::string_view msg, std::vector<LogValue> keysAndValues) override;

 private:
  std::shared_ptr<PrintfWriter> logger_;
  bool logInfo_;
};

// A printfLogger around writer with the info switch off.
std::shared_ptr<Logger> PrintfLogger(std::shared_ptr<PrintfWriter> writer);

// The printfLogger around a standard-output writer whose lines begin with "cron: " and the
// local date and time (2006/01/02 15:04:05). One shared instance.
std::shared_ptr<Logger> stdoutLogger();

}  // namespace dulm::sched

#endif  // DULM_SCHED_LOGGER_H_
