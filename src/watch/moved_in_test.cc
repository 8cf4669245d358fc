/*
 * Runs ListMovedIn over small fixture trees, one per table row, and compares the whole MovedIn
 * result. The rows cover the matching rules, the preference for a match that is not hidden,
 * symbolic links and the entry bound. One matcher serves all rows, while tree and Env are made
 * anew for each.
 */
#include "watch/moved_in.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testing/fixture_tree.h"
#include "platform/testing/test_env.h"

namespace dulm::watch {
namespace {

// The directory moved in is /apps/<name> of a fixture tree that stands for "/".
TEST(ListMovedInTest, MatchesTheSubtreeAsAWalkDoes) {
  auto black = std::make_shared<config::BlackList>();
  black->Success = true;
  // A pattern with "/" needs the directory's path to match, and "true" in the last column needs
  // all of a row's patterns in the same directory.
  black->QueryDiskIllegalSoftware.Rows = {{"QQ", "qq.exe", "false"},
                                          {"Tool", "bin/tool", "false"},
                                          {"Pair", "a.sh,b.sh", "true"}};
  const app::Matcher matcher(black);
  const struct {
    const char* what;
    std::initializer_list<std::string> tree;
    const char* moved;
    // Counts entries over all directories listed. With a bound of 3, "big" holding 1, 2 and d
    // passes at 3, then the two in d make 5 and stop the listing; 2 + 1 just fits.
    size_t bound;
    // A hidden match is kept only until one that is not hidden turns up, so "hidden, then not"
    // expects the path under z whichever directory is listed first.
    const char* found;  // "" nothing; "+" too large; else the first match
    bool hidden_only;
  } kCases[] = {
      {"a match deep inside", {"apps/unpacked/lib/x.so", "apps/unpacked/bin/qq.exe"}, "unpacked",
       kMovedInEntries, "/apps/unpacked/bin/qq.exe", false},
      {"nothing that matches", {"apps/unpacked/bin/qq.ex", "apps/unpacked/README"}, "unpacked",
       kMovedInEntries, "", false},
      {"a name renamed into a path pattern", {"apps/bin/tool"}, "bin", kMovedInEntries,
       "/apps/bin/tool", false},
      {"hidden only", {"apps/u/.cache/qq.exe", "apps/u/.qq.exe/"}, "u", kMovedInEntries,
       "/apps/u/.qq.exe", true},
      {"hidden, then not", {"apps/u/.a/qq.exe", "apps/u/z/qq.exe"}, "u", kMovedInEntries,
       "/apps/u/z/qq.exe", false},
      {"all patterns, one missing", {"apps/p/a.sh", "apps/p/sub/b.sh"}, "p", kMovedInEntries, "",
       false},
      {"all patterns in one directory", {"apps/p/sub/a.sh", "apps/p/sub/b.sh"}, "p",
       kMovedInEntries, "/apps/p/sub/a.sh", false},
      {"a link is a name, not followed", {"elsewhere/qq.exe", "apps/l/dir -> ../../elsewhere"},
       "l", kMovedInEntries, "", false},
      {"more entries than the bound", {"apps/big/1", "apps/big/2", "apps/big/d/3", "apps/big/d/4"},
       "big", 3, "+", false},
      {"the bound itself", {"apps/big/1", "apps/big/d/2"}, "big", 3, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    testing::FixtureTree t;
    t.Add(c.tree);
    testing::TestEnv env;
    // Expected paths start at /apps because results are given as the walk sees them, without the
    // fixture's real root.
    env.SetFsRoot(t.root());
    const MovedIn got = ListMovedIn(std::string("/apps/") + c.moved, matcher, &env, c.bound);
    EXPECT_EQ(std::string(c.found) != "", got.matched);
    EXPECT_EQ(std::string(c.found) == "+", got.too_large);
    // Skipped for "+", since `first` has no meaning when the listing was cut off.
    if (std::string(c.found) != "+") EXPECT_EQ(c.found, got.first);
    EXPECT_EQ(c.hidden_only, got.hidden_only);
  }
}

}  // namespace
}  // namespace dulm::watch
