/*
 * Turns log messages into stamped lines and builds the setters that fill an Options. The line
 * logger puts a local time and a prefix before the text from formatMessage and writes the result
 * to its stream. Each setter returns a closure that keeps its argument until NewPool runs the
 * closures in order, so a later setter overrides an earlier one.
 */
#include "workpool/options.h"

#include <utility>

#include "absl/time/clock.h"

namespace dulm::workpool {
namespace {

class lineLogger final : public Logger {
 public:
  explicit lineLogger(std::FILE* out) : out_(out) {}

  void Printf(std::string_view format, std::initializer_list<std::string_view> values) override {
    std::string line = absl::FormatTime("%Y/%m/%d %H:%M:%E6S ", absl::Now(), absl::LocalTimeZone());
    line += "[workpool]: ";
    line += formatMessage(format, values);
    // The prefix keeps line from being empty, so back() is valid even for an empty message.
    if (line.back() != '\n') line += '\n';
    // One write per line; stdio locks the stream around it.
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* const out_;
};

}  // namespace

std::string formatMessage(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size());
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if (verb == '%') {
        out += '%';
        i++;
        continue;
      }
      // An unknown verb, or one with no value left, falls through: the '%' is copied now and its
      // letter on the next pass. Inserted values are not scanned again, so a "%v" inside one
      // stays.
      if ((verb == 'v' || verb == 's') && next != values.end()) {
        out += *next++;
        i++;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::shared_ptr<Logger> newLineLogger(std::FILE* out) { return std::make_shared<lineLogger>(out); }

std::shared_ptr<Logger> defaultLogger() {
  // Never deleted, so the logger stays usable while static objects are being destroyed.
  static const auto* const logger = new std::shared_ptr<Logger>(newLineLogger(stderr));
  return *logger;
}

Option WithOptions(Options options) {
  // Replaces the whole struct, which discards whatever earlier setters changed.
  return [options = std::move(options)](Options& o) { o = options; };
}
Option WithExpiryDuration(absl::Duration expiry) {
  return [expiry](Options& o) { o.ExpiryDuration = expiry; };
}
Option WithPreAlloc(bool preAlloc) {
  return [preAlloc](Options& o) { o.PreAlloc = preAlloc; };
}
Option WithMaxBlockingTasks(int maxBlockingTasks) {
  return [maxBlockingTasks](Options& o) { o.MaxBlockingTasks = maxBlockingTasks; };
}
Option WithNonblocking(bool nonblocking) {
  return [nonblocking](Options& o) { o.Nonblocking = nonblocking; };
}
Option WithPanicHandler(std::function<void(std::exception_ptr)> handler) {
  return [handler = std::move(handler)](Options& o) { o.PanicHandler = handler; };
}
Option WithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](Options& o) { o.Logger = logger; };
}
Option WithDisablePurge(bool disable) {
  return [disable](Options& o) { o.DisablePurge = disable; };
}

Option WithEnv(env::Env* env) {
  return [env](Options& o) { o.Env = env; };
}

}  // namespace dulm::workpool
