#include "watch/name_filter.h"

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "gtest/gtest.h"

namespace dulm::watch {
namespace {

// The directory's path is asked for only when the name is the last segment of a pattern that
// holds "/"; the answer then decides.
TEST(NameFilterTest, TheDirectoryIsResolvedOnlyForTheLastSegmentOfAPathPattern) {
  auto black = std::make_shared<config::BlackList>();
  black->Success = true;
  black->QueryDiskIllegalSoftware.Rows = {{"QQ", "qq.exe", "false"},
                                          {"Tool", "bin/tool,Opt/Bin,trailing/", "false"},
                                          {"Root", "/b,xk", "false"}};
  config::Get().Black.Set(black);
  NameFilter filter;
  const struct {
    const char* name;
    const char* dir;  // what dir_path() gives
    bool resolved, may_match;
  } kCases[] = {
      {"qq.exe", "/x", false, true},      {"MyQQ.EXE", "/x", false, true},
      {"tool", "/usr/bin", true, true},   {"TOOL", "/usr/lib", true, false},
      {"mytool", "/usr/bin", false, false}, {"bin", "/srv/OPT", true, true},
      {"bin", "", true, false},           {"readme", "/opt/bin", false, false},
      {"trailing", "/x", false, false},
      // Rejected or not on the last bytes alone: a name of one byte follows the "/", a last
      // byte that is not ASCII, one of eight bytes or more.
      {"B", "/x", true, true},            {"c", "/x", false, false},
      {"X\u212a", "/x", false, true},     {"NOT-MYQQ.EXE", "/x", false, true},
      {"notes-qq.txt", "/x", false, false},
  };
  for (const auto& c : kCases) {
    int calls = 0;
    const bool may = filter.MayMatch(c.name, [&] {
      ++calls;
      return std::string(c.dir);
    });
    EXPECT_EQ(c.may_match, may) << c.name << " in " << c.dir;
    EXPECT_EQ(c.resolved ? 1 : 0, calls) << c.name << " in " << c.dir;
  }
  config::Get().Black.Set(nullptr);
  EXPECT_FALSE(filter.MayMatch("qq.exe", [] { return std::string("/x"); }));
}

}  // namespace
}  // namespace dulm::watch
