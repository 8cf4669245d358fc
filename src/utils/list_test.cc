/*
 * Checks that repeats go, first appearances keep their order, and an empty text counts like the
 * others.
 */
#include "utils/list.h"

#include "gtest/gtest.h"

namespace dulm::utils {
namespace {

TEST(UniqueArrTest, FirstAppearanceOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ((V{"/", "a"}), UniqueArr({"/", "/", "a"}));
  EXPECT_EQ((V{"b", "a", ""}), UniqueArr({"b", "a", "b", "", "a", ""}));
  EXPECT_EQ(V{}, UniqueArr({}));
}

}  // namespace
}  // namespace dulm::utils
