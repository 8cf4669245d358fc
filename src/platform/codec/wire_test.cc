/*
 * Pins the exact bytes of the integer encoding and the errors for input that is too short or
 * malformed. The two integer tests write a value, compare its hex and read it back through a
 * Reader; the last one feeds hand-made bytes to the Reader alone.
 */
#include "platform/codec/wire.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "platform/codec/wire_testing.h"

namespace dulm::codec::internal {
namespace {

using testing::Hex;
using testing::ToHex;

// 127 is the last value that is its own byte; from 128 on, a prefix of 256 minus the byte count
// comes first.
TEST(WireTest, UnsignedIntegers) {
  const struct {
    uint64_t value;
    const char* bytes;
  } kCases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "ff 80"},
      {300, "fe 01 2c"},
      {0x10000, "fd 01 00 00"},
      {std::numeric_limits<uint64_t>::max(), "f8 ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : kCases) {
    std::string out;
    PutUint(&out, c.value);
    EXPECT_EQ(ToHex(out), c.bytes) << c.value;
    Reader r(out);
    // Starts at a value no case expects, so a read that stored nothing would show.
    uint64_t back = 1;
    ASSERT_TRUE(r.Uint(&back).ok());
    EXPECT_EQ(back, c.value);
    EXPECT_TRUE(r.empty());
  }
}

// The one-byte range runs from -64 to 63: -64 maps to 63 * 2 + 1 = 127, while 64 maps to 128 and
// needs a prefix.
TEST(WireTest, SignedIntegers) {
  const struct {
    int64_t value;
    const char* bytes;
  } kCases[] = {
      {0, "00"},
      {2, "04"},
      {52, "68"},
      {64, "ff 80"},
      {-1, "01"},
      {-64, "7f"},
      {-65, "ff 81"},
      {std::numeric_limits<int64_t>::max(), "f8 ff ff ff ff ff ff ff fe"},
      {std::numeric_limits<int64_t>::min(), "f8 ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : kCases) {
    std::string out;
    PutInt(&out, c.value);
    EXPECT_EQ(ToHex(out), c.bytes) << c.value;
    Reader r(out);
    int64_t back = 1;
    ASSERT_TRUE(r.Int(&back).ok());
    EXPECT_EQ(back, c.value);
  }
}

TEST(WireTest, ReaderRefusesWhatDoesNotFit) {
  // f7 claims nine bytes and all nine are there, so only the length limit can refuse it. 80 has
  // nothing after it, yet gives the same error because the limit is checked first.
  const struct {
    const char* bytes;
    const char* error;
  } kCases[] = {
      {"", "unexpected EOF"},
      {"fe 01", "unexpected EOF"},
      {"f7 00 00 00 00 00 00 00 00 00", "codec: corrupted data: integer longer than 8 bytes"},
      {"80", "codec: corrupted data: integer longer than 8 bytes"},
  };
  for (const auto& c : kCases) {
    // The Reader keeps only a view, so the bytes need a name that outlives it.
    std::string bytes = Hex(c.bytes);
    Reader r(bytes);
    uint64_t v;
    EXPECT_EQ(r.Uint(&v).message(), c.error) << c.bytes;
  }
  // A text or a count longer than what is left is refused before anything is taken.
  std::string_view text;
  EXPECT_EQ(Reader(Hex("05 61 62")).Text(&text).message(), "unexpected EOF");
  uint64_t n;
  EXPECT_EQ(Reader(Hex("03 00 00")).Count(&n).message(), "unexpected EOF");
  EXPECT_TRUE(Reader(Hex("02 00 00")).Count(&n).ok());
  // Three things of two bytes need six, and four are left.
  EXPECT_EQ(Reader(Hex("03 00 00 00 00")).Count(&n, 2).message(), "unexpected EOF");
}

}  // namespace
}  // namespace dulm::codec::internal
