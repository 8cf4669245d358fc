#include "oa/black_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "oa/black.h"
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
    std::string body;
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
      // Of repeated members naming one field, in any letter case, the last wins.
      {R"({"success":false,"Success":true,"SUCCESS":false})",
       "{QueryDiskIllegalSoftware:{Rows:[] Results:0} Success:false}"},
      {R"({"Success":false,"SUCCESS":true})",
       "{QueryDiskIllegalSoftware:{Rows:[] Results:0} Success:true}"},
      // ...wholly: a later queryDiskIllegalSoftware or rows replaces what the earlier gave.
      {R"({"queryDiskIllegalSoftware":{"rows":[{"illegalSoftwareName":"a"}],"results":1},)"
       R"("QueryDiskIllegalSoftware":{"results":2}})",
       "{QueryDiskIllegalSoftware:{Rows:[] Results:2} Success:false}"},
      {R"({"queryDiskIllegalSoftware":{"rows":[{"illegalSoftwareName":"a"}],)"
       R"("rows":[{"illegalSoftwareName":"b"}]}})",
       "{QueryDiskIllegalSoftware:{Rows:[{Name: IllegalSoftwareName:b Concurrence:}] Results:0} "
       "Success:false}"},
      // Unknown members are skipped whatever they hold.
      {"{\"x\":1e400,\"y\":\"\\ud800\",\"z\":" + std::string(60, '[') + std::string(60, ']') +
           ",\"queryDiskIllegalSoftware\":{\"more\":-1e999,\"rows\":[{\"name\":\"N\","
           "\"illegalSoftwareName\":\"n\",\"w\":\"\\udfff\"}]},\"success\":true}",
       "{QueryDiskIllegalSoftware:{Rows:[{Name:N IllegalSoftwareName:n Concurrence:}] Results:0} "
       "Success:true}"},
      // Long s and the Kelvin sign fold to s and k.
      {"{\"\xc5\xbfuccess\":true}", "{QueryDiskIllegalSoftware:{Rows:[] Results:0} Success:true}"},
      // Absent and null members leave the field empty.
      {R"({"queryDiskIllegalSoftware":null,"success":null})",
       "{QueryDiskIllegalSoftware:{Rows:[] Results:0} Success:false}"},
      {R"({"queryDiskIllegalSoftware":{"rows":[{"name":null,"illegalSoftwareName":"p"}],)"
       R"("results":null}})",
       "{QueryDiskIllegalSoftware:{Rows:[{Name: IllegalSoftwareName:p Concurrence:}] Results:0} "
       "Success:false}"},
      {"{}", "{QueryDiskIllegalSoftware:{Rows:[] Results:0} Success:false}"},
      {"null", "{QueryDiskIllegalSoftware:{Rows:[] Results:0} Success:false}"},
      {R"({"queryDiskIllegalSoftware":{"results":18446744073709551615}})",
       "{QueryDiskIllegalSoftware:{Rows:[] Results:18446744073709551615} Success:false}"},
      // A byte that is not UTF-8 stands for U+FFFD.
      {"{\"queryDiskIllegalSoftware\":{\"rows\":[{\"name\":\"q\xffq\",\"illegalSoftwareName\":\"p\"}]}}",
       "{QueryDiskIllegalSoftware:{Rows:[{Name:q\xef\xbf\xbdq IllegalSoftwareName:p "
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
    std::string body;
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
      // Nesting past 64 levels, anywhere, even 100,000 deep.
      {"{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"success\":true}",
       "json: parse error at offset 68: arrays and objects nested deeper than 64 levels"},
      {"{\"queryDiskIllegalSoftware\":{\"rows\":[" + std::string(62, '[') +
           std::string(62, ']') + "]}}",
       "nested deeper than 64 levels"},
      {R"({"queryDiskIllegalSoftware":{"results":1e400}})",
       "cannot unmarshal number 1e400 into field Qdist.Results of type uint64"},
      // Rows that would take more than twice the answer's size.
      {[] {
         std::string rows = R"({"queryDiskIllegalSoftware":{"rows":[{"illegalSoftwareName":"a"})";
         for (int i = 0; i < 100000; ++i) rows += R"(,{"illegalSoftwareName":"a"})";
         return rows + "]}}";
       }(),
       "json: the rows of the answer would take more than twice its size"},
      {"{\"queryDiskIllegalSoftware\":{\"rows\":[{\"name\":\"" + std::string(1 << 20, '\xff') +
           "\"}]}}",
       "longer than"},
      // Malformed JSON counts before a type error met earlier.
      {R"({"success":"true",)", "json: parse error"},
  };
  for (const auto& c : kCases) {
    absl::StatusOr<config::BlackList> bl = DecodeBlackList(c.body);
    ASSERT_FALSE(bl.ok()) << c.body.substr(0, 80);
    EXPECT_NE(std::string(bl.status().message()).find(c.error), std::string::npos)
        << c.body.substr(0, 80) << ": " << bl.status();
  }
}

TEST(DecodeBlackListTest, EmptyPatternsAreDroppedAndTheirRowsNamed) {
  const struct {
    const char* rows;
    const char* want_rows;
    const char* named;
  } kCases[] = {
      {R"([{"name":"A","illegalSoftwareName":"a.exe"}])", "[{Name:A IllegalSoftwareName:a.exe Concurrence:}]", ""},
      {R"([{}])", "[]", "#1 \"\""},
      {R"([{"name":"A"},{"name":"B","illegalSoftwareName":"b"}])",
       "[{Name:B IllegalSoftwareName:b Concurrence:}]", "#1 \"A\""},
      {R"([{"name":"A","illegalSoftwareName":""}])", "[]", "#1 \"A\""},
      {R"([{"name":"A","illegalSoftwareName":",,"}])", "[]", "#1 \"A\""},
      {R"([{"name":"A","illegalSoftwareName":"a,"},{"name":"B","illegalSoftwareName":",b,,c"}])",
       "[{Name:A IllegalSoftwareName:a Concurrence:} {Name:B IllegalSoftwareName:b,c Concurrence:}]",
       "#1 \"A\", #2 \"B\""},
      {R"([{"name":"A","illegalSoftwareName":" , "}])",
       "[{Name:A IllegalSoftwareName: ,  Concurrence:}]", ""},  // a space is a pattern
  };
  for (const auto& c : kCases) {
    EmptyPatternRows emptied;
    absl::StatusOr<config::BlackList> bl = DecodeBlackList(
        std::string(R"({"queryDiskIllegalSoftware":{"rows":)") + c.rows + "},\"success\":true}",
        &emptied);
    ASSERT_TRUE(bl.ok()) << c.rows << ": " << bl.status();
    EXPECT_EQ(std::string("{QueryDiskIllegalSoftware:{Rows:") + c.want_rows +
                  " Results:0} Success:true}",
              Render(*bl))
        << c.rows;
    EXPECT_EQ(c.named, DescribeRows(emptied)) << c.rows;
  }
  // Past ten rows the rest are counted.
  std::string rows = "[";
  for (int i = 0; i < 12; ++i) rows += std::string(i ? "," : "") + "{\"name\":\"R" + std::to_string(i + 1) + "\"}";
  EmptyPatternRows emptied;
  ASSERT_TRUE(DecodeBlackList("{\"queryDiskIllegalSoftware\":{\"rows\":" + rows + "]}}", &emptied).ok());
  EXPECT_EQ(12u, emptied.count);
  const std::string named = DescribeRows(emptied);
  EXPECT_EQ(0u, named.find("#1 \"R1\", #2 \"R2\""));
  EXPECT_NE(std::string::npos, named.find("#10 \"R10\" and 2 more")) << named;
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
