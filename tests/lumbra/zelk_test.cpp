// ZELK queries through the gateway: the database's refusals in the system's codes, and the states
// of a result-cache entry in the real memcached.
#include <thread>

#include "config/keys_lumbra.h"
#include "fakes/lumbra_cluster.h"
#include "gateway_fixture.h"

namespace dravik::lumbra {
namespace {

using namespace std::chrono_literals;
using testing::GatewayTest;
using testing::HostPort;

// Runs GetZELKQuery through a gateway whose cluster 2 is a single fake node, with result entries
// kept in memcached. Answer scripts the node, Cache plants an entry under the query's key, Entry
// reads it back, and Runs counts the queries that reached the node, which tells a stored answer
// from a fresh one. Tests about storing call Writing before the query, and close the gateway
// before they look at Entry, because Close waits for the writer.
constexpr const char* kZELKPath = "/extension/lua/public/zelk_v1";
const std::string kZelkDF4 = R"({"version":"DF4","head":{"count":1,"start":60,"period":60},"meta":[{"kind":"numeric","label":"a"}],"data":[[1.5]]})";

class ZELKTest : public GatewayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    Hosts(2, {HostPort(cluster.URL(0))});
    query.AccountID = 10;
    query.Start = 60;
    query.End = 120;
    query.Period = 60;
    // The fixture's address keeps the query text, and with it the cache key, apart from that of
    // other fixtures alive in the process. An address can come round again in a later test, hence
    // the deletes in SetUp and TearDown.
    query.Query = "find('cpu') | stats " + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    // Has to be built from the same account, range, period and text as the query; otherwise Cache
    // and Entry would work on a different entry from the gateway's.
    key = cache::KeyLumbraZELKQuery(10, 60, 120, 60, "", query.Query);
    (void)mc->Delete(request::Context(), key);
  }
  void TearDown() override {
    (void)mc->Delete(request::Context(), key);
    GatewayTest::TearDown();
  }
  // Account 10 matches query.AccountID, and cluster 2 is the one SetUp gave the fake node's
  // address.
  static request::Context Caller() { return Account(10).WithValue(request::CtxKeyTolvarClusterID, std::int32_t{2}); }
  void Answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    cluster.Node(0).Route("POST", kZELKPath, fakes::LumbraAnswer{status, {}, std::move(body), false, delay});
  }
  // Turns storing on. A run shorter than minExecution leaves no entry, so "0s" takes duration out
  // of the decision.
  void Writing(std::string minExecution) {
    config::SetInteger(config::keys::LumbraZELKCacheExpiration, 60);
    config::Set(config::keys::LumbraZELKCacheRunningWait, "20ms");
    config::Set(config::keys::LumbraZELKCacheMinExecutionTime, minExecution);
  }
  std::optional<std::string> Entry() {
    auto item = mc->Get(request::Context(), key);
    if (!item) return std::nullopt;
    return item->Value;
  }
  std::size_t Runs() { return cluster.Node(0).Requests(kZELKPath).size(); }

  fakes::LumbraCluster cluster{1};
  ZELKQuery query;
  std::string key;
};

TEST_F(ZELKTest, DatabaseRefusalsInTheSystemsCodes) {
  auto g = Gateway(false, true, true);
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      {400, R"({"status":"error","user_error":{"message":"Query TIMED OUT"}})", "InvalidValue", "Query TIMED OUT"},
      {500, R"(400 (User facing error) {"user_error":{"message":"bad"}})", "InvalidValue",
       "ZELK user facing error: \"bad\""},
      {500, R"(400 (User facing error) {"other":1})", "InvalidValue", "ZELK user facing error: "},
      {500, "error returned from Lumbra: [520] nope", "InvalidValue", "invalid ZELK query: " + query.Query},
      {500, "boom", "Database", "unable to get ZELK query results"},
  };
  // Nothing here turns storing on, so the same query can be repeated and each case meets the
  // node's new answer.
  for (const auto& c : cases) {
    Answer(c.status, c.body);
    auto got = g->GetZELKQuery(Caller(), &query);
    ASSERT_TRUE(got.Err) << c.body;
    EXPECT_EQ(got.Err->CodeName, c.code) << c.body;
    EXPECT_EQ(got.Err->Msg, c.message) << c.body;
    EXPECT_FALSE(got.Response);
  }
  // The first case alone speaks of a timeout, in capitals and under status 400, so the single
  // count comes from the message text and not from the status.
  EXPECT_EQ(Counter("lumbra_timeouts", "zelk", "2", "lumbra"), 1u);

  // The prefix announces a user error but its JSON is cut short. That gives the Database code,
  // unlike the well-formed {"other":1} above, which stays InvalidValue with an empty message.
  Answer(500, R"(400 (User facing error) {broken)");
  auto broken = g->GetZELKQuery(Caller(), &query);
  ASSERT_TRUE(broken.Err);
  EXPECT_EQ(broken.Err->CodeName, "Database");
  EXPECT_TRUE(broken.Err->Msg.starts_with("unable to parse ZELK error message JSON :")) << broken.Err->Msg;

  // The query still names account 10, so a caller of account 11 is refused.
  auto refused = g->GetZELKQuery(Account(11), &query);
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.Err->Status, 403);
  EXPECT_EQ(g->GetZELKQuery(Caller(), nullptr).Err->Msg, "invalid nil ZELK query");
}

TEST_F(ZELKTest, FreshAnswersCarryTheStatementAndCountTheirHead) {
  auto g = Gateway(true, true, true);
  Answer(200, R"({"version":"DF4","head":{"count":1,"start":60,"period":60,"warning":"slow","error":["x"]},"meta":[],"data":[]})");
  auto got = g->GetZELKQuery(Caller(), &query);
  ASSERT_FALSE(got.Err) << got.Err->Text();
  ASSERT_TRUE(got.Response);
  EXPECT_EQ(got.Response->Query, query.Query);
  EXPECT_FALSE(got.Cached);
  EXPECT_EQ(Counter("lumbra_requests", "zelk", "2"), 1u);
  // The head's warning is a plain string and its error a list of one; both forms move their
  // counter by one.
  EXPECT_EQ(Counter("zelk_warning", "zelk", "2", "", "operations"), 1u);
  EXPECT_EQ(Counter("zelk_error", "zelk", "2", "", "operations"), 1u);
  // Writing is off by default: no marker, nothing stored, yet a stored entry is served.
  EXPECT_FALSE(Entry());
  Cache(key, R"({"response":)" + kZelkDF4 + R"(,"running":false})" "\n");
  auto cached = g->GetZELKQuery(Caller(), &query);
  ASSERT_TRUE(cached.Response);
  EXPECT_TRUE(cached.Cached);
  // The planted record has no statement in it, and a cached answer is not given one, unlike the
  // fresh answer above.
  EXPECT_EQ(cached.Response->Query, "");
  EXPECT_EQ(Runs(), 1u);

  // A finished entry with neither response nor error still counts as a hit: the answer is empty
  // and the node is not asked.
  Cache(key, R"({"running":false})");
  auto empty = g->GetZELKQuery(Caller(), &query);
  EXPECT_TRUE(empty.Cached);
  EXPECT_FALSE(empty.Response);
  EXPECT_FALSE(empty.Err);

  // Text that does not decode is treated as a miss, so the query runs again. The entry is gone
  // afterwards, and with storing off no new one takes its place.
  Cache(key, "not a record");
  auto rerun = g->GetZELKQuery(Caller(), &query);
  EXPECT_FALSE(rerun.Cached);
  EXPECT_EQ(Runs(), 2u);
  EXPECT_FALSE(Entry());
}

TEST_F(ZELKTest, AWarmEntryAnswersAsStoredWhateverWasReadBefore) {
  // One stored text is read once; each rewrite of the entry answers as its new text decodes.
  auto g = Gateway(true, true, true);
  auto stored = [&](const std::string& text) {
    Cache(key, text);
    auto got = g->GetZELKQuery(Caller(), &query);
    EXPECT_TRUE(got.Cached) << text;
    return got;
  };
  const std::string warm = R"({"response":)" + kZelkDF4 + R"(,"running":false})" "\n";
  auto first = stored(warm);
  ASSERT_TRUE(first.Response);
  // Compares the handles without dereferencing them: identical text must give back the object
  // decoded the first time, not an equal copy.
  EXPECT_EQ(stored(warm).Response, first.Response);

  std::string other = kZelkDF4;
  // The new value has the same length as the old one, so the change shows in the content alone,
  // under the same key.
  other.replace(other.find("1.5"), 3, "2.5");
  const std::string rewritten = R"({"response":)" + other + R"(,"running":false})" "\n";
  auto second = stored(rewritten);
  ASSERT_TRUE(second.Response);
  EXPECT_EQ(*second.Response, *ZELKCacheResult::Decode(rewritten)->Response);
  EXPECT_NE(*second.Response, *first.Response);

  auto failed = stored(*ZELKCacheResult{nullptr, errors::New(errors::ErrDatabase, "gone"), false}.Encode());
  EXPECT_FALSE(failed.Response);
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->Msg, "gone");
  // Returning to the first text must bring back the first content. Only the values are compared
  // here, so decoding it anew is allowed.
  EXPECT_EQ(*stored(warm).Response, *first.Response);
  EXPECT_EQ(Runs(), 0u);
}

TEST_F(ZELKTest, SlowRunsAreStoredAndServedFast) {
  Writing("100ms");
  // The answer takes 200 ms against a minimum of 100 ms, so the run is long enough to be stored.
  Answer(200, kZelkDF4, 200ms);
  auto g = Gateway(true, true, true);
  auto first = g->GetZELKQuery(Caller(), &query);
  ASSERT_TRUE(first.Response);
  g->Close();  // waits for the writer
  ASSERT_TRUE(Entry());
  // The record opens with the response and closes with the running flag and a line feed, the same
  // form the other tests plant by hand.
  EXPECT_TRUE(Entry()->starts_with(R"({"response":{"version":"DF4")")) << *Entry();
  EXPECT_TRUE(Entry()->ends_with("\"running\":false}\n"));
  auto second = g->GetZELKQuery(Caller(), &query);
  EXPECT_TRUE(second.Cached);
  ASSERT_TRUE(second.Response);
  EXPECT_EQ(second.Response->Head, first.Response->Head);
  EXPECT_EQ(Runs(), 1u);
}

TEST_F(ZELKTest, FastRunsAndLongRecordsLeaveNoEntry) {
  // A run far shorter than the minimum however busy the machine: a store that ignored the
  // minimum would keep it.
  Writing("10m");
  Answer(200, kZelkDF4);
  auto g = Gateway(true, true, true);
  ASSERT_TRUE(g->GetZELKQuery(Caller(), &query).Response);
  // Waits for the writer, so a missing entry is its decision and not a matter of timing. The
  // gateway still answers queries after Close, as the next part relies on.
  g->Close();
  EXPECT_FALSE(Entry());

  Writing("0s");
  std::string big = R"({"version":"DF4","head":{"count":1,"start":60,"period":60},"meta":[],"data":[[)";
  // 110000 values of 9 characters and 109999 commas make 1,099,999 bytes, more than the 1 MiB
  // (1,048,576 bytes) memcached accepts for an item by default. With the minimum at "0s", size is
  // what keeps the record out.
  for (int i = 0; i < 110000; ++i) big += (i ? ",1234567.5" : "1234567.5");
  big += "]]}";
  Answer(200, big);
  ASSERT_TRUE(g->GetZELKQuery(Caller(), &query).Response);
  g->Close();
  EXPECT_FALSE(Entry());
}

TEST_F(ZELKTest, WaitersTakeTheResultOfTheRunningRequest) {
  Writing("0s");
  // Stands for another request that is still running the same query.
  Cache(key, "{\"running\":true}\n");
  auto g = Gateway(true, true, true);
  ZELKAnswer got;
  // Bounded: the marker above never expires, so a waiter whose finished entry never came would
  // otherwise wait for good and the suite hang without a word.
  auto [bounded, stop] = Caller().WithTimeout(30s);
  std::jthread waiter([&, ctx = bounded] { got = g->GetZELKQuery(ctx, &query); });
  // Gives the waiter time to meet the running marker. If the finished entry were there first, this
  // would be an ordinary hit and the waiting would go untested.
  std::this_thread::sleep_for(150ms);
  Cache(key, R"({"response":)" + kZelkDF4 + R"(,"running":false})" "\n");
  waiter.join();
  EXPECT_TRUE(got.Cached);
  EXPECT_TRUE(got.Response);
  // The waiter took the planted result and did not start a run of its own.
  EXPECT_EQ(Runs(), 0u);
}

TEST_F(ZELKTest, CancelledRunsAreNotStoredPassedDeadlinesAre) {
  Writing("0s");
  Answer(200, kZelkDF4, kLateAnswer);
  auto g = Gateway(true, true, true);
  ASSERT_TRUE(g->client(Caller()));  // built before the clock runs
  auto [ctx, cancel] = Caller().WithCancel();
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto began = std::chrono::steady_clock::now();
  auto cancelled = g->GetZELKQuery(ctx, &query);
  // Ending before kEndsBefore shows that the cancellation ended the call and not the node's late
  // answer.
  EXPECT_LT(Since(began), kEndsBefore);
  ASSERT_TRUE(cancelled.Err);
  EXPECT_EQ(cancelled.Err->CodeName, "ContextCanceled");
  g->Close();
  // A cancellation concerns one caller, so it must not become the stored outcome for the others.
  EXPECT_FALSE(Entry());

  auto [late, stop] = Caller().WithTimeout(200ms);
  began = std::chrono::steady_clock::now();
  auto timedOut = g->GetZELKQuery(late, &query);
  EXPECT_LT(Since(began), kEndsBefore);
  ASSERT_TRUE(timedOut.Err);
  EXPECT_EQ(timedOut.Err->CodeName, "ContextTimeout");
  g->Close();
  // A passed deadline is stored as the outcome of the query: this caller has no deadline of its
  // own, yet gets the earlier ContextTimeout from the entry.
  auto again = g->GetZELKQuery(Caller(), &query);
  EXPECT_TRUE(again.Cached);
  ASSERT_TRUE(again.Err);
  EXPECT_EQ(again.Err->CodeName, "ContextTimeout");
  EXPECT_EQ(again.Err->Status, 500);
  // These timeouts are tagged "api", while the one reported by the database in the first test is
  // tagged "lumbra".
  EXPECT_EQ(Counter("lumbra_timeouts", "zelk", "2", "api"), 2u);
}

}  // namespace
}  // namespace dravik::lumbra
