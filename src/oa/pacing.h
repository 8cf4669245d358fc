// When the next check may come, from what the last ones met: the retry delay of the schedule,
// the server's Retry-After, and the pace of the checks that the file-system watch arms.
//
// Each is a plain value that is told the time and the outcomes and answers with a time or a
// delay; none reads a clock or starts a timer, so that the schedule, the watch's trigger and a
// simulation of a fleet all drive the same rules. Not thread-safe: the owner serializes.
//
//   RetryDelay    after a check whose blacklist fetch or upload failed, the next scheduled
//                 check comes after 1 minute, doubling up to 20 minutes (or the period when
//                 shorter), each with a random spread of +-20 %; a successful check sets it
//                 back, and the period runs from its end. The ceiling keeps a machine that
//                 failed through a long outage within about 24 minutes of the server's return;
//                 a fleet retrying every 20 minutes asks far less than a server can answer.
//   HoldUntil     an answer 429 or 503 with Retry-After: no request to the server before that
//                 time (capped at the period).
//   EventPace     the least time between the end of one armed check and the start of the
//                 next: it doubles (up to 1 hour) after an armed check whose fetch or upload
//                 failed, and after an armed check that followed an arming by a name the
//                 previous armed check had removed (a program re-creating it); an hour without
//                 arming, or a successful check armed by a new name, sets it back. So
//                 that a fleet armed at the same instant (an update that drops a matching
//                 file everywhere) does not ask the server at the same instant, an armed
//                 check starts at a random point of a window after the gathering time (20 %
//                 of the pace, at most 30 s), and the pace itself is spread by +-20 %.

#ifndef DULM_OA_PACING_H_
#define DULM_OA_PACING_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/time/time.h"

namespace dulm::oa {

// What one check met on its way, as the planning needs it.
struct CheckOutcome {
  bool fetch_failed = false;   // the blacklist could not be had from the server
  bool upload_failed = false;  // the report was not accepted
  // The paths this check removed or quarantined.
  std::vector<std::string> removed;

  bool failed() const { return fetch_failed || upload_failed; }
};

// The delay of the next scheduled check.
class RetryDelay {
 public:
  static constexpr absl::Duration kFirst = absl::Minutes(1);
  static constexpr absl::Duration kLongest = absl::Minutes(20);
  static constexpr double kSpread = 0.2;

  // REQUIRES: period > 0.
  explicit RetryDelay(absl::Duration period) : period_(period) {}

  // The delay from the end of a check that `failed` (or not) to the next. `draw`, in [-1, 1],
  // places a retry within its spread (the caller's random number; 0 is the middle). A retry
  // is never later than the period.
  absl::Duration After(bool failed, double draw);

  // The retry delay before its spread that the next failure would give; zero after a success.
  absl::Duration step() const { return step_; }

 private:
  absl::Duration period_;
  absl::Duration step_ = absl::ZeroDuration();
};

// Retry-After of the OA server: the first time a request may go to it again, after an
// answer at `now` that asked for `wait`, when it was `open_at` before. A wait longer than
// `cap` counts as `cap`; a shorter one never brings the time forward.
absl::Time HoldUntil(absl::Time open_at, absl::Time now, absl::Duration wait, absl::Duration cap);

// A Retry-After header's value (RFC 9110: a number of seconds, or an HTTP date) as the wait
// from `now`: nullopt when it is neither; a date in the past is a wait of zero.
std::optional<absl::Duration> ParseRetryAfter(std::string_view value, absl::Time now);

// The pace of the checks that the file-system watch arms.
class EventPace {
 public:
  static constexpr absl::Duration kLongest = absl::Hours(1);
  // Without an arming for this long, the pace goes back to its base.
  static constexpr absl::Duration kCalm = absl::Hours(1);

  // REQUIRES: base > 0.
  explicit EventPace(absl::Duration base) : base_(base), pace_(base) {}

  // The watch armed a check at `now` for `path` (a new or renamed name that may match; ""
  // when none is known, which counts as a new one).
  void Armed(absl::Time now, std::string_view path);
  // An armed check starts: the armings since the previous one started are its. Their names
  // are told apart here, against what the previous armed check removed, so that a name
  // re-created before that check has ended counts as re-created.
  void Started();
  // The armed check that started last has ended with `outcome`.
  void Ended(const CheckOutcome& outcome);

  // The least time from the end of an armed check to the start of the next, before its
  // spread.
  absl::Duration pace() const { return pace_; }

  // The spread of the pace, and of the window after the gathering time as a share of it.
  static constexpr double kSpread = 0.2;
  static constexpr absl::Duration kLongestWindow = absl::Seconds(30);

  // When an armed check starts: at a point of the window (kSpread of the pace, at most
  // kLongestWindow) after `gathered`, the end of the gathering time of its first arming; and
  // not before the pace, spread by +-kSpread, has passed since `last_end`, the end of the
  // check before. `draw`, in [-1, 1], places both (the caller's random number): -1 the start
  // of the window and 80 % of the pace, 0 the middle of the window and the pace itself.
  absl::Time StartAt(absl::Time gathered, absl::Time last_end, double draw) const;

 private:
  absl::Duration base_;
  absl::Duration pace_;
  absl::Time last_armed_ = absl::InfinitePast();
  // The names of the armings since the last Started, up to kNamesKept (beyond them, some name
  // counts as new).
  static constexpr size_t kNamesKept = 1024;
  absl::flat_hash_set<std::string> next_;
  bool next_more_ = false;
  // What armed the check that started last: whether any of its names was one the previous
  // armed check removed, and whether any was not.
  struct Cause {
    bool removed = false;
    bool fresh = false;
  };
  Cause running_;
  absl::flat_hash_set<std::string> removed_;  // by the previous armed check
};

}  // namespace dulm::oa

#endif  // DULM_OA_PACING_H_
