#include "platform/textform/textform.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace dulm::textform {
namespace {

struct Inner {
  std::vector<std::string> Son;
  int64_t DirTime = 0;
};

void AppendTextForm(std::string* out, const Inner& v, Verb verb) {
  out->push_back('{');
  AppendField(out, true, "Son", v.Son, verb);
  AppendField(out, false, "DirTime", v.DirTime, verb);
  out->push_back('}');
}

struct Outer {
  std::string Name;
  Inner In;
  bool Ok = false;
};

void AppendTextForm(std::string* out, const Outer& v, Verb verb) {
  out->push_back('{');
  AppendField(out, true, "Name", v.Name, verb);
  AppendField(out, false, "In", v.In, verb);
  AppendField(out, false, "Ok", v.Ok, verb);
  out->push_back('}');
}

TEST(QuoteTest, Escapes) {
  const struct {
    std::string in;
    const char* want;
  } kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},    // C1 control, no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},              // line separator
      {"\xef\xbf\xbe", R"("\ufffe")"},              // not a character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},      // language tag
      {"\xff", R"("\xff")"},
      {"a\xe4\xb8z", R"("a\xe4\xb8z")"},            // cut sequence: byte by byte
      {"\xc0\x80", R"("\xc0\x80")"},                // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},        // surrogate
      {"检查中 ok", "\"检查中 ok\""},
      {"é😀", "\"é😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},       // a real U+FFFD is printable
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.want, Quote(c.in)) << c.in;
  }
}

TEST(SprintfTest, DefaultForms) {
  std::vector<std::string> list = {"/", "a b"};
  std::vector<std::string> empty;
  Inner in{{"x", "y"}, 7};
  Outer out{"n", {}, true};
  std::map<std::string, int> m = {{"b", 2}, {"a", 1}};
  const struct {
    std::string got;
    const char* want;
  } kCases[] = {
      {Sprintf("%v", list), "[/ a b]"},
      {Sprintf("%v", empty), "[]"},
      {Sprintf("%q", list), R"(["/" "a b"])"},
      {Sprintf("%v|%s", absl::NotFoundError("open x: gone"), absl::OkStatus()), "open x: gone|<nil>"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%d %d %v", -3, uint32_t{4000000000}, int64_t{-9}), "-3 4000000000 -9"},
      {Sprintf("%+v", Inner{}), "{Son:[] DirTime:0}"},
      {Sprintf("%v", in), "{[x y] 7}"},
      {Sprintf("%+v", out), "{Name:n In:{Son:[] DirTime:0} Ok:true}"},
      {Sprintf("%+v", &in), "&{Son:[x y] DirTime:7}"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%q", "a\"\x01"), R"("a\"\u0001")"},
      {Sprintf("%s=%q", "k", ""), R"(k="")"},
      {Sprintf("5%04d", 7), "50007"},
      {Sprintf("5%04d", 12345), "512345"},
      {Sprintf("[%3d|%-3d|%03d|%5s]", 1, 2, -3, "ab"), "[  1|2  |-03|   ab]"},
      {Sprintf("%v %v %v %v", 0.5, 100000.0, 1e6, 1.5e-5), "0.5 100000 1e+06 1.5e-05"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA x)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.want, c.got);
  }
}

TEST(SprintTest, SpaceOnlyBetweenNonTexts) {
  std::vector<int> v = {1, 2};
  EXPECT_EQ("a1 2b", Sprint("a", 1, 2, "b"));
  EXPECT_EQ("ab", Sprint("a", std::string("b")));
  EXPECT_EQ("[1 2] true", Sprint(v, true));
  EXPECT_EQ("Exit", Sprint("Exit"));
  EXPECT_EQ("", Sprint());
}

}  // namespace
}  // namespace dulm::textform
