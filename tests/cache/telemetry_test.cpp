// What the client counts and traces: the metric rows per outcome, latency per call handed to the
// protocol, client spans as children of the request's span.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache.h"
#include "cache/read_ahead.h"
#include "stats/telemetry.h"
#include "stats/tracer/context.h"
#include "stats/tracer/tracer.h"

namespace dravik::cache {
namespace {

// These tests run a real client over fake protocols and read back what it counted, timed and
// traced. A test scripts the protocol's next answers, calls the client, then compares the
// counters, histograms and finished spans that the call left behind. The fixture ties the parts
// together: one telemetry object takes the metric rows, and a tracer listener collects the spans
// under a lock. A second fixture adds a protocol keyed by name and a request context that offers a
// key to be read ahead, so the tests can tell a single read from a shared round trip. Scripted
// answers stay in force until replaced, so the order of statements in a test matters.
class ScriptedProtocol final : public MemcacheClientNoContext {
 public:
  // The default is a success holding no item, which is different from a CacheMiss error. Tests
  // that need a miss script the error themselves.
  ProtocolResult<std::optional<ProtocolItem>> getResult = std::optional<ProtocolItem>{};
  ProtocolStatus setResult;
  ProtocolStatus deleteResult;

  ProtocolStatus addResult;
  ProtocolStatus casResult;
  // Kept even when addResult is a failure. Tests copy Value and Flags from here into getResult,
  // which is how a later read comes to see the client's own claim marker without the test knowing
  // its format.
  std::optional<ProtocolItem> lastAdd;
  std::optional<ProtocolItem> lastCas;

  ProtocolStatus Delete(std::string_view, Deadline) override { return deleteResult; }
  ProtocolResult<std::optional<ProtocolItem>> Get(std::string_view, Deadline) override { return getResult; }
  ProtocolStatus Set(const ProtocolItem&, Deadline) override { return setResult; }
  ProtocolStatus Add(const ProtocolItem& item, Deadline) override {
    lastAdd = item;
    return addResult;
  }
  ProtocolStatus CompareAndSwap(const ProtocolItem& item, Deadline) override {
    lastCas = item;
    return casResult;
  }
};

// Spans are dropped here because the tests take them from the event listener instead; the tracer
// still gets a recorder to call.
class NoRecorder final : public tracer::SpanRecorder {
 public:
  void Close() override {}
  void RecordSpan(std::shared_ptr<tracer::Span>) override {}
};

struct Telemetered : ::testing::Test {
  // Guards finished, which the span listener appends to. It is declared before the tracer because
  // members are built in order and the listener captures this fixture.
  std::mutex mu;
  std::vector<tracer::RawSpan> finished;
  std::shared_ptr<tracer::Tracer> tr = [this] {
    tracer::Options opts = tracer::DefaultOptions();
    opts.Recorder = std::make_shared<NoRecorder>();
    // The option is a factory: it returns a listener, and each listener it makes appends to the
    // same vector.
    opts.NewSpanEventListener = [this] {
      return [this](const tracer::SpanEvent& event) {
        // Other span events are ignored, so finished is ordered by when spans end, and a span
        // still open is absent from it.
        if (const auto* fin = std::get_if<tracer::EventFinish>(&event)) {
          std::lock_guard lock(mu);
          finished.push_back(fin->Raw);
        }
      };
    };
    return tracer::NewWithOptions(opts);
  }();
  // GoogleTest builds a new fixture for each test, so the rows start out empty and the expected
  // counts below are totals for one test.
  std::shared_ptr<stats::Telemetry> tel =
      std::make_shared<stats::Telemetry>("web1", std::make_shared<stats::Stats>(), tr, nullptr, nullptr);
  std::shared_ptr<ScriptedProtocol> proto = std::make_shared<ScriptedProtocol>();
  Client client{proto, tel};
  request::Context ctx;

  // Builds the row's name through the same Metric call with the request context, then looks it up.
  // A row that does not exist, or that holds something other than a counter, reads as 0.
  std::uint64_t counter(std::string_view metric, std::string_view op, std::string_view units = "operations") {
    auto v = tel->Stats->Get(tel->Metric(ctx, metric, "memcache", op, units));
    if (!v) return 0;
    const auto* n = std::get_if<std::uint64_t>(&*v);
    return n ? *n : 0;
  }
  // Returns how many samples the histogram holds, not their sum: one hit of the three bytes "abc"
  // reads as 1. The units are part of the lookup, so a byte histogram and an operation counter can
  // share a metric name.
  std::uint64_t samples(std::string_view metric, std::string_view op, std::string_view units) {
    auto v = tel->Stats->Get(tel->Metric(ctx, metric, "memcache", op, units));
    if (!v) return 0;
    const auto* h = std::get_if<std::shared_ptr<qorvantallhist::Histogram>>(&*v);
    return h ? (*h)->Count() : 0;
  }
  // The item answers each later Get whatever key is asked for, until getResult is set again. The
  // key given here only fills the item.
  void hit(std::string key, std::string value) {
    proto->getResult = std::optional<ProtocolItem>{ProtocolItem{std::move(key), std::move(value)}};
  }
};

// Six reads with different outcomes: a hit, a not-ready entry, two more hits, a miss and a network
// failure. The running totals show that each read lands in one outcome row.
TEST_F(Telemetered, GetOutcomes) {
  hit("Qorvanta::User::1", "abc");
  ASSERT_TRUE(client.Get(ctx, "Qorvanta::User::1"));
  EXPECT_EQ(counter("cache_hits", "get"), 1u);
  EXPECT_EQ(samples("cache_hits", "get", "bytes"), 1u);

  const std::string running = R"({"status":"x","running":true})";
  // A not-ready entry is recognised by key and value together, so the key comes from the real key
  // builder; the same value under a user key further down is an ordinary hit.
  const std::string zelk = KeyLumbraZELKQuery(1, 0, 60, 60, "json", "q");
  hit(zelk, running);
  auto notReady = client.Get(ctx, zelk);
  ASSERT_TRUE(notReady);
  // Not ready is a matter of counting only: the caller still receives the stored value unchanged.
  EXPECT_EQ(notReady->Value, running);
  EXPECT_EQ(counter("cache_notready", "get"), 1u);
  EXPECT_EQ(samples("cache_notready", "get", "bytes"), 1u);
  EXPECT_EQ(counter("cache_hits", "get"), 1u);

  // The same value under another key, and a zelk entry that has finished, are plain hits.
  hit("Qorvanta::User::2", running);
  ASSERT_TRUE(client.Get(ctx, "Qorvanta::User::2"));
  hit(zelk, R"({"running": true})");
  ASSERT_TRUE(client.Get(ctx, zelk));
  EXPECT_EQ(counter("cache_hits", "get"), 3u);
  EXPECT_EQ(counter("cache_notready", "get"), 1u);

  // Both errors make Get fail for the caller, but they are kept apart in the counts: CacheMiss
  // goes to cache_misses, Network to cache_errors.
  proto->getResult = std::unexpected(ProtocolError{ProtocolErrc::CacheMiss, "miss"});
  ASSERT_FALSE(client.Get(ctx, "k"));
  EXPECT_EQ(counter("cache_misses", "get"), 1u);
  proto->getResult = std::unexpected(ProtocolError{ProtocolErrc::Network, "reset"});
  ASSERT_FALSE(client.Get(ctx, "k"));
  EXPECT_EQ(counter("cache_errors", "get"), 1u);
  // Latency is sampled for failures as well: one hit, one not ready, two hits, one miss and one
  // error make 6.
  EXPECT_EQ(samples("latency", "get", ""), 6u);
}

// The scripted set and delete results start out as successes, so the first call of each kind needs
// no setup.
TEST_F(Telemetered, SetAndDeleteOutcomes) {
  ASSERT_TRUE(client.Set(ctx, Item{"k", "12345"}));
  EXPECT_EQ(counter("cache_sets", "set"), 1u);
  EXPECT_EQ(samples("cache_sets", "set", "bytes"), 1u);
  proto->setResult = std::unexpected(ProtocolError{ProtocolErrc::Server, "SERVER_ERROR"});
  ASSERT_FALSE(client.Set(ctx, Item{"k", "v"}));
  EXPECT_EQ(counter("cache_errors", "set"), 1u);

  ASSERT_TRUE(client.Delete(ctx, "k"));
  EXPECT_EQ(counter("cache_deletes", "delete"), 1u);
  // Deleting a key that is not there succeeds for the caller, since the key is gone either way,
  // while a timeout on the same call is a failure.
  proto->deleteResult = std::unexpected(ProtocolError{ProtocolErrc::CacheMiss, "miss"});
  ASSERT_TRUE(client.Delete(ctx, "k"));
  EXPECT_EQ(counter("cache_misses", "get"), 1u) << "a missing key on delete counts as a miss of get";
  EXPECT_EQ(counter("cache_misses", "delete"), 0u);
  proto->deleteResult = std::unexpected(ProtocolError{ProtocolErrc::Timeout, "timeout"});
  ASSERT_FALSE(client.Delete(ctx, "k"));
  EXPECT_EQ(counter("cache_errors", "delete"), 1u);

  // Two sets and three deletes reached the protocol, and each was timed whether it succeeded or
  // not.
  EXPECT_EQ(samples("latency", "set", ""), 2u);
  EXPECT_EQ(samples("latency", "delete", ""), 3u);
}

// A reader's claim and its fill: each outcome counted under its own operation, each call timed
// and traced like the others.
TEST_F(Telemetered, LeaseAndFillOutcomes) {
  // The scripted Add succeeds, so the lease holds a claim: a nonzero token and no failure. The
  // marker it stored is now in lastAdd.
  auto lease = client.Lease(ctx, "k");
  ASSERT_FALSE(lease.Failure);
  ASSERT_NE(lease.Token, 0u);
  ASSERT_TRUE(proto->lastAdd);
  EXPECT_EQ(counter("cache_leases", "lease"), 1u);
  // Read while claimed, the key holds nothing.
  proto->getResult = std::optional<ProtocolItem>{ProtocolItem{"k", proto->lastAdd->Value, proto->lastAdd->Flags, 0, 5}};
  auto claimed = client.Get(ctx, "k");
  ASSERT_FALSE(claimed);
  // The marker is not handed to readers: a plain Get reports not found and is counted as a miss,
  // although the protocol returned an item.
  EXPECT_TRUE(claimed.error().Is(errors::ErrNotFound));
  EXPECT_EQ(counter("cache_misses", "get"), 1u);

  // A fill reads the key, checks that it still holds this lease's marker, then swaps in the item
  // using the casid just read.
  auto filled = client.Fill(ctx, Item{"k", "12345"}, lease);
  ASSERT_TRUE(filled) << filled.error().Text();
  EXPECT_TRUE(*filled);
  ASSERT_TRUE(proto->lastCas);
  EXPECT_EQ(proto->lastCas->casid, 5u) << "stored over the claim as it was read";
  EXPECT_EQ(proto->lastCas->Expiration, DefaultFillExpiration) << "no expiry of its own: the fill lifetime";
  // The marker's own flags must not survive the swap, or the stored record would still look like a
  // claim.
  EXPECT_EQ(proto->lastCas->Flags, 0u);
  EXPECT_EQ(counter("cache_fills", "fill"), 1u);
  EXPECT_EQ(samples("cache_fills", "fill", "bytes"), 1u);
  ASSERT_TRUE(client.Fill(ctx, Item{"k", "v", 0, 5}, lease));
  EXPECT_EQ(proto->lastCas->Expiration, 5) << "a shorter expiry of its own is kept";

  // A write that changed or dropped the key since: nothing stored, no failure.
  proto->casResult = std::unexpected(ProtocolError{ProtocolErrc::NotStored, "exists"});
  // Comparing with false also proves that the call did not fail, because a result holding an error
  // does not equal a value. Here the read still finds the claim and only the swap is refused.
  EXPECT_EQ(client.Fill(ctx, Item{"k", "v"}, lease), false);
  proto->getResult = std::unexpected(ProtocolError{ProtocolErrc::CacheMiss, "miss"});
  // The key has disappeared, so there is no claim left to replace; the fill is lost, not failed.
  EXPECT_EQ(client.Fill(ctx, Item{"k", "v"}, lease), false);
  hit("k", "a record a write cached");
  // The key holds another value, so the fill leaves it alone. With the refused swap and the
  // missing key, this makes the three lost fills counted next.
  EXPECT_EQ(client.Fill(ctx, Item{"k", "v"}, lease), false);
  EXPECT_EQ(counter("cache_fills_lost", "fill"), 3u);
  // casResult still says NotStored, but the fill's read comes first and fails, so this is an error
  // for the caller and not a lost fill.
  proto->getResult = std::unexpected(ProtocolError{ProtocolErrc::Network, "reset"});
  auto failed = client.Fill(ctx, Item{"k", "v"}, lease);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Msg, "unable to fill cache item");
  EXPECT_EQ(counter("cache_errors", "fill"), 1u);
  hit("k", "v");
  ASSERT_TRUE(client.Get(ctx, "k")) << "the servers answer again";

  // Another reader's claim: this one stores nothing, and is told nothing is wrong.
  proto->addResult = std::unexpected(ProtocolError{ProtocolErrc::NotStored, "not stored"});
  // Token 0 without a Failure means that someone else holds the claim; token 0 with a Failure, as
  // in the next lease, means that the servers could not be asked.
  auto busy = client.Lease(ctx, "k");
  EXPECT_EQ(busy.Token, 0u);
  EXPECT_FALSE(busy.Failure);
  EXPECT_EQ(counter("cache_leases_busy", "lease"), 1u);
  // Without a token the fill answers false at once. It is not timed or traced, which the totals at
  // the end confirm.
  EXPECT_EQ(client.Fill(ctx, Item{"k", "v"}, busy), false);
  proto->addResult = std::unexpected(ProtocolError{ProtocolErrc::Server, "SERVER_ERROR out of memory"});
  auto broken = client.Lease(ctx, "k");
  ASSERT_TRUE(broken.Failure);
  EXPECT_EQ(broken.Failure->Msg, "unable to lease cache item");
  EXPECT_EQ(counter("cache_errors", "lease"), 1u);
  // The fill passes on the lease's own failure instead of answering false, so the caller can tell
  // a broken cache from a busy key.
  auto unfilled = client.Fill(ctx, Item{"k", "v"}, broken);
  ASSERT_FALSE(unfilled);
  EXPECT_EQ(unfilled.error().Msg, "unable to lease cache item") << "the fill reports why it had no claim";

  EXPECT_EQ(samples("latency", "lease", ""), 3u);
  // Six fills used a held claim: two stored, three lost and one failed. The two made with the busy
  // and the broken lease add nothing.
  EXPECT_EQ(samples("latency", "fill", ""), 6u);
  // Held for the rest of the test, because both counts below read the span list.
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count_if(finished.begin(), finished.end(), [](const auto& s) { return s.Operation == "lease"; }), 3);
  EXPECT_EQ(std::count_if(finished.begin(), finished.end(), [](const auto& s) { return s.Operation == "fill"; }), 6);
}

// A claim left without a fill is given back when its lease goes: only the reader's own marker.
TEST_F(Telemetered, AnUnfilledClaimIsGivenBack) {
  {
    // The inner block is what ends the lease: its destructor runs at the closing brace and gives
    // the claim back, so the checks on the release come after the block.
    auto lease = client.Lease(ctx, "k");
    ASSERT_NE(lease.Token, 0u);
    // Must come after Lease, which creates the marker, and before the closing brace, where the
    // release reads the key and looks for that marker.
    proto->getResult = std::optional<ProtocolItem>{ProtocolItem{"k", proto->lastAdd->Value, proto->lastAdd->Flags, 0, 9}};
  }
  ASSERT_TRUE(proto->lastCas);
  EXPECT_EQ(proto->lastCas->casid, 9u);
  // The claim is replaced by a swap on casid 9 with a negative expiry and not by a delete, so a
  // record written in between would not be removed.
  EXPECT_LT(proto->lastCas->Expiration, 0) << "replaced by an entry that has already expired";
  EXPECT_EQ(counter("cache_releases", "release"), 1u);
  // Cleared so that a swap made by the next lease would show.
  proto->lastCas.reset();
  {
    auto lease = client.Lease(ctx, "k");
    // By the time this lease ends, the key holds a record instead of the marker, so the release
    // must not swap.
    hit("k", "a record a write cached");
  }
  EXPECT_FALSE(proto->lastCas) << "not a claim of its own: left as it is";
  {
    auto lease = client.Lease(ctx, "k");
    proto->getResult = std::optional<ProtocolItem>{ProtocolItem{"k", proto->lastAdd->Value, proto->lastAdd->Flags, 0, 9}};
    ASSERT_TRUE(client.Fill(ctx, Item{"k", "v"}, lease));
    // The fill itself made a swap; forgetting it here leaves only what the destructor might do for
    // the check after the block.
    proto->lastCas.reset();
  }
  EXPECT_FALSE(proto->lastCas) << "filled: nothing to give back";
  EXPECT_EQ(counter("cache_releases", "release"), 1u);
  // The first two leases each went to the server on release, and both were timed, though only the
  // first gave anything back. The filled lease made no release call.
  EXPECT_EQ(samples("latency", "release", ""), 2u);
}

// The scripted set and delete would succeed, so their failures here come from the ended context.
// The calls stop before the protocol, and therefore leave no latency sample and no span.
TEST_F(Telemetered, EndedContextRecordsNothing) {
  auto [ended, cancel] = ctx.WithCancel();
  cancel();
  ASSERT_FALSE(client.Get(ended, "k"));
  ASSERT_FALSE(client.Set(ended, Item{"k", "v"}));
  ASSERT_FALSE(client.Delete(ended, "k"));
  EXPECT_EQ(samples("latency", "get", ""), 0u);
  EXPECT_EQ(samples("latency", "set", ""), 0u);
  EXPECT_EQ(samples("latency", "delete", ""), 0u);
  EXPECT_TRUE(finished.empty());
}

TEST_F(Telemetered, ClientSpansAreChildrenOfTheRequestSpan) {
  auto parent = tr->StartSpan("request");
  // Only this derived context carries the parent span. The plain ctx is used for the set, to show
  // what happens without one.
  const request::Context traced = tracer::ContextWithSpan(ctx, parent);
  hit("k", "v");
  ASSERT_TRUE(client.Get(traced, "k"));
  ASSERT_TRUE(client.Set(ctx, Item{"k", "v"}));

  std::lock_guard lock(mu);
  // The parent is still open and so is not in the list; the two spans are those of the get and the
  // set, in that order.
  ASSERT_EQ(finished.size(), 2u);
  const tracer::RawSpan& get = finished[0];
  EXPECT_EQ(get.Operation, "get");
  // Sharing the trace ID alone would not prove a direct child, so the parent's span ID is compared
  // as well.
  EXPECT_EQ(get.Context.TraceID, parent->Context().TraceID);
  EXPECT_EQ(get.ParentSpanID, parent->Context().SpanID);
  EXPECT_EQ(std::get<tracer::SpanKindValue>(get.Tags.at("span.kind")), tracer::SpanKindValue::Client);
  EXPECT_EQ(std::get<std::string>(get.Tags.at("peer.service")), "memcache");
  EXPECT_GE(get.Duration.count(), 0);

  EXPECT_EQ(finished[1].Operation, "set");
  EXPECT_EQ(finished[1].ParentSpanID, 0) << "a request without a span gives a root span";
}

// Items by key; counts single reads and the keys of each shared read.
class KeyedProtocol final : public MemcacheClientNoContext {
 public:
  // The transparent comparator allows a lookup by string_view without building a string. A value
  // may also be an error, which lets a test fail one key while the others succeed.
  std::map<std::string, ProtocolResult<std::optional<ProtocolItem>>, std::less<>> items;
  int gets = 0;
  // One entry for each GetMany call, holding its keys in the order asked, so tests can check both
  // the number of round trips and what travelled in each.
  std::vector<std::vector<std::string>> shared;

  ProtocolStatus Delete(std::string_view, Deadline) override { return {}; }
  ProtocolStatus Set(const ProtocolItem&, Deadline) override { return {}; }
  ProtocolResult<std::optional<ProtocolItem>> Get(std::string_view key, Deadline) override {
    ++gets;
    return find(key);
  }
  // Gives one result per key in the order of the keys. A miss or error stays in its own slot and
  // does not fail the whole call.
  std::vector<ProtocolResult<std::optional<ProtocolItem>>> GetMany(std::span<const std::string_view> keys,
                                                                  Deadline) override {
    shared.emplace_back(keys.begin(), keys.end());
    std::vector<ProtocolResult<std::optional<ProtocolItem>>> out;
    for (auto key : keys) out.push_back(find(key));
    return out;
  }
  // Replaces whatever the key held, including an error put there earlier.
  void hit(const std::string& key, std::string value) { items[key] = std::optional<ProtocolItem>{ProtocolItem{key, std::move(value)}}; }

 private:
  // An absent key is a CacheMiss error, not a success without an item.
  ProtocolResult<std::optional<ProtocolItem>> find(std::string_view key) const {
    auto it = items.find(key);
    if (it == items.end()) return std::unexpected(ProtocolError{ProtocolErrc::CacheMiss, "miss"});
    return it->second;
  }
};

// The keyed client shares the base fixture's telemetry, so counter, samples and finished cover its
// calls too.
struct ReadingAhead : Telemetered {
  std::shared_ptr<KeyedProtocol> keyed = std::make_shared<KeyedProtocol>();
  Client keyedClient{keyed, tel};
  std::shared_ptr<tracer::Span> parent = tr->StartSpan("request");
  // The entry's key for account 7; none for others.
  std::shared_ptr<ReadAhead> ahead = std::make_shared<ReadAhead>([](std::int32_t account) -> std::optional<std::string> {
    // Returning no key for other accounts lets a test cover a request that has nothing to offer.
    if (account != 7) return std::nullopt;
    return "entry";
  });
  // Carries both the parent span and the offer. All reads through this context share one ReadAhead
  // object, and with it the results kept and whether the offer has been used.
  request::Context traced = tracer::ContextWithSpan(ctx, parent).WithValue(CtxKeyReadAhead, ahead);
};

// The entry comes along with the account's record in one round trip, and is counted and traced
// as its own get when the route reads it: the same rows and spans as two reads.
TEST_F(ReadingAhead, TheEntryIsReadBesideTheRecordAndCountedWhenRead) {
  keyed->hit("record", "7");
  keyed->hit("entry", "abcd");
  auto record = keyedClient.GetReadingAhead(traced, "record", 7);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Value, "7");
  // One shared read for both keys and no single read. The entry's result is now kept in the
  // request's ReadAhead, not yet counted.
  ASSERT_EQ(keyed->shared, (std::vector<std::vector<std::string>>{{"record", "entry"}}));
  EXPECT_EQ(keyed->gets, 0);
  EXPECT_EQ(counter("cache_hits", "get"), 1u);
  EXPECT_EQ(samples("latency", "get", ""), 1u);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(finished.size(), 1u) << "the entry is traced when it is read, not before";
  }

  // Served from the kept result: the row, sample and span appear only now, while gets stays at 0.
  auto entry = keyedClient.Get(traced, "entry");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Key, "entry");
  EXPECT_EQ(entry->Value, "abcd");
  EXPECT_EQ(keyed->gets, 0) << "no round trip of its own";
  EXPECT_EQ(counter("cache_hits", "get"), 2u);
  EXPECT_EQ(samples("cache_hits", "get", "bytes"), 2u);
  EXPECT_EQ(samples("latency", "get", ""), 2u);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(finished.size(), 2u);
    for (const auto& span : finished) {
      EXPECT_EQ(span.Operation, "get");
      EXPECT_EQ(span.ParentSpanID, parent->Context().SpanID);
      EXPECT_EQ(std::get<std::string>(span.Tags.at("peer.service")), "memcache");
      EXPECT_EQ(std::get<tracer::SpanKindValue>(span.Tags.at("span.kind")), tracer::SpanKindValue::Client);
    }
    // Both spans show the same start and duration, because the time the entry took is that of the
    // round trip it shared.
    EXPECT_EQ(finished[1].Start.Wall, finished[0].Start.Wall) << "the entry's span is the shared round trip";
    EXPECT_EQ(finished[1].Duration, finished[0].Duration);
  }

  // Handed out once: a second read goes to the server, and the key is offered once.
  keyed->hit("entry", "changed");
  // The changed value proves that this read reached the server and did not reuse the kept copy.
  auto again = keyedClient.Get(traced, "entry");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Value, "changed");
  EXPECT_EQ(keyed->gets, 1);
  // The offer has been used, so the record is read alone: shared stays at 1, and gets goes from 1
  // to 2.
  ASSERT_TRUE(keyedClient.GetReadingAhead(traced, "record", 7));
  EXPECT_EQ(keyed->shared.size(), 1u);
  EXPECT_EQ(keyed->gets, 2);
}

TEST_F(ReadingAhead, MissesAreKeptFailuresAndOtherAccountsAreNot) {
  keyed->hit("record", "7");
  ASSERT_TRUE(keyedClient.GetReadingAhead(traced, "record", 7));
  // The shared read found no entry, and that answer is kept: the miss is reported and counted
  // without a second trip.
  auto missing = keyedClient.Get(traced, "entry");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errors::ErrNotFound));
  EXPECT_EQ(keyed->gets, 0);
  EXPECT_EQ(counter("cache_misses", "get"), 1u);

  // A failed read of the entry is not kept: the route reads it itself.
  auto failing = std::make_shared<ReadAhead>([](std::int32_t) -> std::optional<std::string> { return "entry"; });
  keyed->items["entry"] = std::unexpected(ProtocolError{ProtocolErrc::Network, "reset"});
  // A new context with its own ReadAhead is needed, because the offer in traced has been used by
  // the first read.
  const request::Context second = ctx.WithValue(CtxKeyReadAhead, failing);
  // The entry's failure does not reach the record's reader, whose read succeeds.
  ASSERT_TRUE(keyedClient.GetReadingAhead(second, "record", 7));
  EXPECT_FALSE(keyedClient.Get(second, "entry"));
  EXPECT_EQ(keyed->gets, 1);
  EXPECT_EQ(counter("cache_errors", "get"), 1u) << "counted once, by the route's own read";

  // No key for the account, or an offer withdrawn before the read: a plain get.
  ASSERT_TRUE(keyedClient.GetReadingAhead(traced, "record", 8));
  // The two shared reads so far are those of traced and of second. The two single reads are the
  // entry's retry and this record.
  EXPECT_EQ(keyed->shared.size(), 2u);
  EXPECT_EQ(keyed->gets, 2);
  auto withdrawn = std::make_shared<ReadAhead>([](std::int32_t) -> std::optional<std::string> { return "entry"; });
  // Closing withdraws the offer, so the key function has no effect and the record goes out as a
  // single read.
  withdrawn->Close();
  ASSERT_TRUE(keyedClient.GetReadingAhead(ctx.WithValue(CtxKeyReadAhead, withdrawn), "record", 7));
  EXPECT_EQ(keyed->shared.size(), 2u);
  EXPECT_EQ(keyed->gets, 3);
}

// A request reads its caller's credentials before the account is known: the account the same
// credentials named last time keys the record and the entry read beside them, and each is counted
// and traced when its reader asks for it.
TEST_F(ReadingAhead, TheAccountNamedLastTimeBringsRecordAndEntryWithTheCredentials) {
  const auto recordOf = [](std::int32_t account) { return "record" + std::to_string(account); };
  // Builds a new context with a new offer for each request, as offers are used up. What was
  // learned about the token outlives the request, which is what the later steps rely on.
  const auto requestOf = [&](bool offersEntry) {
    auto offer = std::make_shared<ReadAhead>();
    if (offersEntry)
      offer = std::make_shared<ReadAhead>([](std::int32_t account) -> std::optional<std::string> {
        return "entry" + std::to_string(account);
      });
    return ExpectingRecord(tracer::ContextWithSpan(ctx, parent).WithValue(CtxKeyReadAhead, offer), recordOf);
  };
  keyed->hit("token", "t");
  keyed->hit("record7", "7");
  keyed->hit("record8", "8");
  keyed->hit("entry7", "seven");
  keyed->hit("entry8", "eight");
  using Shared = std::vector<std::vector<std::string>>;

  const auto first = requestOf(true);  // nothing known of the token yet
  // Read alone, since no account is known for the token. The following GetReadingAhead names
  // account 7, and that is what the next request will guess from.
  ASSERT_TRUE(keyedClient.Get(first, "token"));
  ASSERT_TRUE(keyedClient.GetReadingAhead(first, "record7", 7));
  ASSERT_TRUE(keyedClient.Get(first, "entry7"));
  EXPECT_EQ(keyed->shared, (Shared{{"record7", "entry7"}}));
  EXPECT_EQ(keyed->gets, 1);

  const auto second = requestOf(true);
  ASSERT_TRUE(keyedClient.Get(second, "token"));
  // The guess turns one token read into three keys: the token, the record of the account named
  // last time and that account's entry.
  EXPECT_EQ(keyed->shared.back(), (std::vector<std::string>{"token", "record7", "entry7"}));
  auto record = keyedClient.GetReadingAhead(second, "record7", 7);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Value, "7");
  auto entry = keyedClient.Get(second, "entry7");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Value, "seven");
  EXPECT_EQ(keyed->gets, 1) << "one round trip for the whole request";
  EXPECT_EQ(keyed->shared.size(), 2u);
  // Three reads in each of two requests make 6, the same as if each had been a trip of its own.
  EXPECT_EQ(counter("cache_hits", "get"), 6u);
  EXPECT_EQ(samples("latency", "get", ""), 6u);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(finished.size(), 6u);
    // Indexes 0 to 2 belong to the first request, so 3 is the second request's token and 4 its
    // record.
    EXPECT_EQ(finished[4].Start.Wall, finished[3].Start.Wall) << "the record's span is the shared round trip";
  }

  // The token now names account 8: the guess reads keys nobody asks for, the record's own read
  // brings the right entry.
  const auto third = requestOf(true);
  ASSERT_TRUE(keyedClient.Get(third, "token"));
  // The kept record7 does not answer a request for record8, so a second shared read goes out, and
  // account 8 becomes the new guess.
  record = keyedClient.GetReadingAhead(third, "record8", 8);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Value, "8");
  EXPECT_EQ(keyed->shared.back(), (std::vector<std::string>{"record8", "entry8"}));
  auto eight = keyedClient.Get(third, "entry8");
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->Value, "eight");
  EXPECT_EQ(keyed->gets, 1);
  // Three requests of three reads each. The guessed record7 and entry7 were fetched but not asked
  // for, and do not count.
  EXPECT_EQ(counter("cache_hits", "get"), 9u) << "the unasked keys are neither counted nor traced";

  // A route that offers no entry: the record alone comes along.
  const auto fourth = requestOf(false);
  ASSERT_TRUE(keyedClient.Get(fourth, "token"));
  // The record key already follows account 8, learned in the request before.
  EXPECT_EQ(keyed->shared.back(), (std::vector<std::string>{"token", "record8"}));
  ASSERT_TRUE(keyedClient.GetReadingAhead(fourth, "record8", 8));
  EXPECT_EQ(keyed->gets, 1);

  // One key's failure fails no other key's read, and is answered by its own reader's read.
  keyed->items["record8"] = std::unexpected(ProtocolError{ProtocolErrc::Network, "reset"});
  const auto fifth = requestOf(false);
  ASSERT_TRUE(keyedClient.Get(fifth, "token"));
  // The failed result was not kept, so the record's reader goes to the server itself, fails there,
  // and raises gets to 2.
  EXPECT_FALSE(keyedClient.GetReadingAhead(fifth, "record8", 8));
  EXPECT_EQ(keyed->gets, 2);
  EXPECT_EQ(counter("cache_errors", "get"), 1u) << "counted once, by the record's own read";
  keyed->hit("record8", "8");
  keyed->items["token"] = std::unexpected(ProtocolError{ProtocolErrc::Network, "reset"});
  const auto sixth = requestOf(false);
  // Here the token is the failing key. Its reader gets the failure, while the record that came
  // along is still kept for its own reader.
  EXPECT_FALSE(keyedClient.Get(sixth, "token"));
  record = keyedClient.GetReadingAhead(sixth, "record8", 8);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Value, "8");
  // Still 2, so neither the token nor the record was read singly in the sixth request.
  EXPECT_EQ(keyed->gets, 2);
}

}  // namespace
}  // namespace dravik::cache
