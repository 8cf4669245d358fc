#include "workpool/worker.h"

#include <atomic>
#include <thread>

#include "gtest/gtest.h"
#include "platform/testing/wait.h"

namespace dulm::workpool {
namespace {

using dulm::testing::WaitFor;

TEST(TaskSlotTest, CapacityOneStoresWithoutATaker) {
  taskSlot slot(1);
  int ran = 0;
  slot.put([&] { ran++; });  // would never return as a hand-over
  slot.take()();
  EXPECT_EQ(1, ran);
}

TEST(TaskSlotTest, CapacityOneSecondPutWaitsForTheTake) {
  taskSlot slot(1);
  slot.put([] {});
  std::atomic<bool> secondStored{false};
  std::thread putter([&] {
    slot.put(nullptr);
    secondStored = true;
  });
  EXPECT_TRUE(slot.take());
  ASSERT_TRUE(WaitFor([&] { return secondStored.load(); }));
  EXPECT_FALSE(slot.take());  // the empty task: "end"
  putter.join();
}

// A hand-over: the put returns only once the taker has the task.
TEST(TaskSlotTest, CapacityZeroPutReturnsAfterTheTake) {
  taskSlot slot(0);
  std::atomic<int> state{0};  // 1 once the put has returned
  std::thread putter([&] {
    slot.put([] {});
    state = 1;
  });
  // Give the putter every chance to return early; it must not.
  for (int i = 0; i < 50; i++) std::this_thread::yield();
  EXPECT_EQ(0, state.load());
  EXPECT_TRUE(slot.take());
  putter.join();
  EXPECT_EQ(1, state.load());
}

TEST(TaskSlotTest, CapacityFollowsTheProcessorsWeMayUse) {
  cpu_set_t set;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(set), &set));
  EXPECT_EQ(CPU_COUNT(&set) > 1 ? 1 : 0, taskSlotCapacity());
}

}  // namespace
}  // namespace dulm::workpool
