/*
 * Turns scheduler events into text lines and hands them to a PrintfWriter. Infof and Errorf first
 * replace points in time by their texts, then put the message in front of the items and send a
 * matching format string along. A writer calls FormatRecord to fill that format; StdoutWriter also
 * adds a time stamp and serialises the output with its mutex. Both sides rely on one placeholder
 * per value.
 */
#include "sched/logger.h"

#include <cstdio>

#include "absl/strings/str_cat.h"
#include "platform/sync/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace dulm::sched {
namespace {

// RFC 3339 to the second: 2006-01-02T15:04:05Z or 2006-01-02T15:04:05+07:00.
std::string rfc3339(const ZonedTime& t) {
  std::string s = absl::FormatTime("%Y-%m-%dT%H:%M:%S", t.instant, t.zone);
  int offset = t.zone.At(t.instant).offset;
  if (offset == 0) return s + "Z";
  char sign = offset < 0 ? '-' : '+';
  // Division and remainder keep the sign, so hours and minutes are taken from a positive offset:
  // 19800 seconds print as +05:30.
  if (offset < 0) offset = -offset;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, offset / 3600, offset / 60 % 60);
  return s + buf;
}

std::string text(const LogValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<int64_t>(&v)) return absl::StrCat(*n);
  return rfc3339(std::get<ZonedTime>(v));
}

// Points in time become their RFC 3339 texts.
void formatTimes(std::vector<LogValue>& values) {
  for (LogValue& v : values) {
    if (std::holds_alternative<ZonedTime>(v)) v = rfc3339(std::get<ZonedTime>(v));
  }
}

// "%s", then for n > 0 ", " and n/2 "%v=%v" joined by ", ".
std::string formatString(size_t n) {
  std::string f = "%s";
  if (n > 0) f += ", ";
  for (size_t i = 0; i < n / 2; ++i) {
    if (i > 0) f += ", ";
    f += "%v=%v";
  }
  return f;
}

class StdoutWriter : public PrintfWriter {
 public:
  void Printf(absl::string_view format, const std::vector<LogValue>& values) override {
    // The line is built before the lock is taken, so threads wait only for the write and flush.
    std::string line = absl::StrCat(
        "cron: ", absl::FormatTime("%Y/%m/%d %H:%M:%S", absl::Now(), absl::LocalTimeZone()), " ",
        FormatRecord(format, values), "\n");
    sync::MutexLock lock(&mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  sync::Mutex mu_;  // held while a line is written
};

}  // namespace

std::string FormatRecord(absl::string_view format, const std::vector<LogValue>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    // The letter after "%" isn't checked: anything but a second "%" takes the next value.
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < values.size()) {
      out += text(values[next++]);
    } else {
      absl::StrAppend(&out, "%!", absl::string_view(&verb, 1), "(MISSING)");
    }
  }
  return out;
}

void printfLogger::Infof(absl::string_view msg, std::vector<LogValue> keysAndValues) {
  if (!logInfo_) return;
  formatTimes(keysAndValues);
  std::vector<LogValue> values;
  values.reserve(keysAndValues.size() + 1);
  values.emplace_back(std::string(msg));
  for (LogValue& v : keysAndValues) values.push_back(std::move(v));
  // Moving the items out leaves the vector's size unchanged, so it still counts the placeholders.
  logger_->Printf(formatString(keysAndValues.size()), values);
}

void printfLogger::Errorf(absl::string_view msg, std::vector<LogValue> keysAndValues) {
  formatTimes(keysAndValues);
  std::vector<LogValue> values;
  values.reserve(keysAndValues.size() + 2);
  values.emplace_back(std::string(msg));
  values.emplace_back(std::string("error"));
  for (LogValue& v : keysAndValues) values.push_back(std::move(v));
  // Three items, the error and one pair, give 5, halved to 2 pairs: "%s, %v=%v, %v=%v" for five
  // values.
  logger_->Printf(formatString(keysAndValues.size() + 2), values);
}

std::shared_ptr<Logger> PrintfLogger(std::shared_ptr<PrintfWriter> writer) {
  return std::make_shared<printfLogger>(std::move(writer), false);
}

std::shared_ptr<Logger> stdoutLogger() {
  // The pointer is never deleted, so code that logs during static destruction still finds a live
  // logger.
  static const auto* logger =
      new std::shared_ptr<Logger>(PrintfLogger(std::make_shared<StdoutWriter>()));
  return *logger;
}

}  // namespace dulm::sched
