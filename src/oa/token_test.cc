#include "oa/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "absl/time/time.h"
#include "config/config.h"
#include "oa/black.h"
#include "platform/testing/files.h"
#include "platform/testing/jwt.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_dir.h"

namespace dulm::oa {
namespace {

using dulm::testing::Base64Url;
using dulm::testing::Jwt;

// The current time in these tests: 1721830778.25, a quarter into a second.
const int64_t kNow = 1721830778;
const absl::Time kNowTime = absl::FromUnixSeconds(kNow) + absl::Milliseconds(250);

std::string Exp(int64_t exp) { return R"({"sub":"pc-1","exp":)" + std::to_string(exp) + "}"; }

TEST(TokenCheckTest, Table) {
  const std::string good = Jwt(Exp(kNow + 1));
  const struct {
    const char* what;
    std::string token;
    bool want;
  } kCases[] = {
      {"empty", "", false},
      {"exp one second past", Jwt(Exp(kNow - 1)), false},
      {"exp one second ahead", good, true},
      {"exp names the current second", Jwt(Exp(kNow)), true},
      {"fraction cut off, still this second", Jwt(R"({"exp":1721830778.9})"), true},
      {"fraction cut off, the second before", Jwt(R"({"exp":1721830777.99})"), false},
      {"far future float", Jwt(R"({"exp":1e300})"), true},
      {"integer beyond int64", Jwt(R"({"exp":18446744073709551615})"), true},
      {"integer beyond uint64", Jwt(R"({"exp":99999999999999999999})"), true},
      {"float beyond double", Jwt(R"({"exp":1e400})"), true},
      {"negative float beyond double", Jwt(R"({"exp":-1e400})"), false},
      {"float too close to zero", Jwt(R"({"exp":1e-400})"), false},
      {"integer below int64", Jwt(R"({"exp":-99999999999999999999})"), false},
      {"repeated exp: the last wins", Jwt(R"({"exp":1,"exp":1721830800})"), true},
      {"repeated exp: the last wins, expired", Jwt(R"({"exp":1721830800,"exp":1})"), false},
      {"a later exp that is not a number", Jwt(R"({"exp":1721830800,"exp":"x"})"), false},
      {"unknown claims hold anything",
       Jwt(R"({"big":1e400,"s":"\ud800","deep":)" + std::string(60, '[') + std::string(60, ']') +
           R"(,"exp":1721830800})"),
       true},
      {"claims nested deeper than 64",
       Jwt(R"({"deep":)" + std::string(100, '[') + std::string(100, ']') + R"(,"exp":1721830800})"),
       false},
      {"negative exp", Jwt(R"({"exp":-5})"), false},
      {"no exp", Jwt(R"({"sub":"pc-1"})"), false},
      {"exp 0", Jwt(R"({"exp":0})"), false},
      {"exp 0.0", Jwt(R"({"exp":0.0})"), false},
      {"exp a string", Jwt(R"({"exp":"1721830779"})"), false},
      {"exp null", Jwt(R"({"exp":null})"), false},
      {"exp true", Jwt(R"({"exp":true})"), false},
      {"wrong signature", Jwt(Exp(kNow + 60), R"({"alg":"HS256"})", "AAAA"), true},
      {"unknown alg", Jwt(Exp(kNow + 60), R"({"alg":"XYZ512"})"), true},
      {"alg none, empty signature", Jwt(Exp(kNow + 60), R"({"alg":"none"})", ""), true},
      {"invalid UTF-8 in a claim", Jwt("{\"sub\":\"\xff\",\"exp\":1721830800}"), true},
      {"two parts", good.substr(0, good.rfind('.')), false},
      {"four parts", good + ".x", false},
      {"bad base64 character", "e30." + Base64Url(Exp(kNow + 60)).insert(3, "*") + ".x", false},
      {"claims not JSON", Jwt("exp=1721830800"), false},
      {"claims an array", Jwt("[1721830800]"), false},
      {"header not an object", Jwt(Exp(kNow + 60), "\"HS256\""), false},
      {"header empty", "." + Base64Url(Exp(kNow + 60)) + ".x", false},
      {"trailing text after claims", Jwt(Exp(kNow + 60) + "x"), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.want, TokenCheck(c.token, kNowTime)) << c.what << ": " << c.token;
  }
}

TEST(TokenCheckTest, PaddingAndImpossibleLengthRefused) {
  const std::string claims = Base64Url(R"({"exp":1721830800})");
  ASSERT_EQ(24u, claims.size());
  const std::string header = Base64Url(R"({"a":1})");  // 7 bytes: 10 characters, or 12 padded
  ASSERT_EQ(10u, header.size());
  EXPECT_TRUE(TokenCheck(header + "." + claims + ".s", kNowTime));
  EXPECT_FALSE(TokenCheck(header + "==." + claims + ".s", kNowTime));
  EXPECT_FALSE(TokenCheck(header + "AAA." + claims + ".s", kNowTime));  // 13: no byte count
}

TEST(TokenCheckTest, ExpiresAfterTheWholeSecond) {
  const std::string token = Jwt(Exp(kNow));
  const absl::Time second = absl::FromUnixSeconds(kNow);
  EXPECT_TRUE(TokenCheck(token, second));
  EXPECT_TRUE(TokenCheck(token, second + absl::Seconds(1) - absl::Nanoseconds(1)));
  EXPECT_FALSE(TokenCheck(token, second + absl::Seconds(1)));
}

TEST(TokenCheckTest, ReadsTheContextToken) {
  const int64_t now = absl::ToUnixSeconds(absl::Now());
  config::Get().Token.Set(Jwt(Exp(now + 3600)));
  EXPECT_TRUE(TokenCheck());
  config::Get().Token.Set(Jwt(Exp(now - 3600)));
  EXPECT_FALSE(TokenCheck());
  config::Get().Token.Set("");
  EXPECT_FALSE(TokenCheck());
}

// Each check reads the token file anew: the token it holds, and one warning when it holds none
// that can be used.
TEST(ReadTokenFileTest, TokenAndWarning) {
  dulm::testing::ScopedEnv tz("TZ", "Asia/Shanghai");
  dulm::testing::TempDir dir;
  const std::string good = Jwt(Exp(kNow + 60));
  const std::string expired = Jwt(Exp(kNow - 1));
  const struct {
    const char* what;
    const char* content;  // null: no file; "/": a directory; "|": a FIFO; "->": a link to
                          // a good token
    std::string want_token, want_warning;  // "<f>" stands for the file's path
    const char* want_state;
    int64_t want_until;  // Unix seconds; 0: none
  } kCases[] = {
      {"good", nullptr, good, "", "valid", kNow + 60},
      {"missing", nullptr, "", "token: file=<f> state=missing", "missing", 0},
      {"a directory", "/", "", "token: file=<f> state=unreadable error=not a regular file",
       "unreadable", 0},
      {"a FIFO", "|", "", "token: file=<f> state=unreadable error=not a regular file",
       "unreadable", 0},
      {"a symbolic link", "->", "",
       "token: file=<f> state=unreadable error=open <f>: too many levels of symbolic links",
       "unreadable", 0},
      {"empty", "", "", "token: file=<f> state=malformed", "malformed", 0},
      {"not a token", "hello\n", "hello", "token: file=<f> state=malformed", "malformed", 0},
      {"no exp", nullptr, Jwt(R"({"sub":"pc-1"})"), "token: file=<f> state=malformed",
       "malformed", 0},
      {"expired", nullptr, expired,
       "token: file=<f> state=expired expired=2024-07-24T22:19:37+08:00", "expired", kNow - 1},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / ("au" + std::to_string(++n));
    if (c.content != nullptr && std::string(c.content) == "/") {
      std::filesystem::create_directory(path);
    } else if (c.content != nullptr && std::string(c.content) == "|") {
      ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));  // no writer: an open that waits would hang
    } else if (c.content != nullptr && std::string(c.content) == "->") {
      dulm::testing::WriteFile(path + ".target", good + "\n");
      std::filesystem::create_symlink(path + ".target", path);
    } else if (c.content != nullptr) {
      dulm::testing::WriteFile(path, c.content);
    } else if (std::string(c.what) != "missing") {
      dulm::testing::WriteFile(path, c.want_token + "\r\nsecond line\n");
    }
    TokenFile got = ReadTokenFile(path, kNowTime);
    std::string want = c.want_warning;
    for (size_t at; (at = want.find("<f>")) != std::string::npos;) want.replace(at, 3, path);
    EXPECT_EQ(got.token, c.want_token);
    EXPECT_EQ(got.warning, want);
    EXPECT_EQ(TokenStateName(got.state), c.want_state);
    EXPECT_EQ(got.valid_until, c.want_until == 0 ? absl::InfinitePast()
                                                 : absl::FromUnixSeconds(c.want_until));
  }
}

}  // namespace
}  // namespace dulm::oa
