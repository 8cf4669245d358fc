/*
 * Checks placeholder filling against a table of formats, and the line logger by reading back what
 * it wrote to a temporary file.
 */
#include "workpool/options.h"

#include <cstdio>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace dulm::workpool {
namespace {

TEST(FormatMessageTest, FillsPlaceholdersInOrder) {
  const struct {
    const char* format;
    std::initializer_list<std::string_view> values;
    const char* want;
  } kCases[] = {
      {"worker exits from panic: %v\n%s\n", {"boom", "trace"}, "worker exits from panic: boom\ntrace\n"},
      {"100%% %v", {"done"}, "100% done"},
      {"%v and %v", {"one"}, "one and %v"},
      {"no verbs", {"extra"}, "no verbs"},
      {"trailing %", {}, "trailing %"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.want, formatMessage(c.format, c.values)) << c.format;
  }
}

TEST(LineLoggerTest, WritesDateMicrosecondsAndPrefix) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(nullptr, out);
  // This message brings its own final newline and the next has none; both must end in exactly one.
  newLineLogger(out)->Printf("worker exits from panic: %v\n%s\n", {"boom", "frame"});
  newLineLogger(out)->Printf("no newline", {});
  // A stream must be repositioned between writing and reading.
  std::rewind(out);
  std::string text;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), out)) > 0) text.append(buf, n);
  std::fclose(out);
  // The pattern must match the whole text, so an extra blank line fails. The time varies by run,
  // so only its shape is tested: 15 characters are 8 for HH:MM:SS, a point and 6 digits.
  EXPECT_THAT(text, testing::MatchesRegex(
                        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                        "\\[workpool\\]: worker exits from panic: boom\nframe\n"
                        "[0-9/]{10} [0-9:.]{15} \\[workpool\\]: no newline\n"));
}

}  // namespace
}  // namespace dulm::workpool
