/*
 * Checks the one shared Context behind Get(), first its starting values, then whole-value swaps
 * while one writer and three readers run. Both tests use the same object and the second leaves a
 * blacklist, token and port in it, so the starting checks need a process where nothing has written
 * to it yet.
 */
#include "config/config.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace dulm::config {
namespace {

TEST(ContextTest, StartsZeroed) {
  Context& c = Get();
  EXPECT_EQ(&c, &Get());
  EXPECT_EQ(0, c.Port.load());
  EXPECT_EQ(StatusIdle, c.Status.load());
  EXPECT_TRUE(c.IncTime.Get().IsZero());
  EXPECT_EQ(nullptr, c.Black.Get());
  EXPECT_EQ(-1, c.LogFile);
}

// Readers meet the old or the new blacklist and token, never a torn one.
TEST(ContextTest, WholeValueSwapsUnderConcurrentReaders) {
  Context& c = Get();
  std::thread writer([&c] {
    for (int i = 0; i < 2000; ++i) {
      auto b = std::make_shared<BlackList>();
      b->QueryDiskIllegalSoftware.Rows.push_back({"n" + std::to_string(i), "x", "false"});
      b->Success = true;
      c.Black.Set(std::move(b));
      // The length cycles through 0 to 63, so a reader can rebuild the expected token from its
      // size alone.
      c.Token.Set(std::string(static_cast<size_t>(i % 64), 't'));
      c.Port.store(50000 + i % 10000);
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&c] {
      for (int i = 0; i < 2000; ++i) {
        std::shared_ptr<const BlackList> b = c.Black.Get();
        if (b != nullptr) {
          ASSERT_TRUE(b->Success);
          ASSERT_EQ(1u, b->QueryDiskIllegalSoftware.Rows.size());
        }
        std::string t = c.Token.Get();
        ASSERT_EQ(std::string(t.size(), 't'), t);
        int32_t port = c.Port.load();
        ASSERT_TRUE(port == 0 || (port >= 50000 && port <= 59999));
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace dulm::config
