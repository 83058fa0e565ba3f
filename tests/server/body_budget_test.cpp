// The budget of request bodies: its charges, first come first served with small charges passing,
// giving up a wait, and the listener waiting for room before it reads a body, or answering 503.
#include <future>
#include <latch>
#include <thread>

#include "server/body_budget.h"
#include "server/frame_fixture.h"
#include "server/http_server.h"
#include "server/test_listener.h"

namespace dravik::server::frametest {
namespace {

TEST(BodyBudgetTest, ChargesTheDecodedCostUpToTheWholeBudget) {
  EXPECT_EQ(BodyCharge(1000, 0), 0u);  // no budget
  EXPECT_EQ(BodyCharge(1000, 1 << 30), 1000 * DecodedBodyFactor);
  EXPECT_EQ(BodyCharge(100 << 20, 256 << 20), 256u << 20);
  EXPECT_EQ(BodyCharge(~std::uint64_t{0}, 256 << 20), 256u << 20);
}

TEST(BodyBudgetTest, WaitersAreServedInTurnAndSmallChargesPassLargeOnes) {
  const std::uint64_t large = 4 * SmallBodyCharge;
  BodyBudget budget(6 * SmallBodyCharge);
  auto first = budget.TryTake(large);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget.TryTake(large));

  int granted = 0;
  auto second = budget.Wait(large, [&] { ++granted; });
  // A large one may not pass the one waiting, though it would fit once the first is back.
  EXPECT_FALSE(budget.TryTake(2 * SmallBodyCharge - 1));
  // A small one passes while there is room.
  auto small = budget.TryTake(SmallBodyCharge);
  ASSERT_TRUE(small);
  EXPECT_EQ(budget.Taken(), large + SmallBodyCharge);

  first->Release();
  EXPECT_EQ(granted, 1);
  auto share = second->Take();
  EXPECT_EQ(share.Bytes(), large);
  EXPECT_FALSE(budget.Cancel(second));  // granted already
  share.Release();
  small->Release();
  EXPECT_EQ(budget.Taken(), 0u);
}

TEST(BodyBudgetTest, AChargeOfTheWholeBudgetRunsAloneAndAWaitGivenUpLetsOthersOn) {
  BodyBudget budget(8 * SmallBodyCharge);
  auto running = budget.TryTake(3 * SmallBodyCharge);
  ASSERT_TRUE(running);
  int wholeGranted = 0, behindGranted = 0;
  auto whole = budget.Wait(8 * SmallBodyCharge, [&] { ++wholeGranted; });
  auto behind = budget.Wait(2 * SmallBodyCharge, [&] { ++behindGranted; });
  EXPECT_EQ(behindGranted, 0);  // first come, first served
  EXPECT_TRUE(budget.Cancel(whole));
  EXPECT_EQ(behindGranted, 1);
  auto behindShare = behind->Take();
  running->Release();
  EXPECT_EQ(wholeGranted, 0);
  behindShare.Release();
  EXPECT_EQ(budget.Taken(), 0u);
}

using BodyBudgetListenerTest = FrameTest;

TEST_F(BodyBudgetListenerTest, ABodyWaitsForRoomAndIsRefused503WhenNoneComesInTime) {
  // Room for one body of 2 MB (charged DecodedBodyFactor times its bytes) at a time.
  const std::string body(2 << 20, 'a');
  const std::uint64_t budget = BodyCharge(body.size(), ~std::uint64_t{0}) + SmallBodyCharge;
  std::latch release(1);
  std::atomic<int> started{0};
  Handler holding = [&](ResponseWriter& w, Request& r) {
    ++started;
    if (r.Path == "/hold") release.wait();
    auto read = r.Body();
    w.WriteHeader(200);
    (void)w.Write(fmt::format("{{\"length\":{}}}\n", read ? read->size() : 0));
  };
  TestListener l(*srv, holding, {.IOThreads = 1, .Workers = 4, .Queue = 8, .BodyBudget = budget}, nullptr,
                 std::chrono::milliseconds(1200));

  Connection first(l.Address());
  ASSERT_TRUE(first.Send(RequestText("POST", "/hold", body)));
  while (started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // No room for a second one: it waits half the request's time, then is refused unread.
  Connection refused(l.Address());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(refused.Send(RequestText("POST", "/x", body)));
  auto a = refused.Read();
  EXPECT_EQ(a.status, 503);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(550));
  EXPECT_EQ(a.Header("Retry-After"), "5");
  EXPECT_NE(a.body.find("\"Unavailable\""), std::string::npos) << a.body;
  EXPECT_TRUE(refused.ClosedByPeer());
  EXPECT_EQ(started.load(), 1);

  // A small body passes meanwhile.
  Connection small(l.Address());
  ASSERT_TRUE(small.Send(RequestText("POST", "/x", "{}")));
  EXPECT_EQ(small.Read().status, 200);

  // One that waits gets its room when the first is answered, and is served whole.
  Connection waiting(l.Address());
  ASSERT_TRUE(waiting.Send(RequestText("POST", "/x", body)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.count_down();
  EXPECT_EQ(first.Read().status, 200);
  auto served = waiting.Read();
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, fmt::format("{{\"length\":{}}}\n", body.size()));
  // Each share goes back once its answer is written.
  for (int i = 0; i < 200 && l.engine->Bodies().Taken() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(l.engine->Bodies().Taken(), 0u);
}

}  // namespace
}  // namespace dravik::server::frametest
