// The lock-free idle connections: a connection is held by one caller at a time, none is lost or
// freed twice, and no more than the bound are kept, however many threads take and give at once.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/detail/idle_slots.h"
#include "cache/detail/server_pools.h"

namespace dravik::cache::detail {
namespace {

// Stands for a connection: counts the live ones and notices two holders at once.
struct Conn {
  explicit Conn(std::atomic<int>& live) : live(live) { ++live; }
  ~Conn() { --live; }
  std::atomic<int>& live;
  std::atomic<bool> held{false};
  int uses = 0;  // written by its holder only: a race here is what the sanitizers would report
};

TEST(IdleSlots, KeepsAtMostItsCapacityAndHandsEachOutOnce) {
  std::atomic<int> live{0};
  {
    IdleSlots<Conn> none(0);
    none.Give(std::make_unique<Conn>(live));
    EXPECT_EQ(live, 0) << "a pool of no slots closes what it is given";
    EXPECT_EQ(none.Take(), nullptr);

    IdleSlots<Conn> slots(3);
    std::set<Conn*> given;
    for (int i = 0; i < 5; ++i) {
      auto c = std::make_unique<Conn>(live);
      given.insert(c.get());
      slots.Give(std::move(c));
    }
    EXPECT_EQ(live, 3) << "the two beyond the capacity are closed";
    std::set<Conn*> taken;
    std::vector<std::unique_ptr<Conn>> held;
    while (auto c = slots.Take()) {
      EXPECT_TRUE(given.contains(c.get()));
      EXPECT_TRUE(taken.insert(c.get()).second) << "one connection handed out twice";
      held.push_back(std::move(c));
    }
    EXPECT_EQ(held.size(), 3u);
  }
  EXPECT_EQ(live, 0);
}

TEST(IdleSlots, ManyThreadsNeverShareAConnection) {
  constexpr int threads = 48;
  constexpr int rounds = 3000;
  constexpr std::size_t capacity = 8;  // fewer slots than threads: slots are fought over
  std::atomic<int> live{0};
  std::atomic<int> shared{0};
  {
    IdleSlots<Conn> slots(capacity);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
          auto c = slots.Take();
          if (!c) c = std::make_unique<Conn>(live);
          if (c->held.exchange(true)) ++shared;
          ++c->uses;
          if (i % 7 == 0) std::this_thread::yield();
          c->held = false;
          if (i % 13 != 0) slots.Give(std::move(c));  // some calls fail and close theirs
        }
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(shared, 0);
    EXPECT_LE(live, static_cast<int>(capacity));
    // What is left idle is every connection still open, each once.
    std::set<Conn*> distinct;
    std::vector<std::unique_ptr<Conn>> left;
    while (auto c = slots.Take()) {
      EXPECT_TRUE(distinct.insert(c.get()).second);
      left.push_back(std::move(c));
    }
    EXPECT_EQ(left.size(), static_cast<std::size_t>(live.load()));
  }
  EXPECT_EQ(live, 0);
}

TEST(ServerPools, EveryThreadFindsTheSamePoolForAServer) {
  constexpr int threads = 16;
  constexpr int servers = 40;  // enough that the table is replaced while others read it
  ServerPools pools(4);
  std::vector<std::vector<IdleSlots<Connection>*>> seen(threads, std::vector<IdleSlots<Connection>*>(servers));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < servers; ++i) {
        const int s = (i * 7 + t) % servers;
        seen[t][s] = &pools.For(fmt::format("127.0.0.1:{}", 20000 + s));
      }
    });
  }
  for (auto& w : workers) w.join();
  std::set<IdleSlots<Connection>*> distinct;
  for (int s = 0; s < servers; ++s) {
    for (int t = 0; t < threads; ++t) EXPECT_EQ(seen[t][s], seen[0][s]) << "server " << s;
    distinct.insert(seen[0][s]);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(servers));
}

}  // namespace
}  // namespace dravik::cache::detail
