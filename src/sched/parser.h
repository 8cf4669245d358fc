// Turns schedule texts into schedules.
//
// spec       := [ ("TZ=" | "CRON_TZ=") zone " " ] ( descriptor | fields )
// descriptor := "@yearly" | "@annually" | "@monthly" | "@weekly" | "@daily" | "@midnight"
//             | "@hourly" | "@every " duration | "@once " duration
// fields     := field { white-space field }   (which fields, by the parser's options)
// field      := range { "," range }
// range      := ( "*" | "?" | value [ "-" value ] ) [ "/" step ]
// value      := decimal | month or weekday name (three letters, any case)
// duration   := [ "+" | "-" ] ( number unit )+ , unit one of ns us µs μs ms s m h
//
// With defaultParser a calendar text has exactly five fields, minute hour day-of-month month
// day-of-week, and runs at second 0. A zone name "" or "UTC" is UTC, "Local" the process's
// local zone, anything else a name in the system's zone database. Without a prefix the
// schedule reads the process's local zone.
#ifndef DULM_SCHED_PARSER_H_
#define DULM_SCHED_PARSER_H_

#include <cstdint>
#include <memory>
#include "absl/strings/string_view.h"

#include "absl/status/statusor.h"
#include "sched/schedule.h"

namespace dulm::sched {

// Which fields a text carries and what else a parser accepts.
using ParseOption = uint32_t;
inline constexpr ParseOption OptSecond = 1;            // a seconds field
inline constexpr ParseOption OptSecondOmittable = 2;   // seconds may be left out; implies OptSecond
inline constexpr ParseOption OptMinute = 4;
inline constexpr ParseOption OptHour = 8;
inline constexpr ParseOption OptDom = 16;
inline constexpr ParseOption OptMonth = 32;
inline constexpr ParseOption OptDow = 64;
inline constexpr ParseOption OptDowOmittable = 128;    // day of week may be left out; implies OptDow
inline constexpr ParseOption OptDescriptors = 256;     // "@..." texts are accepted

class ScheduleParser {
 public:
  virtual ~ScheduleParser() = default;
  // A new schedule for each successful call, or an error whose message says what is wrong
  // with the text. Thread-safe.
  virtual absl::StatusOr<std::shared_ptr<Schedule>> Parse(absl::string_view spec) const = 0;
};

class Parser : public ScheduleParser {
 public:
  constexpr explicit Parser(ParseOption options) : options_(options) {}
  absl::StatusOr<std::shared_ptr<Schedule>> Parse(absl::string_view spec) const override;
  ParseOption options() const { return options_; }

 private:
  ParseOption options_;
};

// The parser of every scheduler: five fields and descriptors (options 380).
inline const Parser defaultParser{OptMinute | OptHour | OptDom | OptMonth | OptDow |
                                  OptDescriptors};

}  // namespace dulm::sched

#endif  // DULM_SCHED_PARSER_H_
