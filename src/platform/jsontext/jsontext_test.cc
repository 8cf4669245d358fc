#include "platform/jsontext/jsontext.h"

#include <gtest/gtest.h>

#include <string>

namespace dulm::jsontext {
namespace {

TEST(JsonTextTest, Escapes) {
  const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"", R"("")"},
      {"/opt/n.exe", R"("/opt/n.exe")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"\u2028\u2029\u2027", "\"\\u2028\\u2029\u2027\""},
      {"软件 ✓ 😀", "\"软件 ✓ 😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},               // a real U+FFFD stays as it is
      {"a\xff" "b", R"("a\ufffdb")"},                    // stray byte
      {"\x80", R"("\ufffd")"},                           // lone continuation byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},                 // truncated: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                 // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},       // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82\xac\xe2", "\"\xe2\x82\xac\\ufffd\""},   // good sequence, then a cut one
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.want, String(c.in)) << "input: " << c.in;
  }
}

TEST(JsonTextTest, ToValidUtf8ReplacesEachBadByte) {
  EXPECT_EQ("ok \xe2\x82\xac", ToValidUtf8("ok \xe2\x82\xac"));
  EXPECT_EQ("a\xef\xbf\xbd\xef\xbf\xbd" "b", ToValidUtf8("a\xe2\x82" "b"));
  EXPECT_EQ("\xef\xbf\xbd", ToValidUtf8("\xff"));
}

}  // namespace
}  // namespace dulm::jsontext
