#include "db/db.h"


#include <string>

#include "config/config.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace dulm::db {
namespace {

TEST(DbTest, WithoutAStoreReadsAreEmptyAndWritesFail) {
  config::Get().DB.Set(nullptr);
  EXPECT_FALSE(Has("warning"));
  EXPECT_EQ(Select("warning"), "");
  EXPECT_FALSE(Insert("warning", "x").ok());
  EXPECT_FALSE(Delete("warning").ok());
}

TEST(DbTest, OperationsUseTheStoreInTheContext) {
  dulm::testing::TempDir home("dulm-db");
  absl::StatusOr<std::shared_ptr<Store>> store = Store::Open(home / "db/info.db");
  ASSERT_TRUE(store.ok()) << store.status();
  config::Get().DB.Set(*store);

  EXPECT_FALSE(Has("full"));
  EXPECT_EQ(Select("full"), "");
  ASSERT_TRUE(Insert("full", "v1").ok());
  ASSERT_TRUE(Insert("full", "v2").ok());
  EXPECT_TRUE(Has("full"));
  EXPECT_EQ(Select("full"), "v2");
  EXPECT_TRUE(Delete("full").ok());
  EXPECT_FALSE(Has("full"));
  EXPECT_TRUE(Delete("full").ok());

  config::Get().DB.Set(nullptr);
}

}  // namespace
}  // namespace dulm::db
