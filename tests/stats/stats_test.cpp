/*
 * Tests the in-memory metrics store, which keeps a counter, a histogram or a text under each name
 * and exports them all as JSON. The single-threaded tests drive a clock of their own to check
 * values, changes of kind and timestamps. The concurrent ones check that writes from several
 * threads are all counted, appear in order to a later reader and stay within their own store.
 */
#include "stats/stats.h"

#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.h"

namespace dravik::stats {
namespace {

using qorvantallhist::Histogram;
using HistogramPtr = std::shared_ptr<Histogram>;

// The store reads its time through a lambda over now, so a test moves the clock by changing that
// field. now is declared first and is therefore set before the store is built.
class StatsTest : public ::testing::Test {
 protected:
  std::uint64_t now = 1700000000;
  Stats s{[this] { return now; }};

  // A missing name or another kind is recorded as a failure and gives 0, so the test goes on
  // without reading an empty optional.
  std::uint64_t counter(std::string_view name) {
    auto v = s.Get(name);
    EXPECT_TRUE(v.has_value()) << name;
    if (!v) return 0;
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(*v)) << name;
    return std::holds_alternative<std::uint64_t>(*v) ? std::get<std::uint64_t>(*v) : 0;
  }
  // Gives null for a missing name or another kind, without failing the test itself; callers check
  // the pointer where that matters.
  HistogramPtr histogram(std::string_view name) {
    auto v = s.Get(name);
    if (!v || !std::holds_alternative<HistogramPtr>(*v)) return nullptr;
    return std::get<HistogramPtr>(*v);
  }
  json::Value exported() {
    auto text = s.JSONMetrics();
    EXPECT_TRUE(text) << text.error().Text();
    return json::Value::parse(*text);
  }
};

// Removing an unknown name is allowed and does not create it.
TEST_F(StatsTest, MissingNames) {
  EXPECT_FALSE(s.Get("nothing").has_value());
  s.Remove("nothing");
  EXPECT_EQ(*s.JSONMetrics(), "{}");
}

TEST_F(StatsTest, CountersAddIncrementSetAndWrap) {
  s.Increment("a");
  s.Increment("a");
  EXPECT_EQ(counter("a"), 2u);
  s.Add("a", 40);
  EXPECT_EQ(counter("a"), 42u);
  s.Add("b", 7);
  EXPECT_EQ(counter("b"), 7u);
  // Adding one to the largest 64-bit value wraps round to 0, with no saturation and no error.
  s.Set("a", std::numeric_limits<std::uint64_t>::max());
  s.Increment("a");
  EXPECT_EQ(counter("a"), 0u);
  s.Remove("a");
  EXPECT_FALSE(s.Get("a").has_value());
}

// Counter and text writes take over a name whatever it held before. An increment then starts from
// 0, so "t" becomes 1.
TEST_F(StatsTest, WritesReplaceOtherKinds) {
  s.SetText("t", "hello");
  s.Increment("t");
  EXPECT_EQ(counter("t"), 1u);

  s.NewHistogram("h");
  s.Increment("h");
  EXPECT_EQ(counter("h"), 1u);

  s.NewHistogram("x");
  s.Add("x", 5);
  EXPECT_EQ(counter("x"), 5u);

  s.SetText("x", "now text");
  EXPECT_EQ(std::get<std::string>(*s.Get("x")), "now text");
  s.Set("x", 3);
  EXPECT_EQ(counter("x"), 3u);

  s.RecordDuration("y", std::chrono::seconds(1));
  ASSERT_TRUE(histogram("y"));
  s.NewHistogram("y");  // an existing histogram is replaced by an empty one
  EXPECT_EQ(histogram("y")->BinCount(), 0);
}

// Durations come in as nanoseconds and are stored as seconds: 1500000000 ns lands in bin 1.5e+00
// and 5 ns in bin 5.0e-09, while zero has a bin of its own.
TEST_F(StatsTest, RecordingLandsInSecondBins) {
  s.RecordDuration("d", std::chrono::nanoseconds(1500000000));
  s.RecordDuration("d", std::chrono::nanoseconds(0));
  s.RecordDuration("d", std::chrono::nanoseconds(5));
  auto h = histogram("d");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->DecStrings(), (std::vector<std::string>{"H[0.0e+00]=1", "H[5.0e-09]=1", "H[1.5e+00]=1"}));
  // Max gives the upper edge of the highest bin. Bins have two significant digits, so the one
  // holding 1.5 ends at 1.6.
  EXPECT_DOUBLE_EQ(h->Max(), 1.6);

  s.RecordValue("v", 0.02);
  EXPECT_EQ(histogram("v")->DecStrings(), (std::vector<std::string>{"H[2.0e-02]=1"}));
}

TEST_F(StatsTest, RecordingCreatesTheHistogramInTheSameCall) {
  s.RecordDuration("new", std::chrono::milliseconds(3));
  auto h = histogram("new");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Count(), 1u);
}

// Unlike counter and text writes, recording does not take over a name of another kind; it is
// dropped.
TEST_F(StatsTest, RecordingLeavesCountersAndTextsAlone) {
  s.Set("c", 9);
  s.SetText("t", "keep");
  const auto before = exported();
  // The clock moves on so that a write which only touched the timestamp would show up in the
  // comparison too.
  now += 100;
  s.RecordDuration("c", std::chrono::seconds(1));
  s.RecordValue("c", 1.0);
  s.RecordDuration("t", std::chrono::seconds(1));
  s.RecordValue("t", 1.0);
  EXPECT_EQ(exported(), before);  // values and timestamps unchanged
}

TEST_F(StatsTest, RecordingMovesTheTimestamp) {
  s.NewHistogram("h");
  now += 60;
  s.RecordValue("h", 2.0);
  EXPECT_EQ(exported()["h"]["_ts"], now);
}

// The histogram handed out is a copy: it keeps its count of 1 while the one in the store goes on
// to 2.
TEST_F(StatsTest, GetGivesASnapshotOfAHistogram) {
  s.RecordValue("h", 2.0);
  auto snapshot = histogram("h");
  s.RecordValue("h", 2.0);
  EXPECT_EQ(snapshot->Count(), 1u);
  EXPECT_EQ(histogram("h")->Count(), 2u);
}

TEST_F(StatsTest, JSONForm) {
  s.Set("zero", 0);
  EXPECT_EQ(*s.JSONMetrics(), R"({"zero":{"_type":"L","_ts":1700000000,"_value":0}})");

  s.SetText("t<&>", "x<y>&\"z\"");
  for (int i = 0; i < 3; ++i) s.RecordDuration("a", std::chrono::milliseconds(1500));
  s.Increment("B");
  EXPECT_EQ(*s.JSONMetrics(),
            R"({"B":{"_type":"L","_ts":1700000000,"_value":1},)"
            R"("a":{"_type":"H","_ts":1700000000,"_value":"AAEPAAAD"},)"
            R"("t\u003c\u0026\u003e":{"_type":"s","_ts":1700000000,"_value":"x\u003cy\u003e\u0026\"z\""},)"
            R"("zero":{"_type":"L","_ts":1700000000,"_value":0}})");

  // The histogram's text reads back as an equal histogram.
  auto back = qorvantallhist::New();
  // dump() puts the quotes back round the value, because UnmarshalJSON expects JSON text and not
  // the bare string.
  ASSERT_TRUE(back->UnmarshalJSON(exported()["a"]["_value"].dump()));
  EXPECT_TRUE(back->Equals(*histogram("a")));
}

// With a clock that gives 0, the _ts member is left out instead of being written as 0.
TEST(StatsJSON, LeavesOutAZeroTimestamp) {
  Stats s([] { return std::uint64_t{0}; });
  s.NewHistogram("h");
  s.SetText("t", "");
  EXPECT_EQ(*s.JSONMetrics(), R"({"h":{"_type":"H","_value":"AAA="},"t":{"_type":"s","_value":""}})");
}

// Four threads make 2000 writes of each kind, so both totals must be 8000. Each thread also
// exports on every 200th turn, ten times in all, while the others keep writing.
TEST(StatsConcurrency, WritersAndExportsTogetherLoseNothing) {
  Stats s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s] {
      for (int i = 0; i < 2000; ++i) {
        s.Increment("count");
        s.RecordDuration("latency", std::chrono::microseconds(100 + i));
        if (i % 200 == 0) {
          auto text = s.JSONMetrics();
          // Inside the lambda a failed ASSERT returns from this thread's work only; the join below
          // still runs.
          ASSERT_TRUE(text);
          ASSERT_TRUE(json::ReadAll(*text));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::get<std::uint64_t>(*s.Get("count")), 8000u);
  EXPECT_EQ(std::get<std::shared_ptr<qorvantallhist::Histogram>>(*s.Get("latency"))->Count(), 8000u);
}

TEST(StatsConcurrency, WritesOfOtherThreadsAreSeenAsIfMadeInOrder) {
  Stats s([] { return std::uint64_t{1700000000}; });
  // The thread is joined before the next line runs, so each write here has a definite place in the
  // order, though it was made on another thread.
  auto onThread = [](auto&& writes) { std::thread(writes).join(); };
  onThread([&] {
    for (int i = 0; i < 3; ++i) s.Increment("x");
  });
  EXPECT_EQ(std::get<std::uint64_t>(*s.Get("x")), 3u);  // the thread has ended
  s.Set("x", 10);
  onThread([&] { s.Add("x", 2); });
  // The count of 3 was replaced by 10, and the 2 added afterwards gives 12. A late arrival of the
  // earlier increments would give another number.
  EXPECT_EQ(std::get<std::uint64_t>(*s.Get("x")), 12u);
  onThread([&] { s.Increment("x"); });
  s.Remove("x");  // the earlier increment lands before the removal, not after it
  EXPECT_FALSE(s.Get("x").has_value());

  // A name counted and recorded in one go ends as the counter, whichever came first.
  onThread([&] {
    // For "a" the increment replaces the fresh histogram; for "b" the recording is dropped because
    // a counter is there. Both end as counters of 1.
    s.RecordValue("a", 1.0);
    s.Increment("a");
    s.Increment("b");
    s.RecordValue("b", 1.0);
  });
  EXPECT_EQ(*s.JSONMetrics(), R"({"a":{"_type":"L","_ts":1700000000,"_value":1},)"
                              R"("b":{"_type":"L","_ts":1700000000,"_value":1}})");
}

// Uses the same name in two live stores, then destroys one and creates another, to show that
// writes neither mix between stores nor outlive the store they were made in.
TEST(StatsConcurrency, EachStoreKeepsItsOwnWrites) {
  for (int round = 0; round < 3; ++round) {
    auto first = std::make_unique<Stats>();
    Stats second;
    first->Increment("n");
    second.Add("n", 5);
    EXPECT_EQ(std::get<std::uint64_t>(*first->Get("n")), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(*second.Get("n")), 5u);
    first.reset();
    Stats third;  // may take the address of the first: it starts empty all the same
    third.Increment("m");
    EXPECT_FALSE(third.Get("n").has_value());
    EXPECT_EQ(std::get<std::uint64_t>(*third.Get("m")), 1u);
  }
}

}  // namespace
}  // namespace dravik::stats
