// LogCapture: the lines a logger writes, collected for a test.

#ifndef DULM_PLATFORM_TESTING_LOG_CAPTURE_H_
#define DULM_PLATFORM_TESTING_LOG_CAPTURE_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "platform/log/logger.h"
#include "platform/sync/mutex.h"

namespace dulm::testing {

// Collects the lines written to it. Thread-safe.
class LogCapture : public log::Writer {
 public:
  // With a logger: its output for the life of the object (standard error again afterwards).
  explicit LogCapture(log::Logger* logger = nullptr);
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  absl::Status Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // The lines at `level` ("error").
  std::vector<std::string> Lines(std::string_view level) const;
  // The msg values (MessageOf) of every line, or of the lines at `level`, in order.
  std::vector<std::string> Messages() const;
  std::vector<std::string> Messages(std::string_view level) const;

 private:
  log::Logger* const logger_;
  mutable sync::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// The msg value of one log line, unquoted (escapes other than \" and \\ left as they are);
// "" when it has none.
std::string MessageOf(std::string_view line);

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_LOG_CAPTURE_H_
