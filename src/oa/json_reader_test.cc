/*
 * Runs JsonReader over tables of texts and over one object walked by hand. The tables use a single
 * call for the whole value: Skip, matched against part of an error text, or String, matched
 * against the decoded bytes. The walk uses Enter, NextMember, NextItem and Peek and gathers what
 * it meets in one string. A value read without error is followed by Finish, because the reading
 * calls stop where their value ends.
 */
#include "oa/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace dulm::oa::internal {
namespace {

// Nested(2, '{', '}') gives {"k":{"k":1}}: the innermost object needs a value after its colon,
// hence the 1. Nested(2, '[', ']') gives [[]], which needs nothing inside.
std::string Nested(int depth, char open, char close, const std::string& inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '{' ? std::string("{\"k\":") : std::string(1, open);
  s += inner.empty() ? (open == '{' ? "1" : "") : inner;
  s += std::string(depth, close);
  return s;
}

// Skip then Finish over a whole text: OK, or the error text.
std::string SkipAll(const std::string& text) {
  JsonReader r(text);
  absl::Status s = r.Skip();
  // Finish runs only after a good Skip, so the text returned is that of the first error.
  if (s.ok()) s = r.Finish();
  return s.ok() ? "ok" : std::string(s.message());
}

TEST(JsonReaderTest, SkipChecksTheGrammarAndNothingMore) {
  // The deep rows stand on both sides of the limit. With 65 brackets the one too many is the last
  // "[", at offset 64 counting from 0. The 100,000 open brackets must fail for their depth, not
  // for their missing ends.
  const struct {
    std::string text;
    const char* want;  // "ok" or a part of the error
  } kCases[] = {
      {R"({"a":[1,-0.5e+3,true,false,null,"s",{}],"b":{"c":[]}})", "ok"},
      {" \t\r\n[ 1 , 2 ] \n", "ok"},
      {"1e400", "ok"},
      {"-1e-400", "ok"},
      {R"(["\ud800","\udc00x","\u00e9\/\b\f\n\r\t\"\\"])", "ok"},
      {"[\"\xff\xfe\"]", "ok"},
      {Nested(64, '[', ']'), "ok"},
      {Nested(64, '{', '}'), "ok"},
      {Nested(65, '[', ']'), "at offset 64: arrays and objects nested deeper than 64 levels"},
      {Nested(65, '{', '}'), "nested deeper than 64 levels"},
      {std::string(100000, '['), "nested deeper than 64 levels"},
      {"", "at offset 0: unexpected end of input"},
      {"[1,]", "invalid character where a value should start"},
      {"[1 2]", "expected ',' or ']'"},
      {R"({"a":1,})", "expected a member name"},
      {R"({"a" 1})", "expected ':'"},
      {"{1:2}", "expected a member name"},
      {"[01]", "expected ',' or ']'"},
      {"-", "invalid number"},
      {"1.", "no digit after '.'"},
      {"1e+", "no digit in the exponent"},
      {"+1", "invalid character"},
      {"tru", "invalid literal"},
      {"nul", "invalid literal"},
      {R"("\x")", "invalid escape"},
      {R"("\u12G4")", "invalid \\u escape"},
      {"\"a\nb\"", "control character in a string"},
      {"\"abc", "unexpected end of input in a string"},
      {"[1", "unexpected end of input"},
      {"[]]", "at offset 2: invalid character after the top-level value"},
      {"{} {}", "after the top-level value"},
  };
  for (const auto& c : kCases) {
    const std::string got = SkipAll(c.text);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text.substr(0, 80) << " gave " << got;
    if (std::string(c.want) != "ok") {
      EXPECT_EQ(0u, got.find("json: parse error at offset "));
    }
  }
}

TEST(JsonReaderTest, StringsAreDecodedWithReplacementsForWhatIsNotUnicode) {
  const struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u5fae\uD83D\uDE00")", "\xc3\xa9\xe5\xbe\xae\xf0\x9f\x98\x80"},
      {R"("a\ud800b")", "a\xef\xbf\xbd" "b"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {"\"q\xffq\xe5\xbe\"", "q\xef\xbf\xbdq\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe5\xbe\xae\"", "\xe5\xbe\xae"},
  };
  for (const auto& c : kCases) {
    JsonReader r(c.text);
    absl::StatusOr<std::string> s = r.String();
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.status();
    EXPECT_EQ(c.want, *s) << c.text;
    EXPECT_TRUE(r.Finish().ok());
  }
}

TEST(JsonReaderTest, WalksMembersAndItemsInOrder) {
  JsonReader r(R"( {"a": [1, "x"], "b": {"c": null}, "d": 2.5e1} )");
  std::string out;
  std::string key;
  ASSERT_TRUE(r.Enter().ok());
  while (true) {
    absl::StatusOr<bool> more = r.NextMember(&key);
    ASSERT_TRUE(more.ok()) << more.status();
    if (!*more) break;
    out += key + "=";
    absl::StatusOr<JsonReader::Kind> kind = r.Peek();
    ASSERT_TRUE(kind.ok());
    if (*kind == JsonReader::Kind::kArray) {
      ASSERT_TRUE(r.Enter().ok());
      // NextItem has read the "]" when it gives false, so the following NextMember goes on in the
      // outer object.
      while (*r.NextItem()) {
        if (*r.Peek() == JsonReader::Kind::kNumber) {
          out += std::string(*r.Number()) + ";";
        } else {
          out += *r.String() + ";";
        }
      }
    } else if (*kind == JsonReader::Kind::kNumber) {
      // Number gives the text as written, so d comes out as 2.5e1 and not as 25.
      out += std::string(*r.Number());
    } else {
      ASSERT_TRUE(r.Skip().ok());
      out += "skipped ";
    }
  }
  EXPECT_TRUE(r.Finish().ok());
  EXPECT_EQ("a=1;x;b=skipped d=2.5e1", out);
}

}  // namespace
}  // namespace dulm::oa::internal
