#include "quarantine/info.h"

#include <string>

#include "gtest/gtest.h"

namespace dulm::quarantine {
namespace {

Info Sample() {
  Info info;
  info.path = std::string("/home/u/bin/a b%\n\xff\xfe.exe", 23);
  info.row = "微信 row=1";
  info.reported = 1767085200;
  info.mode = 04755;
  info.uid = 1000;
  info.gid = 100;
  info.size = 12345;
  info.mtime_sec = 1767000000;
  info.mtime_nsec = 5;
  info.moved = 1767085201;
  return info;
}

TEST(InfoTest, RecordReadsBackExactly) {
  const std::string text = EncodeInfo(Sample());
  EXPECT_EQ(
      "path=/home/u/bin/a%20b%25%0A%FF%FE.exe\n"
      "row=%E5%BE%AE%E4%BF%A1%20row%3D1\n"
      "reported=1767085200\nmode=4755\nuid=1000\ngid=100\nsize=12345\n"
      "mtime=1767000000.000000005\nmoved=1767085201\n",
      text);
  absl::StatusOr<Info> back = DecodeInfo(text);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->path, Sample().path);
  EXPECT_EQ(back->row, Sample().row);
  EXPECT_EQ(EncodeInfo(*back), text);
}

TEST(InfoTest, EveryTruncationAndStrayByteIsRefused) {
  const std::string text = EncodeInfo(Sample());
  for (size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(DecodeInfo(text.substr(0, n)).ok()) << n;
  }
  const struct {
    const char* from;
    const char* to;
  } kCases[] = {
      {"path=/home", "path=/ho me"},       // a byte that must be encoded
      {"path=/home", "path=home"},         // a relative path
      {"%20", "%2"},                        // short escape
      {"%20", "%2g"},                       // not hex
      {"%FF", "%ff"},                       // lower case is never written
      {"%20b", "%41b"},                     // an escaped byte that needs none
      {"mode=4755", "mode=47555"},          // more than the permission bits
      {"mode=4755", "mode=4758"},           // not octal
      {"uid=1000", "uid=-1"},               // unsigned
      {"size=12345", "size=012345"},        // one spelling per number
      {".000000005", ".5"},                 // nine digits of nanoseconds
      {"reported=", "reportd="},            // unknown key
      {"moved=1767085201\n", "moved=1767085201\nx=1\n"},  // trailing field
  };
  for (const auto& c : kCases) {
    std::string bad = text;
    const size_t at = bad.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    bad.replace(at, std::string(c.from).size(), c.to);
    absl::StatusOr<Info> info = DecodeInfo(bad);
    ASSERT_FALSE(info.ok()) << c.to;
    EXPECT_EQ(std::string(info.status().message()).substr(0, 22), "bad quarantine record:");
  }
}

TEST(InfoTest, Ids) {
  const std::string id = NewId(1767085200);
  EXPECT_TRUE(IsId(id)) << id;
  EXPECT_EQ(id.substr(0, 11), "1767085200-");
  EXPECT_NE(NewId(1), NewId(1));
  for (const char* bad : {"", "-3fa9c2d1", "1-3fa9c2d", "1-3fa9c2d12", "1-3FA9C2D1", "1x3fa9c2d1",
                          "../etc/pw", "1-3fa9c2d1/", "a-3fa9c2d1", "1-3fa9c2d1.tmp"}) {
    EXPECT_FALSE(IsId(bad)) << bad;
  }
}

}  // namespace
}  // namespace dulm::quarantine
