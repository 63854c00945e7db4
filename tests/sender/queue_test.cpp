/*
 * Tests BoundedQueue, a fixed-capacity queue whose push_wait blocks while it is full and fails
 * once it is closed, whose pop returns nothing instead of waiting when it is empty, and whose
 * stats report capacity, deepest fill and drops. Blocking is seen from a second thread through a
 * flag that still_blocked checks after a pause.
 */
#include "sender/src/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using queue::BoundedQueue;
using queue::Stats;

namespace {

// True when `done` is still unset after a while: the other thread is held in push_wait.
bool still_blocked(const std::atomic<bool>& done) {
  // The check can show only that the other thread has not finished within 50 ms.
  std::this_thread::sleep_for(50ms);
  return !done.load(std::memory_order_acquire);
}

}  // namespace

// A capacity of zero aborts the process with a message containing "capacity > 0".
TEST(BoundedQueue, ZeroCapacityIsFatal) { EXPECT_DEATH(BoundedQueue<int>(0), "capacity > 0"); }

TEST(BoundedQueue, StartsEmptyAndOpen) {
  BoundedQueue<int> q(1);
  // Stats reads as capacity, deepest fill and drops.
  EXPECT_EQ(q.stats(), (Stats{1, 0, 0}));
  EXPECT_FALSE(q.pop());
  EXPECT_FALSE(q.is_closed_and_empty());
}

TEST(BoundedQueue, AFullQueueHoldsTheProducerUntilAPop) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.push_wait(1));
  EXPECT_EQ(q.stats(), (Stats{1, 1, 0}));
  std::atomic<bool> done{false};
  bool pushed = false;
  std::thread producer([&] {
    pushed = q.push_wait(2);
    done.store(true, std::memory_order_release);
  });
  EXPECT_TRUE(still_blocked(done));
  EXPECT_EQ(q.pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.pop(), 2);
  // The deepest fill stays 1 because the second push waited until the first item was popped.
  EXPECT_EQ(q.stats(), (Stats{1, 1, 0}));
}

TEST(BoundedQueue, CloseReleasesAWaitingProducerAndDropsItsItem) {
  BoundedQueue<std::shared_ptr<int>> q(1);
  ASSERT_TRUE(q.push_wait(std::make_shared<int>(1)));
  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> watch = second;
  std::atomic<bool> done{false};
  bool pushed = true;
  std::thread producer([&] {
    pushed = q.push_wait(std::move(second));
    done.store(true, std::memory_order_release);
  });
  EXPECT_TRUE(still_blocked(done));
  q.close();
  producer.join();
  EXPECT_FALSE(pushed);
  // The pointer moved into a refused push is destroyed, not kept in the queue or handed back.
  EXPECT_TRUE(watch.expired()) << "the refused item is destroyed";
  // What was inside before the close is still handed out.
  EXPECT_FALSE(q.is_closed_and_empty());
  EXPECT_EQ(*q.pop().value(), 1);
  EXPECT_TRUE(q.is_closed_and_empty());
  EXPECT_FALSE(q.pop());
  EXPECT_EQ(q.stats(), (Stats{1, 1, 0}));
}

TEST(BoundedQueue, AClosedQueueRefusesEvenWithRoom) {
  BoundedQueue<int> q(4);
  q.close();
  EXPECT_FALSE(q.push_wait(1));
  EXPECT_TRUE(q.is_closed_and_empty());
  // A refused push on a closed queue is not counted as a drop.
  EXPECT_EQ(q.stats(), (Stats{4, 0, 0}));
}

// A consumer that also waits on other things is told when there is something to come for: a
// first item in the empty queue (the others it finds when it comes) and the closing.
TEST(BoundedQueue, TellsOfAFirstItemAndOfTheClosingUntilTheHookIsRemoved) {
  BoundedQueue<int> q(3);
  int told = 0;
  q.set_on_change([&] { ++told; });
  ASSERT_TRUE(q.push_wait(1));
  EXPECT_EQ(told, 1);
  ASSERT_TRUE(q.push_wait(2));
  EXPECT_EQ(told, 1);
  q.pop();
  q.pop();
  ASSERT_TRUE(q.push_wait(3));
  // The hook runs on a push into an empty queue, not on a push into a non-empty one, and once more
  // on close: pushes 1 and 3 and the close make three calls.
  EXPECT_EQ(told, 2);
  q.close();
  EXPECT_EQ(told, 3);

  BoundedQueue<int> unhooked(1);
  unhooked.set_on_change([&] { ++told; });
  // Setting an empty function removes the hook, so neither the push nor the close below calls it.
  unhooked.set_on_change({});
  ASSERT_TRUE(unhooked.push_wait(1));
  unhooked.close();
  EXPECT_EQ(told, 3);
}

TEST(BoundedQueue, KeepsOrderAndBoundsDepthAcrossThreads) {
  // Shared ownership lets the producer lambda hold the queue by copy.
  auto q = std::make_shared<BoundedQueue<int>>(3);
  constexpr int kCount = 20000;
  std::thread producer([q] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(q->push_wait(i));
    q->close();
  });
  int expected = 0;
  while (!q->is_closed_and_empty()) {
    if (auto item = q->pop()) {
      ASSERT_EQ(*item, expected++);
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_EQ(expected, kCount);
  const auto stats = q->stats();
  EXPECT_GE(stats.max_depth, 1u);
  // Across 20000 items the deepest fill stays within 1 to 3, and there are no drops because
  // push_wait waits instead of dropping.
  EXPECT_LE(stats.max_depth, 3u);
  EXPECT_EQ(stats.drops, 0u);
}
