/*
 * Runs CleanPath and PathIsUnder over tables of raw texts, with no files involved.
 */
#include "utils/path.h"

#include "gtest/gtest.h"

namespace dulm::utils {
namespace {

TEST(PathTest, CleanAndUnder) {
  // Relative and empty paths are covered too: nothing is made absolute, and "" stays "".
  const struct {
    const char* raw;
    const char* clean;
  } kClean[] = {{"/", "/"}, {"//", "/"}, {"//qq//x/", "/qq/x"}, {"/a", "/a"}, {"", ""},
                {"rel//x//", "rel/x"}};
  for (const auto& c : kClean) EXPECT_EQ(CleanPath(c.raw), c.clean) << c.raw;

  // Covers a path equal to its top, one that only shares its leading text, and the root, which
  // holds absolute paths only.
  const struct {
    const char* path;
    const char* top;
    bool under;
  } kUnder[] = {
      {"/home/agent", "/home/agent", true},   {"/home/agent/logs", "/home/agent", true},
      {"/home/agentx", "/home/agent", false}, {"/home", "/home/agent", false},
      {"/anything", "/", true},               {"/", "/", true},
      {"relative", "/", false},               {"/mnt/usb/x", "/mnt", true},
  };
  for (const auto& c : kUnder) {
    EXPECT_EQ(PathIsUnder(c.path, c.top), c.under) << c.path << " under " << c.top;
  }
}

}  // namespace
}  // namespace dulm::utils
