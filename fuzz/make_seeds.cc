// Writes the seed corpus of decode_fuzzer into the directory argv[1]: the worked examples of
// the stored form, and values with other identifiers and definition orders.

#include <cstdio>
#include <string>

#include "config/blacklist.h"
#include "fuzz/records.h"
#include "platform/codec/wire_testing.h"

namespace {

using dulm::codec::testing::Bytes;
using dulm::codec::testing::Hex;
using dulm::codec::testing::ListDef;
using dulm::codec::testing::Message;
using dulm::codec::testing::SelfDef;
using dulm::codec::testing::StructDef;

// Opens for writing only, so `dir` must already exist, and a seed left by an earlier run is
// replaced.
bool Write(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The close comes first in the condition so that the file is closed even after a short write; it
  // can also fail itself when buffered bytes cannot be flushed.
  return std::fclose(f) == 0 && ok;
}

std::string Encoded(const auto& record) {
  absl::StatusOr<std::string> bytes = dulm::codec::Encode(record);
  return bytes.ok() ? *bytes : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  using dulm::app::Value;
  dulm::config::BlackList black;
  black.Success = true;
  black.QueryDiskIllegalSoftware.Results = 2;
  // The first row brings a non-ASCII name and two patterns joined by a comma.
  black.QueryDiskIllegalSoftware.Rows = {{"迅雷", "thunder.exe,xl.dll", "true"},
                                         {"N", "n.exe", "false"}};
  const absl::Time when = absl::FromUnixSeconds(1704135845) + absl::Nanoseconds(123456789);

  // `&=` does not short-circuit, so one failed write still lets the later seeds be made. The order
  // of the calls matters: identifiers follow the order in which types are first encoded.
  bool ok = true;
  // A BlackList first: BlackList 64 to 67, then Value 68 and []string 69 (73 bytes).
  ok &= Write(dir, "blacklist", Encoded(black));
  ok &= Write(dir, "error_record_after_blacklist", Encoded(Value{{""}, 52}));
  // Value first: Value 64, []string 65 (the 72-byte "error" record).
  dulm::codec::ResetRegistryForTest();
  ok &= Write(dir, "error_record", Encoded(Value{{""}, 52}));
  // An empty list, unlike the list of one empty string above.
  ok &= Write(dir, "warning_empty", Encoded(Value{{}, 1700000000}));
  ok &= Write(dir, "warning", Encoded(Value{{R"({"Name":"N","Path":["/a","/b"]})"}, 1700000000}));
  ok &= Write(dir, "time_zero", Encoded(dulm::fuzz::Time{absl::UniversalEpoch() -
                                                             absl::Seconds(62135596800),
                                                         absl::UTCTimeZone()}));
  // 19815 s is 5 h 30 min 15 s, an offset that is not a whole number of minutes.
  ok &= Write(dir, "time_offset_seconds",
              Encoded(dulm::fuzz::Time{when, absl::FixedTimeZone(19815)}));
  // The 36-byte time value of a process whose first type is the time value.
  ok &= Write(dir, "time_first",
              Hex("0F 7F 05 01 01 04 54 69 6D 65 01 FF 80 00 00 00 13 FF 80 00 0F"
                  " 01 00 00 00 0e dd 25 03 a5 07 5b cd 15 01 e0"));
  // Each U before a field is the step from the previous one: 1 reaches Extra (-5), 1 more reaches
  // Son (2 strings), and 0 ends the record with DirTime unsent.
  ok &= Write(dir, "foreign_warning",
              ListDef(77, "[]string", 6) +
                  StructDef(300, "Value", {{"Extra", 2}, {"Son", 77}, {"DirTime", 2}}) +
                  Message(Bytes().I(300).U(1).I(-5).U(1).U(2).T("a").T("b").U(0)));
  // Concurrence stands before Name here and the row has no pattern field. Results says 3 though
  // one row follows; the three closing zeros end the row, Qdist and BlackList in turn.
  ok &= Write(dir, "foreign_blacklist",
              StructDef(90, "QdistRow", {{"Concurrence", 6}, {"Name", 6}}) +
                  ListDef(91, "[]config.QdistRow", 90) +
                  StructDef(500, "Qdist", {{"Results", 2}, {"Rows", 91}}) +
                  StructDef(100, "BlackList", {{"Success", 1}, {"QueryDiskIllegalSoftware", 500}}) +
                  Message(Bytes().I(100).U(1).U(1).U(1).U(1).I(3).U(1).U(1).U(1).T("true")
                              .U(1).T("N").U(0).U(0).U(0)));
  // The value is not a struct, so this 0 is no end mark: it precedes the single 15-byte value.
  ok &= Write(dir, "foreign_time",
              SelfDef(1000, "Time") + Message(Bytes().I(1000).U(0).T(Hex(
                                          "01 00 00 00 0e dd 25 03 a5 00 00 00 00 ff ff"))));
  return ok ? 0 : 1;
}
