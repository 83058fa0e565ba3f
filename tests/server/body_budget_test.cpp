// The budget of request bodies: its charges, first come first served with small charges passing,
// giving up a wait, and the listener waiting for room before it reads a body, or answering 503.
#include <future>
#include <latch>
#include <thread>

#include "server/body_budget.h"
#include "server/frame_fixture.h"
#include "server/freed_pages.h"
#include "server/http_server.h"
#include "server/test_listener.h"
#include "support/wait.h"

namespace dravik::server::frametest {
namespace {

using testsupport::WaitFor;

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
  auto second = budget.Wait(large, [&](bool) { ++granted; });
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
  auto whole = budget.Wait(8 * SmallBodyCharge, [&](bool) { ++wholeGranted; });
  auto behind = budget.Wait(2 * SmallBodyCharge, [&](bool) { ++behindGranted; });
  EXPECT_EQ(behindGranted, 0);  // first come, first served
  EXPECT_TRUE(budget.Cancel(whole));
  EXPECT_EQ(behindGranted, 1);
  auto behindShare = behind->Take();
  running->Release();
  EXPECT_EQ(wholeGranted, 0);
  behindShare.Release();
  EXPECT_EQ(budget.Taken(), 0u);
}

TEST(BodyBudgetTest, ASharePassedToAWaitGrowsOrGoesBackWhole) {
  BodyBudget budget(8 * SmallBodyCharge);
  BodyBudget::Share raw;
  ASSERT_TRUE(budget.TryGrow(raw, 2 * SmallBodyCharge));
  ASSERT_TRUE(budget.TryGrow(raw, SmallBodyCharge));
  EXPECT_EQ(raw.Bytes(), 3 * SmallBodyCharge);
  auto other = budget.TryTake(4 * SmallBodyCharge);
  ASSERT_TRUE(other);
  // Its decoding needs 3 more: it waits, holding what it has.
  bool granted = false;
  auto waiter = budget.Wait(std::move(raw), 3 * SmallBodyCharge, [&](bool ok) { granted = ok; });
  EXPECT_FALSE(granted);
  other->Release();
  EXPECT_TRUE(granted);
  auto grown = waiter->Take();
  EXPECT_EQ(grown.Bytes(), 6 * SmallBodyCharge);
  EXPECT_EQ(budget.Taken(), 6 * SmallBodyCharge);

  // A wait given up gives back what it held.
  BodyBudget::Share second;
  ASSERT_TRUE(budget.TryGrow(second, SmallBodyCharge));
  auto gaveUp = budget.Wait(std::move(second), 4 * SmallBodyCharge, [](bool) { ADD_FAILURE() << "not cancelled"; });
  EXPECT_TRUE(budget.Cancel(gaveUp));
  EXPECT_EQ(budget.Taken(), 6 * SmallBodyCharge);
  grown.Release();
  EXPECT_EQ(budget.Taken(), 0u);

  // No budget: nothing is counted.
  BodyBudget none(0);
  BodyBudget::Share free;
  EXPECT_TRUE(none.TryGrow(free, ~std::uint64_t{0}));
  EXPECT_EQ(none.Taken(), 0u);
}

TEST(BodyBudgetTest, WhenEveryByteTakenWaitsTheNewestGiveWayToTheOldest) {
  // Three bodies read whole, 3 each, and each needs 5 more to be decoded: none fits while the
  // others hold theirs, and nothing else will give room back.
  BodyBudget budget(10 * SmallBodyCharge);
  std::vector<BodyBudget::Share> read(3);
  for (auto& share : read) ASSERT_TRUE(budget.TryGrow(share, 3 * SmallBodyCharge));
  std::vector<int> outcome(3, -1);
  std::vector<std::shared_ptr<BodyBudget::Waiter>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(budget.Wait(std::move(read[i]), 5 * SmallBodyCharge, [&, i](bool ok) { outcome[i] = ok; }));
  EXPECT_EQ(outcome, (std::vector<int>{1, 0, 0}));
  auto first = waiters[0]->Take();
  EXPECT_EQ(first.Bytes(), 8 * SmallBodyCharge);
  EXPECT_EQ(budget.Taken(), 8 * SmallBodyCharge);

  // While a share that is not waiting holds room, the waiters wait for it instead.
  BodyBudget::Share reading;
  ASSERT_TRUE(budget.TryGrow(reading, SmallBodyCharge));
  BodyBudget::Share parked;
  ASSERT_TRUE(budget.TryGrow(parked, SmallBodyCharge));
  bool parkedOutcome = false;
  auto parkedWaiter = budget.Wait(std::move(parked), 5 * SmallBodyCharge, [&](bool ok) { parkedOutcome = ok; });
  auto behind = budget.Wait(SmallBodyCharge, [](bool) {});
  EXPECT_FALSE(parkedOutcome);
  first.Release();
  reading.Release();
  EXPECT_TRUE(parkedOutcome);
  auto parkedShare = parkedWaiter->Take();
  EXPECT_EQ(parkedShare.Bytes(), 6 * SmallBodyCharge);
  auto behindShare = behind->Take();
  parkedShare.Release();
  behindShare.Release();
  EXPECT_EQ(budget.Taken(), 0u);
}

TEST(BodyBudgetTest, ALargeShareGivenBackHoldsLargeChargesUntilTheFreedPagesAreReturned) {
  const std::uint64_t limit = 20 * SmallBodyCharge;
  std::vector<std::function<void()>> asked;
  BodyBudget budget(limit, [&](std::function<void()> done) { asked.push_back(std::move(done)); });

  // Below a tenth of the budget, nothing is asked for.
  budget.TryTake(limit / ReturnPagesFraction - 1).reset();
  EXPECT_TRUE(asked.empty());

  // Two decoded bodies go back: each asks for a return, and until both are done, a large charge
  // waits, however much room there is, while small ones and read steps go on.
  auto decoded = budget.TryTake(limit / 2);
  auto otherDecoded = budget.TryTake(limit / 2);
  ASSERT_TRUE(decoded && otherDecoded);
  decoded.reset();
  otherDecoded.reset();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(budget.TryTake(2 * SmallBodyCharge));
  auto small = budget.TryTake(SmallBodyCharge);
  EXPECT_TRUE(small);
  // Bodies that wait while every byte taken is theirs do not give way meanwhile: the room is
  // coming back.
  BodyBudget::Share read;
  ASSERT_TRUE(budget.TryGrow(read, SmallBodyCharge));
  small.reset();
  int outcome = -1;
  auto waiter = budget.Wait(std::move(read), 8 * SmallBodyCharge, [&](bool ok) { outcome = ok; });
  asked[0]();
  EXPECT_EQ(outcome, -1);
  asked[1]();
  EXPECT_EQ(outcome, 1);
  auto grown = waiter->Take();
  EXPECT_EQ(grown.Bytes(), 9 * SmallBodyCharge);
  EXPECT_EQ(asked.size(), 2u);
  grown.Release();
  EXPECT_EQ(asked.size(), 3u);
  asked[2]();
  EXPECT_TRUE(budget.TryTake(limit));
}

TEST(FreedPagesTest, EachAskIsAnsweredByAReturnThatBeganAfterIt) {
  FreedPages pages;
  std::latch answered(20);
  for (int i = 0; i < 20; ++i) pages.Ask([&] { answered.count_down(); });
  answered.wait();
  // Asks after a stop are dropped; a second stop does nothing.
  pages.Stop();
  pages.Ask([] { ADD_FAILURE() << "asked after the stop"; });
  pages.Stop();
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
  ASSERT_TRUE(WaitFor([&] { return started.load() == 1; }));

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
  EXPECT_TRUE(WaitFor([&] { return l.engine->Bodies().Waiting() == 1; }));
  release.count_down();
  EXPECT_EQ(first.Read().status, 200);
  auto served = waiting.Read();
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, fmt::format("{{\"length\":{}}}\n", body.size()));
  // Each share goes back once its answer is written.
  EXPECT_TRUE(WaitFor([&] { return l.engine->Bodies().Taken() == 0; })) << l.engine->Bodies().Taken();
}

// A listener whose route runs through the chain, with or without authentication, that reads a
// body only once the chain admits it, at a least rate with a short grace.
struct AdmittingListener {
  AdmittingListener(Server& s, bool auth, Handler route, std::uint64_t budget,
                    std::chrono::milliseconds grace = std::chrono::milliseconds(600),
                    std::chrono::seconds bodyTimeout = std::chrono::seconds(20)) {
    engine = std::make_shared<Engine>(Engine::Options{.IOThreads = 1, .Workers = 4, .Queue = 8, .BodyBudget = budget});
    HTTPServerOptions options;
    options.ReadHeaderTimeout = kListenerIdle;
    options.IdleTimeout = kListenerIdle;
    options.BodyTimeout = bodyTimeout;
    options.BodyMinRate = 1000;
    options.BodyRateGrace = grace;
    options.AdmitBeforeBody = true;
    options.MaxBodySize = [] { return std::int64_t{64} << 20; };
    http = std::make_unique<HTTPServer>("test", engine, s.makeHandler("test", "POST", auth, true, std::move(route)),
                                        options);
    EXPECT_TRUE(http->Listen("127.0.0.1:0"));
    serving = std::async(std::launch::async, [this] { return http->Serve(); });
  }
  ~AdmittingListener() {
    (void)http->Close();
    if (serving.valid()) serving.wait();
  }
  std::string Address() const { return http->LocalAddress(); }
  std::uint64_t Taken() const { return engine->Bodies().Taken(); }
  std::size_t Waiting() const { return engine->Bodies().Waiting(); }
  std::size_t Connections() const { return http->Connections(); }

  std::shared_ptr<Engine> engine;
  std::unique_ptr<HTTPServer> http;
  std::future<errors::Status> serving;
};

std::string announced(std::string_view path, std::uint64_t length, std::string_view extra = {}) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\n{}Content-Length: {}\r\n\r\n", path, extra, length);
}

// A body that held what it announced would keep the whole one waiting until the silent one's
// grace ran out, and a rate not enforced would keep the slow ones until the body time-out: the
// grace and the time-out are long enough that each bound sits far from its fault and from a slow
// machine.
TEST_F(BodyBudgetListenerTest, BodiesHoldWhatArrivedAndASlowOneEnds408) {
  constexpr auto grace = std::chrono::seconds(6);
  std::atomic<int> served{0};
  AdmittingListener l(*srv, false, [&](ResponseWriter& w, Request& r) {
    ++served;
    auto body = r.Body();
    w.WriteHeader(200);
    (void)w.Write(fmt::format("{{\"length\":{}}}\n", body ? body->size() : 0));
  }, 64u << 20, grace, std::chrono::seconds(60));

  // Announced at 40 MiB and never sent: holds nothing. Held as announced, it would leave no room
  // for what the whole body below takes once decoded (32 MiB of the budget's 64).
  Connection silent(l.Address());
  ASSERT_TRUE(silent.Send(announced("/x", 40 << 20)));
  // A part sent holds that part (and earns its time: a second for every 1,000 bytes).
  Connection partial(l.Address());
  const std::string part(200, 'p');
  ASSERT_TRUE(partial.Send(announced("/x", 1 << 20) + part));
  EXPECT_TRUE(WaitFor([&] { return l.Taken() == part.size(); })) << l.Taken();

  // A whole body beside them is served at once.
  Connection whole(l.Address());
  const std::string body(2 << 20, 'a');
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(whole.Send(RequestText("POST", "/x", body)));
  auto a = whole.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, fmt::format("{{\"length\":{}}}\n", body.size()));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, grace / 2);

  // Past the grace, the bodies that came at less than the rate are answered 408 and give back
  // what they held. The partial one's is due last; the answers are read once they are written.
  EXPECT_TRUE(WaitFor([&] { return l.Taken() == 0; }, std::chrono::seconds(50))) << l.Taken();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(30));
  for (auto* c : {&silent, &partial}) {
    auto late = c->Read();
    EXPECT_EQ(late.status, 408) << late.body;
    EXPECT_NE(late.body.find("\"RequestTimeout\""), std::string::npos) << late.body;
  }
  EXPECT_EQ(served.load(), 1);
}

TEST_F(BodyBudgetListenerTest, ACallerRefusedOnItsHeaderHasNoneOfItsBodyReadOrHeld) {
  std::atomic<int> served{0};
  AdmittingListener l(*srv, true, [&](ResponseWriter& w, Request&) {
    ++served;
    w.WriteHeader(200);
  }, 32u << 20);
  for (std::string_view extra : {std::string_view{}, std::string_view{"Expect: 100-continue\r\n"}}) {
    Connection c(l.Address());
    ASSERT_TRUE(c.Send(announced("/x", 15 << 20, extra) + "{\"a\":"));
    auto a = c.Read();
    EXPECT_EQ(a.status, 401) << extra << a.body;  // never 100 first
    EXPECT_NE(a.body.find("unauthenticated request"), std::string::npos) << a.body;
    EXPECT_EQ(a.Header("Connection"), "close");
    EXPECT_EQ(l.Taken(), 0u);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  EXPECT_EQ(served.load(), 0);
}

TEST_F(BodyBudgetListenerTest, APlainClientRefusedOnItsHeaderReadsItsAnswerAfterSendingItsWholeBody) {
  // A plain client sends all of its body before it reads anything. The body refused unread is
  // dropped as it comes, up to the body limit, so the client's send ends and the answer waits for
  // it; a close with bytes unread would reset the connection and could erase the answer.
  AdmittingListener l(*srv, true, [](ResponseWriter& w, Request&) { w.WriteHeader(200); }, 32u << 20);
  const std::string body(15 << 20, 'x');
  std::string chunked = "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 64 << 10)
    chunked += fmt::format("{:x}\r\n{}\r\n", 64 << 10, std::string_view(body).substr(at, 64 << 10));
  chunked += "0\r\n\r\n";
  struct Case {
    std::string framing;
    std::string text;
    // Whether the server holds the connection after the caller's last byte: with a length it lets
    // go as soon as the last byte is dropped; a chunked body's end is not looked for, so its
    // connection lingers until the caller has sent nothing for 5 s.
    bool lingers;
  };
  for (const auto& [framing, text, lingers] :
       {Case{"Content-Length", announced("/x", body.size()) + body, false}, Case{"chunked", chunked, true}}) {
    Connection c(l.Address());
    // The last bytes apart, so that the server's last read is known to come after lastBytes.
    const std::size_t split = text.size() - 5;
    ASSERT_TRUE(c.Send(std::string_view(text).substr(0, split))) << framing;
    const auto lastBytes = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(std::string_view(text).substr(split))) << framing;
    auto a = c.Read();
    EXPECT_EQ(a.status, 401) << framing << a.body;
    EXPECT_EQ(a.Header("Connection"), "close");
    EXPECT_EQ(l.Taken(), 0u);
    // The server's own count, not the caller's view: its end of stream came with the answer, and a
    // byte sent to learn of the close may wait on a closed window far longer than the close took.
    // The server cannot close a lingering connection before 5 s from its last read, so the time
    // measured here tells the two apart however late this thread runs.
    EXPECT_TRUE(WaitFor([&] { return l.Connections() == 0; }, std::chrono::seconds(20))) << framing;
    const auto held = std::chrono::steady_clock::now() - lastBytes;
    if (lingers)
      EXPECT_GE(held, std::chrono::seconds(5)) << framing;
    else
      EXPECT_LT(held, std::chrono::seconds(5)) << framing;
  }
}

TEST_F(BodyBudgetListenerTest, AShareRouteReadsTheBodyThatMayHoldItsShareID) {
  AdmittingListener l(*srv, true, [](ResponseWriter& w, Request&) { w.WriteHeader(200); }, 32u << 20);
  // The header first, the body after it: the share id in the body is looked at, where a route
  // that takes no share id refuses the caller on its header.
  for (const auto& [path, refusedUnread] : {std::pair{"/zelk", false}, std::pair{"/x", true}}) {
    Connection c(l.Address());
    const std::string body = R"({"share_id":"not-a-share"})";
    ASSERT_TRUE(c.Send(announced(path, body.size())));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)c.Send(body);
    auto a = c.Read();
    EXPECT_EQ(a.body.find("unauthenticated request") != std::string::npos, refusedUnread) << path << " " << a.body;
  }
}

TEST_F(BodyBudgetListenerTest, ChunkedBodiesAreChargedAsTheyArriveAndWithinTheBudget) {
  const std::uint64_t budget = 4u << 20;
  AdmittingListener l(*srv, false, [&](ResponseWriter& w, Request& r) {
    auto body = r.Body();
    w.WriteHeader(200);
    (void)w.Write(fmt::format("{{\"length\":{}}}\n", body ? body->size() : 0));
  }, budget);
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 256 << 10, std::string(256 << 10, 'c'));
  auto start = [&](Connection& c, int chunks) {
    std::string text = "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < chunks; ++i) text += chunk;
    return c.Send(text);
  };
  // 3 MiB sent, not ended: charged as it came.
  Connection first(l.Address());
  ASSERT_TRUE(start(first, 12));
  // All but what the last read left for the parser's next step.
  EXPECT_TRUE(WaitFor([&] { return l.Taken() >= (3u << 20) - (64u << 10); })) << l.Taken();
  // A second one, 12 MiB sent whole before its answer is read, finds 1 MiB of room: it is read
  // that far, then waits unread.
  Connection second(l.Address());
  std::atomic<bool> secondSent = false;
  std::thread sender([&] { secondSent = start(second, 48) && second.Send("0\r\n\r\n"); });
  std::uint64_t most = 0;
  EXPECT_TRUE(WaitFor([&] {
    most = std::max(most, l.Taken());
    return l.Waiting() == 1;
  })) << l.Taken();
  EXPECT_LE(most, budget);
  // The first needs more room to end than is left: its decoding is charged the whole budget.
  EXPECT_LT(budget - l.Taken(), BodyCharge(3u << 20, budget) - (3u << 20)) << l.Taken();
  // The first ends its body: the second, which holds what it read and waits, gives way, and the
  // first is served.
  ASSERT_TRUE(first.Send("0\r\n\r\n"));
  EXPECT_EQ(first.Read().body, fmt::format("{{\"length\":{}}}\n", 3u << 20));
  // The rest of the second's body is dropped unread, so its whole send ends and it reads its 503.
  sender.join();
  EXPECT_TRUE(secondSent);
  auto refused = second.Read();
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.Header("Retry-After"), "5");
  EXPECT_TRUE(WaitFor([&] { return l.Taken() == 0; })) << l.Taken();
}

}  // namespace
}  // namespace dravik::server::frametest
