#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "workpool/worker_loop_queue.h"
#include "workpool/worker_queue.h"
#include "workpool/worker_stack.h"

namespace dulm::workpool {
namespace {

// Readings of the pool's monotonic clock.
const absl::Duration kBase = absl::Seconds(1000000);
absl::Duration at(double seconds) { return kBase + absl::Seconds(seconds); }

// A worker with a name, a fixed last-used time and a count of finish calls.
class fakeWorker : public worker {
 public:
  fakeWorker(std::string name, absl::Duration lastUsed) : name_(std::move(name)), lastUsed_(lastUsed) {}
  void finish() override { finished++; }
  void inputFunc(std::function<void()>) override {}
  void inputParam(std::any) override {}
  absl::Duration lastUsedTime() const override { return lastUsed_; }
  void run() override {}
  const std::string& name() const { return name_; }

  int finished = 0;

 private:
  std::string name_;
  absl::Duration lastUsed_;
};

std::string names(const std::vector<worker*>& ws) {
  std::string out;
  for (worker* w : ws) {
    if (!out.empty()) out += ' ';
    out += w == nullptr ? "-" : static_cast<fakeWorker*>(w)->name();
  }
  return "[" + out + "]";
}

// Drains q (in its own detach order) into a text.
std::string drain(workerQueue& q) {
  std::vector<worker*> ws;
  while (worker* w = q.detach()) ws.push_back(w);
  return names(ws);
}

struct PQR {
  fakeWorker p{"P", at(1)}, q{"Q", at(2)}, r{"R", at(3)};
  void insertInto(workerQueue& queue) {
    ASSERT_TRUE(queue.insert(&p).ok());
    ASSERT_TRUE(queue.insert(&q).ok());
    ASSERT_TRUE(queue.insert(&r).ok());
  }
};

TEST(WorkerStackTest, DetachGivesMostRecentlyIdleFirst) {
  workerStack s(0);
  PQR w;
  w.insertInto(s);
  EXPECT_EQ(3, s.len());
  EXPECT_EQ("[R Q P]", drain(s));
  EXPECT_TRUE(s.isEmpty());
  EXPECT_EQ(nullptr, s.detach());
}

// P, Q, R idle since times 1, 2, 3: refresh removes the prefix idle at or before the expiry
// time, in both forms (a full ring of 3 slots and a roomier ring of 5).
TEST(WorkerQueueTest, RefreshCutsTheExpiredPrefix) {
  const struct {
    double expiry;
    const char* expired;
  } kCases[] = {
      {0.5, "[]"},
      {1, "[P]"},  // exactly at the last-used time counts as expired
      {2, "[P Q]"},
      {2.5, "[P Q]"},
      {3, "[P Q R]"},
      {9, "[P Q R]"},
  };
  const struct {
    const char* kind;
    std::function<std::unique_ptr<workerQueue>()> make;
    std::vector<std::string> left;  // what is left for each case, in detach order
  } kQueues[] = {
      {"stack", [] { return std::make_unique<workerStack>(0); },
       {"[R Q P]", "[R Q]", "[R]", "[R]", "[]", "[]"}},
      {"ring3", [] { return std::make_unique<loopQueue>(3); },
       {"[P Q R]", "[Q R]", "[R]", "[R]", "[]", "[]"}},
      {"ring5", [] { return std::make_unique<loopQueue>(5); },
       {"[P Q R]", "[Q R]", "[R]", "[R]", "[]", "[]"}},
  };
  for (const auto& queue : kQueues) {
    for (size_t i = 0; i < std::size(kCases); i++) {
      const auto& c = kCases[i];
      SCOPED_TRACE(std::string(queue.kind) + " expiry " + std::to_string(c.expiry));
      auto q = queue.make();
      PQR w;
      w.insertInto(*q);
      std::vector<worker*> got;
      if (auto* s = dynamic_cast<workerStack*>(q.get())) got = s->refreshBefore(at(c.expiry));
      if (auto* r = dynamic_cast<loopQueue*>(q.get())) got = r->refreshBefore(at(c.expiry));
      EXPECT_EQ(c.expired, names(got));
      EXPECT_EQ(queue.left[i], drain(*q));
    }
  }
}

// The list refresh gives is the queue's own scratch list, reused by the next refresh; and a
// refresh that finds nothing gives an empty list, not the previous one. The idle time counts
// from the reading refresh is given.
TEST(WorkerStackTest, RefreshReusesItsListAndCountsFromNow) {
  workerStack s(0);
  fakeWorker old("old", at(0)), fresh("fresh", at(8));
  ASSERT_TRUE(s.insert(&old).ok());
  ASSERT_TRUE(s.insert(&fresh).ok());
  const std::vector<worker*>& first = s.refresh(at(10), absl::Seconds(5));
  EXPECT_EQ("[old]", names(first));
  const std::vector<worker*>& second = s.refresh(at(10), absl::Seconds(5));
  EXPECT_EQ(&first, &second);
  EXPECT_EQ("[]", names(second));
  EXPECT_EQ(1, s.len());
  EXPECT_EQ("[fresh]", names(s.refresh(at(13), absl::Seconds(5))));
}

TEST(WorkerStackTest, ResetFinishesEveryWorkerAndStaysUsable) {
  workerStack s(0);
  PQR w;
  w.insertInto(s);
  s.reset();
  EXPECT_EQ(0, s.len());
  EXPECT_EQ(1, w.p.finished);
  EXPECT_EQ(1, w.q.finished);
  EXPECT_EQ(1, w.r.finished);
  ASSERT_TRUE(s.insert(&w.p).ok());
  EXPECT_EQ("[P]", drain(s));
}

TEST(LoopQueueTest, FullRingRefusesAndDetachesOldestFirst) {
  loopQueue q(3);
  PQR w;
  w.insertInto(q);
  EXPECT_TRUE(q.isFullForTest());
  EXPECT_EQ(3, q.len());
  fakeWorker s("S", at(4));
  absl::Status st = q.insert(&s);
  EXPECT_EQ("the queue is full", st.message());
  EXPECT_EQ(&w.p, q.detach());
  EXPECT_FALSE(q.isFullForTest());
  EXPECT_EQ(&w.q, q.detach());
  EXPECT_EQ(1, q.len());
}

// Ring of 4 with head 3 and tail 2: the workers in slots 3 and 0 have expired, the one in
// slot 1 has not. The expired run wraps round the end of the ring.
TEST(LoopQueueTest, RefreshOfAWrappedRun) {
  loopQueue q(4);
  fakeWorker a("A", at(0)), b("B", at(0)), c("C", at(0));
  for (fakeWorker* f : {&a, &b, &c}) ASSERT_TRUE(q.insert(f).ok());
  ASSERT_EQ("[A B C]", drain(q));  // head and tail now 3
  PQR w;
  w.insertInto(q);  // P in slot 3, Q in slot 0, R in slot 1
  ASSERT_EQ(3, q.headForTest());
  ASSERT_EQ(2, q.tailForTest());
  EXPECT_EQ(3, q.len());

  EXPECT_EQ("[Q P]", names(q.refreshBefore(at(2.5))));  // slot 0, then slot 3
  EXPECT_EQ(nullptr, q.slotForTest(0));
  EXPECT_EQ(nullptr, q.slotForTest(3));
  EXPECT_EQ(1, q.headForTest());
  EXPECT_EQ(1, q.len());
  EXPECT_EQ("[R]", drain(q));
}

TEST(LoopQueueTest, RefreshOfAFullRingClearsFull) {
  loopQueue q(3);
  PQR w;
  w.insertInto(q);
  EXPECT_EQ("[P]", names(q.refreshBefore(at(1.5))));
  EXPECT_FALSE(q.isFullForTest());
  fakeWorker s("S", at(4));
  EXPECT_TRUE(q.insert(&s).ok());
  EXPECT_EQ("[Q R S]", drain(q));
}

TEST(LoopQueueTest, ResetDropsTheSlots) {
  loopQueue q(4);
  fakeWorker p("P", at(1)), r("R", at(2));
  ASSERT_TRUE(q.insert(&p).ok());
  ASSERT_TRUE(q.insert(&r).ok());
  q.reset();
  EXPECT_EQ(1, p.finished);
  EXPECT_EQ(1, r.finished);
  EXPECT_EQ(0, q.sizeForTest());
  EXPECT_EQ(0, q.len());
  EXPECT_EQ("the queue length is zero", q.insert(&p).message());
  EXPECT_EQ(nullptr, q.detach());
  EXPECT_EQ("[]", names(q.refreshBefore(at(9))));
}

TEST(LoopQueueTest, ResetOfAnEmptyRingKeepsTheSlots) {
  loopQueue q(2);
  q.reset();
  EXPECT_EQ(2, q.sizeForTest());
  fakeWorker p("P", at(1));
  EXPECT_TRUE(q.insert(&p).ok());
}

TEST(WorkerQueueTest, NewWorkerQueueGivesEachKind) {
  EXPECT_NE(nullptr, dynamic_cast<workerStack*>(newWorkerQueue(queueType::stack, 0).get()));
  auto ring = newWorkerQueue(queueType::loopQueue, 2);
  ASSERT_NE(nullptr, dynamic_cast<loopQueue*>(ring.get()));
  EXPECT_EQ(2, static_cast<loopQueue*>(ring.get())->sizeForTest());
}

}  // namespace
}  // namespace dulm::workpool
