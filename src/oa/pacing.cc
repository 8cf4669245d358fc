#include "oa/pacing.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"

namespace dulm::oa {

absl::Duration RetryDelay::After(bool failed, double draw) {
  if (!failed) {
    step_ = absl::ZeroDuration();
    return period_;
  }
  const absl::Duration longest = std::min(kLongest, period_);
  step_ = step_ == absl::ZeroDuration() ? std::min(kFirst, longest) : std::min(2 * step_, longest);
  const double spread = 1 + kSpread * std::clamp(draw, -1.0, 1.0);
  return std::min(period_, absl::Seconds(absl::ToDoubleSeconds(step_) * spread));
}

absl::Time HoldUntil(absl::Time open_at, absl::Time now, absl::Duration wait, absl::Duration cap) {
  return std::max(open_at, now + std::clamp(wait, absl::ZeroDuration(), cap));
}

std::optional<absl::Duration> ParseRetryAfter(std::string_view text, absl::Time now) {
  std::string value(text);
  absl::StripAsciiWhitespace(&value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    int64_t seconds;
    // More digits than fit are a wait longer than any cap.
    if (!absl::SimpleAtoi(value, &seconds)) return absl::InfiniteDuration();
    return absl::Seconds(seconds);
  }
  // The HTTP date (IMF-fixdate) and the two obsolete forms a recipient must accept.
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    absl::Time at;
    std::string err;
    if (absl::ParseTime(form, value, absl::UTCTimeZone(), &at, &err)) {
      return std::max(absl::ZeroDuration(), at - now);
    }
  }
  return std::nullopt;
}

void EventPace::Armed(absl::Time now, std::string_view path) {
  if (last_armed_ != absl::InfinitePast() && now - last_armed_ >= kCalm) pace_ = base_;
  last_armed_ = now;
  if (next_.size() < kNamesKept) {
    next_.emplace(path);
  } else if (!next_.contains(std::string(path))) {
    next_more_ = true;
  }
}

void EventPace::Started() {
  running_ = Cause{};
  running_.fresh = next_more_;
  for (const std::string& path : next_) {
    if (!path.empty() && removed_.contains(path)) {
      running_.removed = true;
    } else {
      running_.fresh = true;
    }
  }
  next_.clear();
  next_more_ = false;
}

absl::Time EventPace::StartAt(absl::Time gathered, absl::Time last_end, double draw) const {
  draw = std::clamp(draw, -1.0, 1.0);
  // To the millisecond, so that a draw gives the same time wherever it is made.
  auto ms = [](double ms) { return absl::Milliseconds(std::llround(ms)); };
  const double pace = absl::ToDoubleMilliseconds(pace_);
  const double window = std::min(absl::ToDoubleMilliseconds(kLongestWindow), kSpread * pace);
  return std::max(gathered + ms(window * (1 + draw) / 2), last_end + ms(pace * (1 + kSpread * draw)));
}

void EventPace::Ended(const CheckOutcome& outcome) {
  if (outcome.failed() || running_.removed) {
    pace_ = std::min(2 * pace_, std::max(kLongest, base_));
  } else if (running_.fresh) {
    pace_ = base_;
  }
  removed_.clear();
  removed_.insert(outcome.removed.begin(), outcome.removed.end());
  running_ = Cause{};
}

}  // namespace dulm::oa
