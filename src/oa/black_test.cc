#include "oa/black.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/textform/textform.h"

namespace dulm::oa::internal {
namespace {

std::string Render(const config::BlackList& bl) {
  return textform::ToString(bl, textform::Verb{'v', true});
}

constexpr char kGood[] =
    R"({"queryDiskIllegalSoftware":{"rows":[{"name":"N","illegalSoftwareName":"n.exe",)"
    R"("concurrence":"false"}],"results":1},"success":true})";

TEST(DecodeBlackListTest, Accepted) {
  const struct {
    const char* body;
    const char* want;
  } kCases[] = {
      {kGood,
       "{QueryDiskIllegalSoftware:{Rows:[{Name:N IllegalSoftwareName:n.exe Concurrence:false}] "
       "Results:1} Success:true}"},
      // Any letter case; unknown members ignored.
      {R"({"QUERYDISKILLEGALSOFTWARE":{"Rows":[{"NAME":"A","IllegalSoftwareNAME":"a,b",)"
       R"("concurrence":"true","extra":[1,{}]}],"rEsUlTs":7,"more":null},"Success":true,"x":1})",
       "{QueryDiskIllegalSoftware:{Rows:[{Name:A IllegalSoftwareName:a,b Concurrence:true}] "
       "Results:7} Success:true}"},
      // An exact name wins over the others, wherever it stands; otherwise the later one.
      {R"({"success":false,"Success":true,"SUCCESS":false})",
       "{QueryDiskIllegalSoftware:{Rows:[] Results:0} Success:true}"},
      {R"({"success":false,"SUCCESS":true})",
       "{QueryDiskIllegalSoftware:{Rows:[] Results:0} Success:true}"},
      // Long s and the Kelvin sign fold to s and k.
      {"{\"\xc5\xbfuccess\":true}", "{QueryDiskIllegalSoftware:{Rows:[] Results:0} Success:true}"},
      // Absent and null members leave the field empty.
      {R"({"queryDiskIllegalSoftware":null,"success":null})",
       "{QueryDiskIllegalSoftware:{Rows:[] Results:0} Success:false}"},
      {R"({"queryDiskIllegalSoftware":{"rows":[{"name":null}],"results":null}})",
       "{QueryDiskIllegalSoftware:{Rows:[{Name: IllegalSoftwareName: Concurrence:}] Results:0} "
       "Success:false}"},
      {"{}", "{QueryDiskIllegalSoftware:{Rows:[] Results:0} Success:false}"},
      {"null", "{QueryDiskIllegalSoftware:{Rows:[] Results:0} Success:false}"},
      {R"({"queryDiskIllegalSoftware":{"results":18446744073709551615}})",
       "{QueryDiskIllegalSoftware:{Rows:[] Results:18446744073709551615} Success:false}"},
      // A byte that is not UTF-8 stands for U+FFFD.
      {"{\"queryDiskIllegalSoftware\":{\"rows\":[{\"name\":\"q\xffq\"}]}}",
       "{QueryDiskIllegalSoftware:{Rows:[{Name:q\xef\xbf\xbdq IllegalSoftwareName: "
       "Concurrence:}] Results:0} Success:false}"},
  };
  for (const auto& c : kCases) {
    absl::StatusOr<config::BlackList> bl = DecodeBlackList(c.body);
    ASSERT_TRUE(bl.ok()) << c.body << ": " << bl.status();
    EXPECT_EQ(c.want, Render(*bl)) << c.body;
  }
}

TEST(DecodeBlackListTest, Refused) {
  const struct {
    const char* body;
    const char* error;  // a part of the error text
  } kCases[] = {
      {R"({"queryDiskIllegalSoftware":{"rows":[{"name":"N","concurrence":true}]},"success":true})",
       "cannot unmarshal bool into field QdistRow.Concurrence of type string"},
      {R"({"queryDiskIllegalSoftware":{"results":"1"}})",
       "cannot unmarshal string into field Qdist.Results of type uint64"},
      {R"({"queryDiskIllegalSoftware":{"results":-1}})", "number -1 into field Qdist.Results"},
      {R"({"queryDiskIllegalSoftware":{"results":1.5}})", "number 1.5 into field Qdist.Results"},
      {R"({"queryDiskIllegalSoftware":{"results":1e2}})", "into field Qdist.Results"},
      {R"({"queryDiskIllegalSoftware":{"results":18446744073709551616}})",
       "into field Qdist.Results"},
      {R"({"success":"true"})", "cannot unmarshal string into field BlackList.Success of type bool"},
      {R"({"queryDiskIllegalSoftware":[]})", "array into field BlackList.QueryDiskIllegalSoftware"},
      {R"({"queryDiskIllegalSoftware":{"rows":{}}})", "object into field Qdist.Rows"},
      {R"({"queryDiskIllegalSoftware":{"rows":[null]}})", "null into field Qdist.Rows"},
      {R"({"queryDiskIllegalSoftware":{"rows":["N"]}})", "string into field Qdist.Rows"},
      // Other members were readable, and a later exact member would win: still unusable.
      {R"({"Success":true,"SUCCESS":1})", "number 1 into field BlackList.Success"},
      {"[]", "cannot unmarshal array into field BlackList"},
      {"", "json: "},
      {"{", "json: "},
      {R"({"success":true} x)", "json: "},
  };
  for (const auto& c : kCases) {
    absl::StatusOr<config::BlackList> bl = DecodeBlackList(c.body);
    ASSERT_FALSE(bl.ok()) << c.body;
    EXPECT_NE(std::string(bl.status().message()).find(c.error), std::string::npos)
        << c.body << ": " << bl.status();
  }
}

TEST(DecodeBlackListTest, ParseErrorTextHasNoLibraryPrefix) {
  absl::StatusOr<config::BlackList> bl = DecodeBlackList("{");
  ASSERT_FALSE(bl.ok());
  EXPECT_EQ(0u, std::string(bl.status().message()).find("json: parse error"))
      << bl.status();
}

TEST(IsJsonContentTypeTest, Table) {
  const struct {
    const char* type;
    bool want;
  } kCases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;charset=UTF-8", true},
      {"text/json", true},
      {"application/problem+json", true},
      {"application/vnd.api.json-patch ; q=1", true},
      {" application/json ", true},
      {"text/html", false},
      {"text/plain; format=json", false},
      {"image/json", false},
      {"json", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.want, IsJsonContentType(c.type)) << c.type;
}

TEST(BlackListQueryTest, IsTheFixed97Bytes) {
  EXPECT_EQ(97u, kBlackListQuery.size());
  EXPECT_EQ(R"({queryDiskIllegalSoftware(action:"findList"){rows{name,illegalSoftwareName,concurrence},results}})",
            kBlackListQuery);
}

}  // namespace
}  // namespace dulm::oa::internal
