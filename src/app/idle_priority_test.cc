#include "app/idle_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "app/walk_testing.h"
#include "gtest/gtest.h"
#include "platform/testing/child.h"

namespace dulm::app {
namespace {

// Puts the calling thread at `policy` (a real-time one at priority 1) and nice value `nice`.
bool Start(int policy, int nice) {
  struct sched_param param = {};
  if (policy == SCHED_FIFO || policy == SCHED_RR) param.sched_priority = 1;
  return ::setpriority(PRIO_PROCESS, 0, nice) == 0 && ::sched_setscheduler(0, policy, &param) == 0;
}

// On a thread of its own: started at `policy` and `nice`, the priority it had, the priority
// while an IdlePriority for `role` lives, and the priority after; empty when it could not be
// started so.
std::string During(WalkThread role, int policy, int nice, std::string* before,
                   std::string* after) {
  std::string during;
  std::thread([&] {
    if (!Start(policy, nice)) return;
    *before = ThreadPriority();
    {
      IdlePriority reduced(role);
      during = ThreadPriority();
    }
    *after = ThreadPriority();
  }).join();
  return during;
}

TEST(IdlePriorityTest, WalkingAndListingThreadsAndWhatTheyGoBackTo) {
  const struct {
    WalkThread role;
    int policy;
    int nice;
    const char* during;
  } kCases[] = {
      {WalkThread::kWalking, SCHED_OTHER, 0, "other 10 be7"},
      {WalkThread::kWalking, SCHED_OTHER, 15, "other 15 be7"},  // never raised
      {WalkThread::kWalking, SCHED_BATCH, 0, "batch 10 be7"},
      {WalkThread::kWalking, SCHED_FIFO, 0, "other 10 be7"},  // never real-time
      {WalkThread::kWalking, SCHED_IDLE, 0, "idle 0 be7"},    // never raised
      {WalkThread::kListing, SCHED_OTHER, 0, "idle 0 be7"},
      {WalkThread::kListing, SCHED_OTHER, 10, "idle 10 be7"},  // as a walking thread starts it
      {WalkThread::kListing, SCHED_BATCH, 5, "idle 5 be7"},
      {WalkThread::kListing, SCHED_RR, 0, "idle 0 be7"},
      {WalkThread::kListing, SCHED_IDLE, 0, "idle 0 be7"},
  };
  for (const auto& c : kCases) {
    const std::string name = std::string(c.role == WalkThread::kWalking ? "walking" : "listing") +
                             " from policy " + std::to_string(c.policy) + " nice " +
                             std::to_string(c.nice);
    std::string before, after;
    const std::string during = During(c.role, c.policy, c.nice, &before, &after);
    if (during.empty()) {
      EXPECT_NE(::geteuid(), 0u) << name << ": root could not start the thread so";
      continue;  // a real-time policy needs privileges
    }
    EXPECT_EQ(during, c.during) << name;
    EXPECT_EQ(after, before) << name;
  }
}

TEST(IdlePriorityTest, WhatCannotBeUndoneIsNotApplied) {
  // Without privileges and with a nice limit of 0, neither a nice value of 10 nor the idle
  // policy could be left again: a pool worker or a listing thread would stay there for good.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to an unprivileged user";
  testing::ChildOutcome child = testing::RunInChild([] {
    const struct rlimit none = {0, 0};
    if (::setrlimit(RLIMIT_NICE, &none) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      return std::string("cannot drop privileges");
    }
    std::string out;
    for (WalkThread role : {WalkThread::kWalking, WalkThread::kListing}) {
      std::string before, after;
      out += During(role, SCHED_OTHER, 0, &before, &after);
      out += after == before ? ", restored; " : ", left at " + after + "; ";
    }
    return out;
  });
  EXPECT_EQ(child.output, "other 0 be7, restored; other 0 be7, restored; ");
}

}  // namespace
}  // namespace dulm::app
