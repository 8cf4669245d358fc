/*
 * Pins the store's record encoding byte by byte and checks that records from other writers still
 * decode. Expected bytes hold type identifiers, which are given out in order of first encoding in
 * the process, so the fixture resets the registry before each test and a test's own order of
 * Encode calls matters. Foreign records are built by hand from definition and message helpers,
 * then go through the same Decode as native ones. The fixture also captures the log, since a
 * failed Encode or Decode must leave one error line there. The last test carries records through a
 * store on disk.
 */
#include "app/buffer.h"


#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "db/db.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/codec/codec.h"
#include "platform/codec/wire_testing.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "platform/textform/textform.h"

namespace dulm::app {
namespace {

using ::testing::HasSubstr;
using codec::testing::Bytes;
using codec::testing::Hex;
using codec::testing::ListDef;
using codec::testing::Message;
using codec::testing::SelfDef;
using codec::testing::StructDef;
using codec::testing::ToHex;
using config::BlackList;
using config::QdistRow;
using config::TimePoint;

// The "error" record after a successful upload, by a process whose first type is Value.
const char kErrorRecord[] =
    "27 7F 03 01 01 05 56 61 6C 75 65 01 FF 80 00 01 02 01 03 53 6F 6E 01 FF 82 00 01 07 44 69"
    " 72 54 69 6D 65 01 04 00 00 00"
    " 16 FF 81 02 01 01 08 5B 5D 73 74 72 69 6E 67 01 FF 82 00 01 0C 00 00"
    " 08 FF 80 01 01 00 01 68 00";
// The same record by a process that encoded a BlackList first: Value 68, []string 69.
const char kErrorRecordAfterBlackList[] =
    "28 FF 87 03 01 01 05 56 61 6C 75 65 01 FF 88 00 01 02 01 03 53 6F 6E 01 FF 8A 00 01 07 44"
    " 69 72 54 69 6D 65 01 04 00 00 00"
    " 16 FF 89 02 01 01 08 5B 5D 73 74 72 69 6E 67 01 FF 8A 00 01 0C 00 00"
    " 08 FF 88 01 01 00 01 68 00";
// The length 0F counts the 15 bytes after it, so the definition takes 16. 7F is the signed form of
// -64, the negated identifier of the type being defined, so these bytes hold only while Time is
// the first type registered.
const char kTimeDefinition[] = "0F 7F 05 01 01 04 54 69 6D 65 01 FF 80 00 00 00";

class BufferTest : public ::testing::Test {
 protected:
  // Identifiers start again at 64 after the reset. Without it the byte comparisons would depend on
  // which tests ran earlier in the same process.
  void SetUp() override {
    codec::ResetRegistryForTest();
    config::Log().SetOutput(&log_);
  }
  // Detaches the process-wide logger while log_ still exists; the fixture's members are destroyed
  // after TearDown.
  void TearDown() override { config::Log().SetOutput(nullptr); }

  testing::LogCapture log_;  // config::Log(), from SetUp on
};

// Two rows, one with a non-ASCII name and a comma inside a field, so that list length and byte
// lengths of strings both matter.
BlackList SampleBlackList() {
  BlackList b;
  b.Success = true;
  b.QueryDiskIllegalSoftware.Results = 2;
  b.QueryDiskIllegalSoftware.Rows = {{"迅雷", "thunder.exe,xl.dll", "true"},
                                     {"N", "n.exe", "false"}};
  return b;
}

// The lengths of the messages in `bytes`, each with its count.
std::vector<size_t> MessageSizes(const std::string& bytes) {
  std::vector<size_t> sizes;
  codec::internal::Reader r(bytes);
  while (!r.empty()) {
    // The size is taken from what the reader consumed, so it includes the length prefix: a message
    // starting with 27 has a body of 39 bytes and counts as 40.
    size_t before = r.remaining();
    uint64_t n;
    std::string_view body;
    EXPECT_TRUE(r.Uint(&n).ok());
    EXPECT_TRUE(r.Bytes(n, &body).ok());
    sizes.push_back(before - r.remaining());
  }
  return sizes;
}

TEST_F(BufferTest, ErrorRecordIsTheWorkedExample) {
  // The one empty string keeps Son in the record: step 01, count 01, length 00. DirTime 52 is
  // written doubled, as 104 or 68 in hex, after another step 01.
  std::string bytes = Encode(Value{{""}, 52});
  EXPECT_EQ(bytes.size(), 72u);
  EXPECT_EQ(ToHex(bytes), ToHex(Hex(kErrorRecord)));
  EXPECT_EQ(MessageSizes(bytes), (std::vector<size_t>{40, 23, 9}));
}

TEST_F(BufferTest, IdentifiersFollowTheFirstEncodingOfTheProcess) {
  // Must be encoded before the Value below: it takes identifiers 64 to 67, which leaves 68 and 69
  // for Value and its list.
  std::string black = Encode(SampleBlackList());
  // BlackList 64, Qdist 65, QdistRow 66, []config.QdistRow 67; the definitions in the order
  // BlackList, Qdist, list of rows, row.
  std::string defs =
      StructDef(64, "BlackList", {{"QueryDiskIllegalSoftware", 65}, {"Success", 1}}) +
      StructDef(65, "Qdist", {{"Rows", 67}, {"Results", 3}}) +
      ListDef(67, "[]config.QdistRow", 66) +
      StructDef(66, "QdistRow", {{"Name", 6}, {"IllegalSoftwareName", 6}, {"Concurrence", 6}});
  // Only the definitions are compared; the value message that follows them is covered by the round
  // trip test.
  EXPECT_EQ(ToHex(black.substr(0, defs.size())), ToHex(defs));

  std::string bytes = Encode(Value{{""}, 52});
  // One byte more than the 72 of the first-type case. The negated identifier -64 is written as
  // 127, which fits one byte, while -68 becomes 135 and needs the prefix FF before 87.
  EXPECT_EQ(bytes.size(), 73u);
  EXPECT_EQ(ToHex(bytes), ToHex(Hex(kErrorRecordAfterBlackList)));
  Value back;
  ASSERT_TRUE(Decode(bytes, &back).ok());
  EXPECT_EQ(back, (Value{{""}, 52}));
}

TEST_F(BufferTest, WarningWithoutFindingsLeavesSonOut) {
  // The definitions take 40 + 23 = 63 bytes, so the value message starts at offset 63. Its field
  // step is 02 rather than 01 because the empty Son is skipped.
  std::string bytes = Encode(Value{{}, 1700000000});
  // Value message: identifier, step 02 to DirTime, 2 * 1700000000, end of structure.
  EXPECT_EQ(ToHex(bytes.substr(63)), "09 ff 80 02 fc ca a7 e2 00 00");
  Value back{{"stale"}, 1};
  ASSERT_TRUE(Decode(bytes, &back).ok());
  EXPECT_EQ(back, (Value{{"stale"}, 1700000000}));  // an absent field keeps its content
}

TEST_F(BufferTest, TimeValueIs36Bytes) {
  TimePoint t;  // 0001-01-01 00:00:00 UTC
  std::string bytes = Encode(t);
  // After the 16-byte definition comes a 20-byte message: length 13 (19), identifier FF 80, a
  // zero, length 0F, then 15 bytes of time. Those are version 01, eight bytes of seconds, four of
  // nanoseconds and the offset FF FF, which stands for UTC.
  EXPECT_EQ(ToHex(bytes), ToHex(Hex(std::string(kTimeDefinition) +
                                    " 13 FF 80 00 0F 01 00 00 00 00 00 00 00 00 00 00 00 00 FF FF")));
  EXPECT_EQ(bytes.size(), 36u);
}

TEST_F(BufferTest, DefinitionSizes) {
  const struct {
    const char* record;
    std::function<std::string()> encode;
    size_t definitions;
  } kCases[] = {
      {"Value", [] { return Encode(Value{}); }, 63},
      {"BlackList", [] { return Encode(BlackList{}); }, 212},
      {"time", [] { return Encode(TimePoint{}); }, 16},
  };
  for (const auto& c : kCases) {
    // Sizes depend on identifiers, as larger ones take more bytes, so each case starts with an
    // empty registry.
    codec::ResetRegistryForTest();
    std::vector<size_t> sizes = MessageSizes(c.encode());
    size_t defs = 0;
    // Skips the last message, which is the value itself. Writing the bound as i + 1 keeps it right
    // for an empty list too, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) defs += sizes[i];
    EXPECT_EQ(defs, c.definitions) << c.record;
  }
}

TEST_F(BufferTest, RecordsRoundTrip) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // Covers both ends of int64, a negative time, an empty string inside a list and bytes that are
  // not valid UTF-8, which must come back untouched.
  for (const Value& v : {Value{}, Value{{""}, 52},
                         Value{{R"({"Name":"迅雷","Path":["/opt/迅雷/a.exe"]})", "", "\xff\xfe bad"},
                               1700000000},
                         Value{{"x"}, -1}, Value{{}, kMin}, Value{{}, kMax}}) {
    Value back;
    ASSERT_TRUE(Decode(Encode(v), &back).ok()) << textform::Sprintf("%+v", v);
    EXPECT_EQ(back, v);
  }

  BlackList black = SampleBlackList();
  // The largest uint64 would not survive a pass through a signed integer.
  black.QueryDiskIllegalSoftware.Results = std::numeric_limits<uint64_t>::max();
  black.QueryDiskIllegalSoftware.Rows.push_back({"", "", ""});  // an all-empty row survives
  for (const BlackList& b : {black, BlackList{}}) {
    BlackList back;
    ASSERT_TRUE(Decode(Encode(b), &back).ok());
    EXPECT_EQ(textform::Sprintf("%+v", back), textform::Sprintf("%+v", b));
  }

  // The odd offsets with 15 and 45 seconds need the longer time form, as whole minutes cannot hold
  // them; the negative one checks that the sign applies to minutes and seconds alike.
  const absl::Time when = absl::FromUnixSeconds(1704135845) + absl::Nanoseconds(987654321);
  const TimePoint kTimes[] = {
      TimePoint{},
      {when, absl::UTCTimeZone()},
      {when, absl::LocalTimeZone()},
      {when, absl::FixedTimeZone(5 * 3600 + 30 * 60 + 15)},
      {when, absl::FixedTimeZone(-(9 * 3600 + 30 * 60 + 45))},
      {when, absl::FixedTimeZone(13 * 3600 + 45 * 60)},
  };
  for (const TimePoint& t : kTimes) {
    // Starts from another instant and zone, so a part that Decode failed to set would show up in
    // the comparisons.
    TimePoint back{absl::Now(), absl::FixedTimeZone(3600)};  // a time is always written whole
    ASSERT_TRUE(Decode(Encode(t), absl::LocalTimeZone(), &back).ok()) << t.zone.name();
    EXPECT_EQ(back.time, t.time);
    EXPECT_EQ(back.zone, t.zone) << t.zone.name() << " came back as " << back.zone.name();
  }
  // Successful calls must log nothing.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(BufferTest, ZeroValueTextForm) {
  EXPECT_EQ(textform::Sprintf("%+v", Value{}), "{Son:[] DirTime:0}");
  EXPECT_EQ(textform::Sprintf("%+v", Value{{"a", "b"}, 52}), "{Son:[a b] DirTime:52}");
  EXPECT_EQ(textform::Sprintf("%+v", WarnInfo{"N", {"/a"}}), "{Name:N Path:[/a]}");
}

// Values as an earlier installation may have written them: other identifiers, definitions in
// another order, fields in another order, fields added and left out.
std::string ForeignWarning() {
  // The list is defined before the structure that uses it, the reverse of the native order. The
  // message sets Extra to -5 and Son to two strings, then ends without DirTime, so the target's
  // own DirTime has to stay.
  return ListDef(77, "[]string", 6) +
         StructDef(300, "Value", {{"Extra", 2}, {"Son", 77}, {"DirTime", 2}}) +
         Message(Bytes().I(300).U(1).I(-5).U(1).U(2).T("a").T("中").U(0));
}

std::string ForeignBlackList() {
  // Results is declared with type 2, signed, although the target field is unsigned, and
  // Concurrence comes first in the row. Matching by position instead of by name would put "true"
  // into Name.
  return StructDef(90, "QdistRow", {{"Concurrence", 6}, {"Name", 6}, {"IllegalSoftwareName", 6}}) +
         ListDef(91, "[]config.QdistRow", 90) +
         StructDef(500, "Qdist", {{"Results", 2}, {"Rows", 91}}) +
         StructDef(100, "BlackList", {{"Success", 1}, {"QueryDiskIllegalSoftware", 500}}) +
         Message(Bytes()
                     .I(100)
                     .U(1).U(1)                                       // Success
                     .U(1).U(1).I(3)                                  // Qdist.Results, signed
                     .U(1).U(1).U(1).T("true").U(1).T("N").U(1).T("a.exe,b.dll").U(0)
                     .U(0)                                            // end of Qdist
                     .U(0));
}

std::string ForeignTime(std::string_view form) {
  // A self-describing value has no field steps: a zero follows the identifier, then the byte form
  // with its length.
  return SelfDef(1000, "Time") + Message(Bytes().I(1000).U(0).T(form));
}

TEST_F(BufferTest, ReadsWhatOtherWritersWrote) {
  // The preset 99 must survive, as the record holds no DirTime; Extra has no counterpart in Value
  // and is skipped.
  Value warning{{}, 99};
  ASSERT_TRUE(Decode(ForeignWarning(), &warning).ok());
  EXPECT_EQ(warning, (Value{{"a", "中"}, 99}));

  BlackList black;
  ASSERT_TRUE(Decode(ForeignBlackList(), &black).ok());
  EXPECT_EQ(textform::Sprintf("%+v", black),
            "{QueryDiskIllegalSoftware:{Rows:[{Name:N IllegalSoftwareName:a.exe,b.dll "
            "Concurrence:true}] Results:3} Success:true}");

  TimePoint t;
  // Version 02 adds a byte for seconds to the offset: 01 4a is 330 minutes and 0f is 15 seconds,
  // so 330 * 60 + 15 = 19815. The nanoseconds 07 5b cd 15 are 123456789.
  ASSERT_TRUE(Decode(ForeignTime(Hex("02 00 00 00 0e dd 25 03 a5 07 5b cd 15 01 4a 0f")),
                     absl::UTCTimeZone(), &t)
                  .ok());
  EXPECT_EQ(t.time, absl::FromUnixSeconds(1704135845) + absl::Nanoseconds(123456789));
  EXPECT_EQ(t.zone, absl::FixedTimeZone(19815));
}

TEST_F(BufferTest, IntegersThatDoNotFitAreRefused) {
  std::string defs = StructDef(64, "Value", {{"DirTime", 3}});
  Value v;
  // 1 << 63 is one above the largest int64. A stored type of other signedness is accepted by
  // itself, as Results 3 in ForeignBlackList shows; it is the value that decides.
  absl::Status s = Decode(defs + Message(Bytes().I(64).U(1).U(uint64_t{1} << 63).U(0)), &v);
  EXPECT_THAT(std::string(s.message()), HasSubstr("out of range for int64"));

  std::string black = StructDef(64, "BlackList", {{"QueryDiskIllegalSoftware", 65}}) +
                      StructDef(65, "Qdist", {{"Results", 2}}) +
                      Message(Bytes().I(64).U(1).U(1).I(-3).U(0).U(0));
  BlackList b;
  EXPECT_THAT(std::string(Decode(black, &b).message()), HasSubstr("out of range for uint64"));
}

TEST_F(BufferTest, FailuresAreLoggedAndReturned) {
  Value v{{"kept"}, 7};
  // Encode gives empty bytes when it fails, so such a record reads as "EOF" here.
  absl::Status s = Decode("", &v);
  EXPECT_EQ(s.message(), "EOF");
  EXPECT_EQ(v, (Value{{"kept"}, 7}));
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_THAT(log_.Lines()[0], HasSubstr("level=error msg=EOF"));

  // One record's bytes are not another's.
  BlackList black;
  TimePoint t;
  EXPECT_FALSE(Decode(Encode(SampleBlackList()), &v).ok());
  EXPECT_FALSE(Decode(Encode(Value{{"x"}, 1}), absl::UTCTimeZone(), &t).ok());
  EXPECT_FALSE(Decode(Encode(TimePoint{}), &black).ok());
  // One line from the empty input and one from each mismatched Decode; the three Encode calls
  // inside add none.
  EXPECT_EQ(log_.Lines().size(), 4u);

  // A zone offset of -1 minute cannot be written: nothing comes back and the error is logged.
  EXPECT_EQ(Encode(TimePoint{absl::Now(), absl::FixedTimeZone(-60)}), "");
  // The offset is stored in minutes and -1 is already the mark for UTC, so an offset of -60
  // seconds would read back as UTC if it were written.
  ASSERT_EQ(log_.Lines().size(), 5u);
  EXPECT_THAT(log_.Lines()[4], HasSubstr("level=error"));
  EXPECT_THAT(log_.Lines()[4], HasSubstr("Time.MarshalBinary: unexpected zone offset"));
}

TEST_F(BufferTest, EveryTruncationFails) {
  std::string error_record = Hex(kErrorRecord);
  std::string after_black = Hex(kErrorRecordAfterBlackList);
  std::string warning = Encode(Value{{R"({"Name":"N","Path":["/a"]})"}, 1700000000});
  std::string black = Encode(SampleBlackList());
  std::string time = Encode(TimePoint{});
  // Each decoder starts with a fresh target, so nothing from a longer cut can carry over to the
  // next.
  auto value = [](const std::string& b) {
    Value v;
    return Decode(b, &v);
  };
  auto blacklist = [](const std::string& b) {
    BlackList v;
    return Decode(b, &v);
  };
  auto timepoint = [](const std::string& b) {
    TimePoint v;
    return Decode(b, absl::UTCTimeZone(), &v);
  };
  const struct {
    const char* name;
    std::string bytes;
    std::function<absl::Status(const std::string&)> decode;
  } kCases[] = {
      {"error record", error_record, value},
      {"error record after a blacklist", after_black, value},
      {"warning", warning, value},
      {"foreign warning", ForeignWarning(), value},
      {"blacklist", black, blacklist},
      {"foreign blacklist", ForeignBlackList(), blacklist},
      {"time", time, timepoint},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(c.decode(c.bytes).ok()) << c.name;
    // Cuts between messages count as well: the first 40 or 63 bytes of the error record are whole
    // definitions with no value after them, and must fail.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      absl::Status s = c.decode(c.bytes.substr(0, n));
      EXPECT_FALSE(s.ok()) << c.name << " cut at " << n;
      // Only empty input may say "EOF", so a damaged record can be told from an absent one.
      if (n > 0) {
        EXPECT_NE(s.message(), "EOF") << c.name << " cut at " << n;
      }
    }
  }
}

TEST_F(BufferTest, StoreWrittenByAnotherWriterReadsBack) {
  dulm::testing::TempDir home("dulm-buffer");
  const std::string dir = home / "db/info.db";
  // Version 01 with the same seconds as above, no nanoseconds and the UTC mark ff ff.
  const std::string inc_form = Hex("01 00 00 00 0e dd 25 03 a5 00 00 00 00 ff ff");
  {
    auto store = db::Store::Open(dir);
    ASSERT_TRUE(store.ok()) << store.status();
    ASSERT_TRUE((*store)->Insert("warning", ForeignWarning()).ok());
    ASSERT_TRUE((*store)->Insert("bl", ForeignBlackList()).ok());
    ASSERT_TRUE((*store)->Insert("inc", ForeignTime(inc_form)).ok());
  }
  // The first handle went out of scope with the block above, so the records are read through a
  // newly opened store.
  auto store = db::Store::Open(dir);
  ASSERT_TRUE(store.ok()) << store.status();
  // db::Select and db::Insert take no store argument; they work on the one set here, which is
  // cleared again at the end.
  config::Get().DB.Set(*store);

  Value warning;
  ASSERT_TRUE(Decode(db::Select("warning"), &warning).ok());
  // The same record gave 99 earlier; here the target is new, so the missing DirTime stays 0.
  EXPECT_EQ(warning, (Value{{"a", "中"}, 0}));
  BlackList black;
  ASSERT_TRUE(Decode(db::Select("bl"), &black).ok());
  EXPECT_TRUE(black.Success);
  ASSERT_EQ(black.QueryDiskIllegalSoftware.Rows.size(), 1u);
  EXPECT_EQ(black.QueryDiskIllegalSoftware.Rows[0].IllegalSoftwareName, "a.exe,b.dll");
  TimePoint inc;
  ASSERT_TRUE(Decode(db::Select("inc"), absl::LocalTimeZone(), &inc).ok());
  EXPECT_EQ(inc.time, absl::FromUnixSeconds(1704135845));
  // Although the local zone is passed in, the UTC mark in the record wins.
  EXPECT_EQ(inc.zone, absl::UTCTimeZone());

  // What this process writes back reads the same.
  ASSERT_TRUE(db::Insert("warning", Encode(warning)).ok());
  Value again;
  ASSERT_TRUE(Decode(db::Select("warning"), &again).ok());
  EXPECT_EQ(again, warning);
  config::Get().DB.Set(nullptr);
}

}  // namespace
}  // namespace dulm::app
