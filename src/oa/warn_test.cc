#include "oa/warn.h"

#include <gtest/gtest.h>

#include <string>

namespace dulm::oa {
namespace {

TEST(WarnInfoTextTest, Table) {
  const struct {
    const char* name;
    std::vector<std::string> paths;
    const char* want;
  } kCases[] = {
      {"N", {"/opt/n.exe"}, R"({"Name":"N","Path":["/opt/n.exe"]})"},
      {"N", {}, R"({"Name":"N","Path":[]})"},
      {"", {"/a", "/b"}, R"({"Name":"","Path":["/a","/b"]})"},
      {"Q\"Q", {"/opt/a\"b\\c\nd<e>&f\xff"},
       R"({"Name":"Q\"Q","Path":["/opt/a\"b\\c\nd\u003ce\u003e\u0026f\ufffd"]})"},
      {"微信", {"/opt/微信/wechat"}, R"({"Name":"微信","Path":["/opt/微信/wechat"]})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.want, WarnInfoText(c.name, c.paths));
}

TEST(UploadBodyTest, OneFinding) {
  EXPECT_EQ(
      R"(mutation{mutationDiskIllegalSoftwareInfo(action:"addDisk",msg:"{\"warnLists\":[{\"Name\":\"N\",\"Path\":[\"/opt/n.exe\"]}], \"warnTime\":\"2024-07-24 22:19:38\"}") {update}})",
      internal::UploadBody({WarnInfoText("N", {"/opt/n.exe"})}, "2024-07-24 22:19:38"));
}

TEST(UploadBodyTest, NoFindingsAndEscaping) {
  const std::string head =
      R"(mutation{mutationDiskIllegalSoftwareInfo(action:"addDisk",msg:"{\"warnLists\":)";
  const std::string tail = R"(, \"warnTime\":\"2024-07-24 22:19:38\"}") {update}})";
  EXPECT_EQ(78u, head.size());
  EXPECT_EQ(head + "[]" + tail, internal::UploadBody({}, "2024-07-24 22:19:38"));
  // Backslashes doubled first, then quotes escaped: \" in the JSON becomes \\\" here.
  EXPECT_EQ(head + R"([{\"Name\":\"a\\\"b\\n\"},{\"x\":1}])" + tail,
            internal::UploadBody({R"({"Name":"a\"b\n"})", R"({"x":1})"}, "2024-07-24 22:19:38"));
}

TEST(TrimSpaceTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  {\"update\":1} \n", "{\"update\":1}"},
      {"\u3000\u00a0x y\u2029\u0085", "x y"},
      {"a\xff ", "a\xff"},
      {"\xe3\x80", "\xe3\x80"},  // a cut sequence is not space
  };
  for (const auto& c : kCases) EXPECT_EQ(c.want, internal::TrimSpace(c.in)) << c.in;
}

}  // namespace
}  // namespace dulm::oa
