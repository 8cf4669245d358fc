#include "app/lowercase.h"

#include "gtest/gtest.h"

namespace dulm::app {
namespace {

TEST(LowerTest, UnicodeTablesAndInvalidBytes) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"QQ.EXE", "qq.exe"},
      {"ÄPP.EXE", "äpp.exe"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},            // simple mapping: no final-sigma rule
      {"İ", "i"},                          // U+0130 maps to plain i
      {"Straße", "straße"},                // ß has no single-character upper/lower change
      {"微信.EXE", "微信.exe"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},  // an invalid byte becomes U+FFFD
      {"\xe4\xb8", "\xef\xbf\xbd\xef\xbf\xbd"},  // a cut sequence: one U+FFFD per byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is invalid
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // an overlong form is invalid
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"", ""},
      // Runs of eight and more ASCII bytes, with the neighbours of 'A' and 'Z' of both cases.
      {"@AZ[`az{\x7f ABCDEFGHIJKLMNOPQRSTUVWXYZ/0123456789", "@az[`az{\x7f abcdefghijklmnopqrstuvwxyz/0123456789"},
      {"LIB64-ÄPPS.TAR.GZ.PART", "lib64-äpps.tar.gz.part"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Lower(c.in), c.want) << c.in;
}

TEST(LowerTest, LastLowerByteIsThatOfTheWholeLowerCasing) {
  // Every string of up to four bytes from a set that makes well-formed, cut, overlong,
  // surrogate and stray sequences, after an ASCII or a non-ASCII start.
  const unsigned char kBytes[] = {'a', 'Z', 0x80, 0xBF, 0x9F, 0xA0, 0xC2, 0xC3, 0xC0, 0xE0,
                                  0xE4, 0xED, 0xE2, 0x84, 0xAA, 0xF0, 0x90, 0xF4, 0x8F, 0xFF};
  const size_t k = sizeof kBytes;
  for (const std::string prefix : {"", "x", "\xc3"}) {
    for (size_t code = 0; code < k * k * k * k; ++code) {
      std::string s = prefix;
      for (size_t c = code, len = 0; len < 4; ++len, c /= k) {
        s.push_back(static_cast<char>(kBytes[c % k]));
        if (c < k) break;
      }
      const std::string low = Lower(s);
      ASSERT_EQ(LastLowerByte(s), static_cast<unsigned char>(low.back())) << ::testing::PrintToString(s);
    }
  }
  EXPECT_EQ(LastLowerByte("\xe2\x84\xaa"), 'k');  // KELVIN SIGN lower-cases to ASCII
  EXPECT_EQ(LastLowerByte("QQ.EXE"), 'e');
}

TEST(LowerTest, ComposesAtSeparators) {
  const std::string a = "Dir\xe4\xb8", b = "\x80NAME";
  EXPECT_EQ(Lower(a + "/" + b), Lower(a) + "/" + Lower(b));
}

}  // namespace
}  // namespace dulm::app
