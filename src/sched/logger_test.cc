/*
 * Checks the logger by recording what it sends instead of printing it. RecordingWriter keeps the
 * raw format and the filled line of each record, so a test can tell a wrong placeholder count from
 * a wrong value text. The cases cover the info switch, zone offsets and placeholders without
 * values.
 */
#include "sched/logger.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace dulm::sched {
namespace {

class RecordingWriter : public PrintfWriter {
 public:
  void Printf(absl::string_view format, const std::vector<LogValue>& values) override {
    lines.push_back(FormatRecord(format, values));
    formats.emplace_back(format);
  }
  std::vector<std::string> lines, formats;
};

ZonedTime at(const char* zone, int h) {
  absl::TimeZone tz;
  // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
  EXPECT_TRUE(absl::LoadTimeZone(zone, &tz));
  // The 250 milliseconds must vanish from the expected texts, which stop at whole seconds.
  return ZonedTime{absl::FromCivil(absl::CivilSecond(2024, 5, 10, h, 0, 0), tz) +
                       absl::Milliseconds(250),
                   tz};
}

TEST(PrintfLoggerTest, InfoNeedsTheSwitchErrorsDoNot) {
  auto writer = std::make_shared<RecordingWriter>();
  auto quiet = PrintfLogger(writer);
  quiet->Infof("run", {"entry", int64_t{3}});
  EXPECT_TRUE(writer->lines.empty());
  quiet->Errorf("failed", {"boom", "entry", "x"});
  // Stops the test on a wrong count, since the next lines index element 0.
  ASSERT_EQ(writer->lines.size(), 1u);
  EXPECT_EQ(writer->formats[0], "%s, %v=%v, %v=%v");
  EXPECT_EQ(writer->lines[0], "failed, error=boom, entry=x");
}

TEST(PrintfLoggerTest, EventsPrintAsPairsWithRfc3339Times) {
  auto writer = std::make_shared<RecordingWriter>();
  printfLogger verbose(writer, true);
  verbose.Infof("start", {});
  verbose.Infof("wake", {"now", at("UTC", 9)});
  // May falls in New York's daylight time, hence -04:00; Kolkata covers an offset with minutes.
  verbose.Infof("schedule", {"now", at("America/New_York", 9), "entry", int64_t{7}, "next",
                             at("Asia/Kolkata", 23)});
  EXPECT_EQ(writer->formats, (std::vector<std::string>{"%s", "%s, %v=%v", "%s, %v=%v, %v=%v, %v=%v"}));
  EXPECT_EQ(writer->lines, (std::vector<std::string>{
                               "start",
                               "wake, now=2024-05-10T09:00:00Z",
                               "schedule, now=2024-05-10T09:00:00-04:00, entry=7, "
                               "next=2024-05-10T23:00:00+05:30",
                           }));
}

TEST(PrintfLoggerTest, FormatRecord) {
  EXPECT_EQ(FormatRecord("100%% %s=%v", {"a", int64_t{-2}}), "100% a=-2");
  EXPECT_EQ(FormatRecord("%s %v", {"a"}), "a %!v(MISSING)");
}

}  // namespace
}  // namespace dulm::sched
