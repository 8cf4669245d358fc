/*
 * Parser::Parse takes a time-zone prefix off the text, then sends the rest to parseDescriptor if
 * it begins with "@" and to normalizeFields otherwise. normalizeFields yields six fields in a
 * fixed order, and getField turns each into a 64-bit set where bit N stands for value N. Those
 * sets and the zone fill a SpecSchedule; "@every" and "@once" make delay schedules, which take no
 * zone. Parsing ends at the first error, reported as InvalidArgument.
 */
#include "sched/parser.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include "absl/strings/string_view.h"
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "sched/everydelay.h"
#include "sched/oncedelay.h"
#include "sched/spec.h"

namespace dulm::sched {
namespace {

using NameTable = std::span<const std::pair<absl::string_view, uint64_t>>;

constexpr std::pair<absl::string_view, uint64_t> monthNames[] = {
    {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4},  {"may", 5},  {"jun", 6},
    {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
constexpr std::pair<absl::string_view, uint64_t> dayNames[] = {
    {"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6}};

// Both ends are inclusive. Values serve as bit positions in a uint64_t, so max must stay below 64
// and must not collide with WildcardBit.
struct FieldBounds {
  uint64_t min, max;
  NameTable names;
};

constexpr FieldBounds secondBounds{0, 59, {}};
constexpr FieldBounds minuteBounds{0, 59, {}};
constexpr FieldBounds hourBounds{0, 23, {}};
constexpr FieldBounds domBounds{1, 31, {}};
constexpr FieldBounds monthBounds{1, 12, monthNames};
constexpr FieldBounds dowBounds{0, 6, dayNames};

// Field order: second, minute, hour, day of month, month, day of week.
constexpr const FieldBounds* fieldBounds[] = {&secondBounds, &minuteBounds, &hourBounds,
                                              &domBounds,    &monthBounds,  &dowBounds};
// Runs parallel to fieldBounds and fieldDefaults: index i means the same field in all three, in
// Fields and in Parse's bits, so a reorder must touch them all.
constexpr ParseOption fieldOptions[] = {OptSecond, OptMinute, OptHour, OptDom, OptMonth, OptDow};
constexpr absl::string_view fieldDefaults[] = {"0", "0", "0", "*", "*", "*"};

using Fields = std::array<std::string, 6>;

absl::Status fail(std::string message) { return absl::InvalidArgumentError(std::move(message)); }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> splitFields(absl::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

absl::string_view trimSpace(absl::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Strict signed decimal: an optional sign, then digits only, within 64 bits.
absl::StatusOr<int64_t> parseInt64(absl::string_view text) {
  absl::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const auto syntax = [&] { return fail(absl::StrCat("parsing \"", text, "\": invalid syntax")); };
  if (digits.empty()) return syntax();
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  // Accumulate negatively so that the most negative value fits.
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, which gives the lowest v that still fits: with v at -922337203685477580, a digit 8
    // passes and lands on INT64_MIN, while 9 moves the limit to -922337203685477579 and is
    // refused.
    if (v < (INT64_MIN + d) / 10) {
      return fail(absl::StrCat("parsing \"", text, "\": value out of range"));
    }
    v = v * 10 - d;
  }
  if (!neg) {
    // Unsigned input 9223372036854775808 gets through the loop as INT64_MIN, whose negation
    // doesn't fit in int64_t.
    if (v == INT64_MIN) return fail(absl::StrCat("parsing \"", text, "\": value out of range"));
    v = -v;
  }
  return v;
}

absl::StatusOr<uint64_t> mustParseInt(absl::string_view text) {
  absl::StatusOr<int64_t> n = parseInt64(text);
  if (!n.ok()) {
    return fail(absl::StrCat("failed to parse int from ", text, ": ", n.status().message()));
  }
  if (*n < 0) return fail(absl::StrCat("negative number (", *n, ") not allowed: ", text));
  return static_cast<uint64_t>(*n);
}

// Names match whole and in any case: "MON" gives 1, while "monday" misses the table and then fails
// as a number.
absl::StatusOr<uint64_t> parseIntOrName(absl::string_view text, NameTable names) {
  if (!names.empty()) {
    std::string lower = absl::AsciiStrToLower(text);
    for (const auto& [name, value] : names) {
      if (name == lower) return value;
    }
  }
  return mustParseInt(text);
}

// Sets one bit per value from start to end inclusive: getBits(0, 59, 15) sets bits 0, 15, 30 and
// 45. The caller must pass a step above 0, or the loop never ends, and an end below 64, since a
// wider shift is undefined. Steps come from a signed 64-bit parse, so i + step can't wrap around.
uint64_t getBits(uint64_t start, uint64_t end, uint64_t step) {
  uint64_t bits = 0;
  for (uint64_t i = start; i <= end; i += step) bits |= uint64_t{1} << i;
  return bits;
}

uint64_t all(const FieldBounds& r) { return getBits(r.min, r.max, 1) | WildcardBit; }

// Resolves one comma-free item to a bit set. In the minute field "5/15" gives 5, 20, 35 and 50,
// and "10-20/5" gives 10, 15 and 20. Bounds are checked after the step is read, because a step can
// move end.
absl::StatusOr<uint64_t> getRange(absl::string_view expr, const FieldBounds& r) {
  std::vector<absl::string_view> rangeAndStep = absl::StrSplit(expr, '/');
  std::vector<absl::string_view> lowAndHigh = absl::StrSplit(rangeAndStep[0], '-');
  const bool singleDigit = lowAndHigh.size() == 1;
  uint64_t start, end, step, extra = 0;

  if (lowAndHigh[0] == "*" || lowAndHigh[0] == "?") {
    start = r.min;
    end = r.max;
    extra = WildcardBit;
  } else {
    absl::StatusOr<uint64_t> s = parseIntOrName(lowAndHigh[0], r.names);
    if (!s.ok()) return s.status();
    start = end = *s;
    if (lowAndHigh.size() == 2) {
      absl::StatusOr<uint64_t> e = parseIntOrName(lowAndHigh[1], r.names);
      if (!e.ok()) return e.status();
      end = *e;
    } else if (lowAndHigh.size() > 2) {
      return fail(absl::StrCat("too many hyphens: ", expr));
    }
  }

  if (rangeAndStep.size() == 1) {
    step = 1;
  } else if (rangeAndStep.size() == 2) {
    absl::StatusOr<uint64_t> s = mustParseInt(rangeAndStep[1]);
    if (!s.ok()) return s.status();
    step = *s;
    if (singleDigit) end = r.max;  // "N/step" runs from N to the maximum
    if (step > 1) extra = 0;
  } else {
    return fail(absl::StrCat("too many slashes: ", expr));
  }

  if (start < r.min) {
    return fail(absl::StrCat("beginning of range (", start, ") below minimum (", r.min, "): ", expr));
  }
  if (end > r.max) {
    return fail(absl::StrCat("end of range (", end, ") above maximum (", r.max, "): ", expr));
  }
  // Ranges don't wrap around: "fri-mon" arrives as 5 to 1 and is refused.
  if (start > end) {
    return fail(absl::StrCat("beginning of range (", start, ") beyond end of range (", end,
                             "): ", expr));
  }
  if (step == 0) return fail(absl::StrCat("step of range should be a positive number: ", expr));
  return getBits(start, end, step) | extra;
}

// Unites the items, so repeats collapse: "1,3-5,4" gives 1, 3, 4 and 5. Empty items between commas
// are skipped, and a wildcard mark on one item marks the whole field.
absl::StatusOr<uint64_t> getField(absl::string_view field, const FieldBounds& r) {
  uint64_t bits = 0;
  for (absl::string_view expr : absl::StrSplit(field, ',', absl::SkipEmpty())) {
    absl::StatusOr<uint64_t> b = getRange(expr, r);
    if (!b.ok()) return b.status();
    bits |= *b;
  }
  return bits;
}

// Places the given fields into six slots. With defaultParser, min and max are both 5, and "30 4 *
// * 1" becomes 0, 30, 4, *, *, 1, the leading 0 coming from fieldDefaults.
absl::StatusOr<Fields> normalizeFields(std::vector<std::string> fields, ParseOption options) {
  int optionals = 0;
  if (options & OptSecondOmittable) {
    options |= OptSecond;
    ++optionals;
  }
  if (options & OptDowOmittable) {
    options |= OptDow;
    ++optionals;
  }
  // With two omittable fields, a text one field short would not show which of them is missing.
  if (optionals > 1) return fail("multiple optionals may not be configured");

  int max = 0;
  for (ParseOption bit : fieldOptions) {
    if (options & bit) ++max;
  }
  const int min = max - optionals;
  const int count = static_cast<int>(fields.size());
  if (count < min || count > max) {
    std::string shown = absl::StrCat("[", absl::StrJoin(fields, " "), "]");
    if (min < max) {
      return fail(absl::StrCat("expected ", min, " to ", max, " fields, found ", count, ": ", shown));
    }
    return fail(absl::StrCat("expected exactly ", min, " fields, found ", count, ": ", shown));
  }
  // The omitted field goes in at its own end of the list, weekday last or second first, so that
  // the loop below can hand fields out by position.
  if (min < max && count == min) {
    if (options & OptDowOmittable) {
      fields.push_back("*");
    } else if (options & OptSecondOmittable) {
      fields.insert(fields.begin(), "0");
    }
  }

  Fields out;
  size_t n = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if ((options & fieldOptions[i]) && n < fields.size()) {
      out[i] = std::move(fields[n++]);
    } else {
      out[i] = std::string(fieldDefaults[i]);
    }
  }
  return out;
}

// Reads a duration text: numbers with optional fractions, each with a unit, and an optional
// sign for the whole ("1m30.5s", "-1.5h", "500ms"). µs and μs are accepted for us.
absl::StatusOr<absl::Duration> parseDuration(absl::string_view text) {
  const auto invalid = [&] { return fail(absl::StrCat("invalid duration \"", text, "\"")); };
  std::string s(text);
  // Rewrites both micro spellings to plain "us". The replacement contains neither sequence, so
  // each search loop ends.
  for (std::string micro : {"\xC2\xB5s", "\xCE\xBCs"}) {  // U+00B5, U+03BC
    for (size_t at; (at = s.find(micro)) != std::string::npos;) s.replace(at, micro.size(), "us");
  }
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Zero is the one amount allowed without a unit, signed or not.
  if (s.substr(i) == "0") return absl::ZeroDuration();
  if (i == s.size()) return invalid();
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Checks the shape before absl::ParseDuration sees the text, as that function would also take
  // "inf". For "1m30.5s" the first pass reads 1 and m, the second 30.5 and s.
  while (i < s.size()) {
    size_t before = i;
    while (i < s.size() && digit(s[i])) ++i;
    bool pre = i > before;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      size_t frac = ++i;
      while (i < s.size() && digit(s[i])) ++i;
      post = i > frac;
    }
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or dot, so a space or inner sign becomes part of it: "1h 5m"
    // yields the unit "h " and is refused as unknown.
    size_t unit_start = i;
    while (i < s.size() && s[i] != '.' && !digit(s[i])) ++i;
    absl::string_view unit = absl::string_view(s).substr(unit_start, i - unit_start);
    if (unit.empty()) return fail(absl::StrCat("missing unit in duration \"", text, "\""));
    if (unit != "ns" && unit != "us" && unit != "ms" && unit != "s" && unit != "m" && unit != "h") {
      return fail(absl::StrCat("unknown unit \"", unit, "\" in duration \"", text, "\""));
    }
  }
  absl::Duration d;
  if (!absl::ParseDuration(s, &d)) return invalid();
  // Durations are signed 64-bit nanosecond counts.
  if (d > absl::Nanoseconds(INT64_MAX) || d < absl::Nanoseconds(INT64_MIN)) return invalid();
  return d;
}

absl::StatusOr<std::shared_ptr<Schedule>> parseDescriptor(absl::string_view descriptor,
                                                          absl::TimeZone loc, bool local) {
  auto spec = [&](uint64_t hour, uint64_t dom, uint64_t month, uint64_t dow) {
    auto s = std::make_shared<SpecSchedule>();
    s->Second = uint64_t{1} << secondBounds.min;
    s->Minute = uint64_t{1} << minuteBounds.min;
    s->Hour = hour;
    s->Dom = dom;
    s->Month = month;
    s->Dow = dow;
    s->Location = loc;
    s->LocationIsLocal = local;
    return std::shared_ptr<Schedule>(std::move(s));
  };
  const uint64_t hour0 = uint64_t{1} << hourBounds.min;
  // Bit positions are the values themselves, so day 1 is bit 1, the number 2, and bit 0 stays
  // unused for days and months.
  const uint64_t dom1 = uint64_t{1} << domBounds.min;
  const uint64_t month1 = uint64_t{1} << monthBounds.min;
  const uint64_t sunday = uint64_t{1} << dowBounds.min;

  if (descriptor == "@yearly" || descriptor == "@annually") {
    return spec(hour0, dom1, month1, all(dowBounds));
  }
  if (descriptor == "@monthly") return spec(hour0, dom1, all(monthBounds), all(dowBounds));
  if (descriptor == "@weekly") return spec(hour0, all(domBounds), all(monthBounds), sunday);
  if (descriptor == "@daily" || descriptor == "@midnight") {
    return spec(hour0, all(domBounds), all(monthBounds), all(dowBounds));
  }
  if (descriptor == "@hourly") {
    return spec(all(hourBounds), all(domBounds), all(monthBounds), all(dowBounds));
  }

  // The trailing space belongs to the prefix, so "@every" alone and "@every5s" end as
  // unrecognized. Just one space is removed: a second one makes parseDuration fail.
  for (absl::string_view prefix : {"@every ", "@once "}) {
    if (!absl::StartsWith(descriptor, prefix)) continue;
    absl::StatusOr<absl::Duration> d = parseDuration(descriptor.substr(prefix.size()));
    if (!d.ok()) {
      return fail(
          absl::StrCat("failed to parse duration ", descriptor, ": ", d.status().message()));
    }
    // Every's one-second floor also catches zero and negative durations: "@every -5s" runs each
    // second.
    if (prefix == "@every ") return std::shared_ptr<Schedule>(std::make_shared<ConstantDelaySchedule>(Every(*d)));
    return std::shared_ptr<Schedule>(Once(*d));
  }
  return fail(absl::StrCat("unrecognized descriptor: ", descriptor));
}

// Zone names are looked up in the system's zone database only: no paths, no "..".
bool validZoneName(absl::string_view name) {
  // front() needs a non-empty name, which loadLocation ensures by answering "" beforehand.
  if (name.front() == '/' || absl::StrContains(name, "..")) return false;
  for (char c : name) {
    if (!absl::ascii_isalnum(c) && c != '/' && c != '_' && c != '-' && c != '+') return false;
  }
  return true;
}

absl::StatusOr<absl::TimeZone> loadLocation(absl::string_view name) {
  if (name.empty() || name == "UTC") return absl::UTCTimeZone();
  if (name == "Local") return absl::LocalTimeZone();
  if (!validZoneName(name)) return fail("invalid location name");
  absl::TimeZone tz;
  if (!absl::LoadTimeZone(std::string(name), &tz)) {
    return fail(absl::StrCat("unknown time zone ", name));
  }
  return tz;
}

}  // namespace

absl::StatusOr<std::shared_ptr<Schedule>> Parser::Parse(absl::string_view spec) const {
  if (spec.empty()) return fail("empty spec string");

  absl::TimeZone loc = absl::LocalTimeZone();
  bool local = true;
  if (absl::StartsWith(spec, "TZ=") || absl::StartsWith(spec, "CRON_TZ=")) {
    size_t eq = spec.find('=');
    size_t space = spec.find(' ');
    // Must precede the substr below, which computes the zone's length from space. For "TZ=UTC 0 5
    // * * *", eq is 2 and space is 6, so name is the 3 characters from index 3.
    if (space == absl::string_view::npos) {
      return fail(absl::StrCat("no schedule after the location prefix: ", spec));
    }
    absl::string_view name = spec.substr(eq + 1, space - eq - 1);
    absl::StatusOr<absl::TimeZone> tz = loadLocation(name);
    if (!tz.ok()) {
      return fail(absl::StrCat("provided bad location ", name, ": ", tz.status().message()));
    }
    loc = *tz;
    local = name == "Local";
    // Extra blanks after the zone would hide a leading "@", and trailing ones would break
    // parseDescriptor's exact comparisons. Text without a zone prefix isn't trimmed.
    spec = trimSpace(spec.substr(space));
  }

  if (absl::StartsWith(spec, "@")) {
    if (!(options_ & OptDescriptors)) {
      return fail(absl::StrCat("parser does not accept descriptors: ", spec));
    }
    return parseDescriptor(spec, loc, local);
  }

  absl::StatusOr<Fields> fields = normalizeFields(splitFields(spec), options_);
  if (!fields.ok()) return fields.status();

  // Filled in the order of fieldBounds, which the assignments below rely on. A bad field ends the
  // parse before a schedule is made.
  uint64_t bits[6];
  for (size_t i = 0; i < 6; ++i) {
    absl::StatusOr<uint64_t> b = getField((*fields)[i], *fieldBounds[i]);
    if (!b.ok()) return b.status();
    bits[i] = *b;
  }
  auto s = std::make_shared<SpecSchedule>();
  s->Second = bits[0];
  s->Minute = bits[1];
  s->Hour = bits[2];
  s->Dom = bits[3];
  s->Month = bits[4];
  s->Dow = bits[5];
  s->Location = loc;
  s->LocationIsLocal = local;
  return std::shared_ptr<Schedule>(std::move(s));
}

}  // namespace dulm::sched
