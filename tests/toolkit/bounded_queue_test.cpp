/*
 * Exercises BoundedQueue from several threads: delivery, blocking when full, closing, timeouts and
 * taking items in bulk. Producers and consumers are std::jthread objects, whose destructors join,
 * so leaving a scope or clearing a vector is how the tests wait for them. The usual order is to
 * join the producers, close the queue, join the consumers and then read the counters. Short sleeps
 * give another thread time to block before the next step.
 */
#include "toolkit/bounded_queue.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dravik::toolkit {
namespace {

using namespace std::chrono_literals;

// Items are numbered p * 5000 + i, which makes 20000 distinct indexes into seen. A lost item
// leaves its counter at 0 and a duplicate raises it to 2.
TEST(BoundedQueue, EveryItemReachesExactlyOneConsumer) {
  constexpr int kProducers = 4, kPerProducer = 5000, kConsumers = 8;
  BoundedQueue<int> q(64);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      // Half the consumers poll with a timeout, as the senders of the message queues do.
      for (;;) {
        // An empty result has two meanings here: a timeout for the polling half, or a closed and
        // drained queue. The check below tells them apart, so a consumer does not leave while
        // items remain.
        auto item = c % 2 ? q.PopFor(1ms) : q.Pop();
        if (item) {
          ++seen[*item];
        } else if (q.Closed() && q.Size() == 0) {
          return;
        }
      }
    });
  }
  {
    // The inner scope joins the producers before Close runs; otherwise a push could be refused and
    // its item lost.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          const int item = p * kPerProducer + i;
          // Odd items use the blocking push, even ones retry the non-blocking push, so both
          // compete for the same room.
          if (i % 2) {
            ASSERT_TRUE(q.Push(item));
          } else {
            while (!q.TryPush(item)) std::this_thread::yield();
          }
        }
      });
    }
  }
  q.Close();
  // Joins the consumers, so the counters are final when they are read.
  consumers.clear();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
}

TEST(BoundedQueue, FullQueueRefusesTryPushAndHoldsPushUntilThereIsRoom) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.TryPush(1));
  ASSERT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  std::atomic<bool> pushed = false;
  std::jthread producer([&] { pushed = q.Push(3); });
  // If the producer has not started by now the next check still passes, so a slow machine cannot
  // cause a false failure.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed.load());
  // Taking one item makes the room that the blocked push waits for; 3 then lines up behind 2.
  EXPECT_EQ(q.Pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesWaitersAndKeepsQueuedItems) {
  BoundedQueue<int> q(1);
  // The slots start as 7, so an empty optional afterwards proves that the call returned nothing.
  // Each thread writes its own element, which needs no lock.
  std::vector<std::optional<int>> got(3, 7);
  {
    std::vector<std::jthread> waiters;
    waiters.emplace_back([&] { got[0] = q.Pop(); });
    // With a one-hour timeout, the waiter can finish promptly only if Close wakes it.
    waiters.emplace_back([&] { got[1] = q.PopFor(1h); });
    std::this_thread::sleep_for(20ms);
    q.Close();
  }
  EXPECT_EQ(got[0], std::nullopt);
  EXPECT_EQ(got[1], std::nullopt);
  EXPECT_FALSE(q.TryPush(1));

  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.TryPush(1));
  std::jthread blocked([&] { EXPECT_FALSE(full.Push(2)); });
  std::this_thread::sleep_for(20ms);
  full.Close();
  // The push must have been refused while the queue was still full, so it is joined before Pop
  // takes an item.
  blocked.join();
  EXPECT_EQ(full.Pop(), 1);  // taken after the close
  EXPECT_EQ(full.Pop(), std::nullopt);
}

TEST(BoundedQueue, PopForGivesUpAfterItsTimeout) {
  BoundedQueue<int> q(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.PopFor(30ms), std::nullopt);
  // Only the lower bound is checked, as a busy machine may wake the thread later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  ASSERT_TRUE(q.TryPush(5));  // the timed-out waiter left no trace that would swallow a wake-up
  EXPECT_EQ(q.PopFor(1s), 5);
}

TEST(BoundedQueue, GatheringConsumersWithAWakeThresholdMissNothing) {
  // Pushes wake a consumer only on an empty queue or a long one; consumers gather and take all.
  constexpr int kProducers = 4, kPerProducer = 5000, kConsumers = 4;
  // The second argument, 16, is the queue length from which a push wakes a consumer even if the
  // queue was not empty.
  BoundedQueue<int> q(64, 16);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        while (auto item = q.Pop()) {
          ++seen[*item];
          // The pause lets items pile up, so that TakeAll finds several at once and pushes happen
          // without a wake-up.
          std::this_thread::sleep_for(100us);
          for (int rest : q.TakeAll()) ++seen[rest];
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(p * kPerProducer + i));
        });
      }
    }
    // Pop returns the remaining items first and then nothing, which ends the consumer loops; the
    // closing scope joins them.
    q.Close();
  }
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
}

TEST(BoundedQueue, TakeAllEmptiesTheQueueInOrderAndMakesRoom) {
  BoundedQueue<int> q(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.TryPush(i));
  std::atomic<bool> pushed = false;
  std::jthread producer([&] { pushed = q.Push(4); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed);
  // One call empties the queue, keeps the order and has to wake the push that waits for room.
  const auto taken = q.TakeAll();
  EXPECT_EQ(std::vector<int>(taken.begin(), taken.end()), (std::vector<int>{1, 2, 3}));
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.TryPop(), 4);
  EXPECT_TRUE(q.TakeAll().empty());
}

TEST(BoundedQueue, GatherForEndsAtTheCountAtAFullQueueOnCloseOrAtTheTimeout) {
  using Clock = std::chrono::steady_clock;
  // One way for a gather of 8 items to end. The flag early selects both the timeout and the bound
  // that is checked.
  struct Case {
    const char* name;
    std::size_t capacity;
    int pushed;    // by another thread while the consumer gathers for 8 items
    bool close;    // the queue closed after the pushes
    bool early;    // the gather ends long before its time-out
  };
  // With capacity 4 the count of 8 can never be reached, so a full queue has to end the gather.
  // Seven items in a queue of 64 meet no condition, and the gather runs to its timeout.
  const Case cases[] = {
      {"count reached", 64, 8, false, true},
      {"queue full before the count", 4, 4, false, true},
      {"closed", 64, 1, true, true},
      {"too few items", 64, 7, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(c.capacity);
    const auto start = Clock::now();
    std::jthread producer([&] {
      // Delays the pushes so that the gather is normally already waiting when they arrive.
      std::this_thread::sleep_for(20ms);
      for (int i = 0; i < c.pushed; ++i) ASSERT_TRUE(q.TryPush(i));
      if (c.close) q.Close();
    });
    // A gather that missed its early end would wait its whole 30 s.
    const auto timeout = c.early ? 30s : 200ms;
    q.GatherFor(8, timeout);
    const auto waited = Clock::now() - start;
    producer.join();
    if (c.early) {
      // The bound of 10 s lies far above the 20 ms delay and far below the 30 s timeout, which
      // leaves room for slow machines.
      EXPECT_LT(waited, 10s);
    } else {
      EXPECT_GE(waited, timeout);
    }
    // GatherFor waits but removes nothing, so the pushed items are still there to take, after a
    // close as well.
    EXPECT_EQ(q.TakeAll().size(), static_cast<std::size_t>(c.pushed));
  }
}

}  // namespace
}  // namespace dravik::toolkit
