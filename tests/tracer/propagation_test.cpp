/*
 * Checks how a span context travels between processes: a tracer injects its ids, sampling flag and
 * baggage into a carrier, and extracts them again on the other side. The format chosen in the call
 * decides which kind of carrier is needed, whether text map, HTTP headers or a delegating carrier
 * that stores the state itself. Extraction separates a context that is absent, one that is damaged
 * and a carrier of the wrong kind. The small carrier types defined between the tests provoke the
 * failures and exercise the delegating path.
 */
#include "stats/tracer/propagation.h"

#include <gtest/gtest.h>

#include "stats/tracer/tracer.h"

namespace dravik::tracer {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// GoogleTest builds a new fixture for each test, so the tests do not share a tracer.
struct B3Fixture : ::testing::Test {
  std::shared_ptr<Tracer> tr = New(nullptr);

  // The result wraps an optional, which is why the tests check two things before reading a
  // context: that there is no error, and that a context is present.
  errors::Result<std::optional<SpanContext>> extract(Entries entries) const {
    return tr->Extract(Format::TextMap, TextMapCarrier(std::move(entries)));
  }
  // The test for failure comes first because a successful result has no error to read.
  static bool failsWith(const errors::Result<std::optional<SpanContext>>& r, PropagationError kind) {
    return !r && IsPropagationError(r.error(), kind);
  }
};

TEST_F(B3Fixture, InjectWritesHexEntries) {
  struct Case {
    SpanContext context;
    Entries want;
  };
  // Ids are signed hexadecimal without padding: -1 is written as "-1" and not as sixteen f digits,
  // and the smallest id has a magnitude of 2^63, which no positive 64-bit value can hold. A parent
  // id of zero is still written, but the sampled entry is left out when the flag is false.
  const Case cases[] = {
      {{.TraceID = 0x1f, .ParentSpanID = 0, .SpanID = 0x1f, .Sampled = true},
       {{"x-b3-traceid", "1f"}, {"x-b3-parentspanid", "0"}, {"x-b3-spanid", "1f"}, {"x-b3-sampled", "1"}}},
      {{.TraceID = 0x1f, .ParentSpanID = 0x1f, .SpanID = 0xabc, .Sampled = true},
       {{"x-b3-traceid", "1f"}, {"x-b3-parentspanid", "1f"}, {"x-b3-spanid", "abc"}, {"x-b3-sampled", "1"}}},
      {{.TraceID = -1, .ParentSpanID = INT64_MIN, .SpanID = INT64_MAX, .Sampled = false},
       {{"x-b3-traceid", "-1"}, {"x-b3-parentspanid", "-8000000000000000"}, {"x-b3-spanid", "7fffffffffffffff"}}},
  };
  for (const auto& c : cases) {
    TextMapCarrier carrier;
    ASSERT_TRUE(tr->Inject(c.context, Format::TextMap, carrier));
    EXPECT_EQ(carrier.Entries(), c.want);
  }
}

TEST_F(B3Fixture, InjectWritesBaggageAndRoundTrips) {
  SpanContext ctx{.TraceID = INT64_MAX, .ParentSpanID = 5, .SpanID = 6, .Sampled = true};
  ctx = ctx.WithBaggageItem("colour", "Blue");
  HTTPHeadersCarrier headers;
  ASSERT_TRUE(tr->Inject(ctx, Format::HTTPHeaders, headers));
  ASSERT_NE(headers.Get("baggage-colour"), nullptr);
  // The baggage name is looked up here in another case than above and must find the same entry.
  EXPECT_EQ(*headers.Get("Baggage-Colour"), "Blue");
  // Header names are stored with a capital after each hyphen, unlike the lower-case names of the
  // text map.
  EXPECT_EQ(headers.Headers().front().first, "X-B3-Traceid");

  auto back = tr->Extract(Format::HTTPHeaders, headers);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, ctx);
}

TEST_F(B3Fixture, ExtractOutcomes) {
  const Entries complete{{"x-b3-traceid", "1f"}, {"x-b3-spanid", "2a"}, {"x-b3-sampled", "1"},
                         {"x-b3-parentspanid", "0"}};
  auto ok = extract(complete);
  ASSERT_TRUE(ok && *ok);
  // Ids are read as hexadecimal, so 1f is 31 and 2a is 42.
  EXPECT_EQ((**ok).TraceID, 31);
  EXPECT_EQ((**ok).SpanID, 42);
  EXPECT_EQ((**ok).ParentSpanID, 0);
  EXPECT_TRUE((**ok).Sampled);
  EXPECT_FALSE((**ok).Debug);

  // Without any id or sampling entry the context counts as absent, even if baggage is there; with
  // some entries but too few it counts as corrupted.
  EXPECT_TRUE(failsWith(extract({}), PropagationError::SpanContextNotFound));
  EXPECT_TRUE(failsWith(extract({{"baggage-a", "1"}, {"other", "x"}}), PropagationError::SpanContextNotFound));
  // Three of the four entries (an unsampled context injects exactly these) are not enough.
  EXPECT_TRUE(failsWith(extract({{"x-b3-traceid", "1f"}, {"x-b3-parentspanid", "0"}, {"x-b3-spanid", "1f"}}),
                        PropagationError::SpanContextCorrupted));
  EXPECT_TRUE(failsWith(extract({{"x-b3-traceid", "1f"}, {"x-b3-spanid", "2a"}, {"x-b3-sampled", "1"}}),
                        PropagationError::SpanContextCorrupted));

  // A repeated entry counts again; the later value wins.
  auto repeated = extract({{"x-b3-traceid", "1"}, {"x-b3-traceid", "2"}, {"x-b3-spanid", "3"}, {"x-b3-sampled", "0"}});
  // The doubled trace id brings the count to four, so extraction succeeds although no parent id
  // was sent, and that field stays 0.
  ASSERT_TRUE(repeated && *repeated);
  EXPECT_EQ((**repeated).TraceID, 2);
  EXPECT_EQ((**repeated).ParentSpanID, 0);
  EXPECT_FALSE((**repeated).Sampled);
}

TEST_F(B3Fixture, ExtractParsesIdsAndSampledStrictly) {
  // The span and parent entries stay fixed and valid, so a refusal can come only from the two
  // texts under test.
  auto with = [&](std::string traceID, std::string sampled) {
    return extract({{"x-b3-traceid", std::move(traceID)}, {"x-b3-parentspanid", "0"}, {"x-b3-spanid", "1"},
                    {"x-b3-sampled", std::move(sampled)}});
  };
  struct Case {
    std::string traceID;
    std::string sampled;
    std::optional<std::int64_t> wantTrace;  // none: corrupted
    bool wantSampled;
  };
  // 8000000000000000 is 2^63, one past the largest id, yet it is valid with a minus sign. A plus
  // sign and upper-case digits pass, but a 0x prefix or a trailing space does not. The sampling
  // text may be a number, where 00 is false and the hexadecimal 0a is true, or a word such as T or
  // False; "yes" and empty text are refused.
  const Case cases[] = {
      {"7fffffffffffffff", "1", INT64_MAX, true},
      {"8000000000000000", "1", std::nullopt, false},
      {"-1", "1", -1, true},
      {"+1F", "true", 31, true},
      {"-8000000000000000", "T", INT64_MIN, true},
      {"0x1f", "1", std::nullopt, false},
      {"", "1", std::nullopt, false},
      {"1 ", "1", std::nullopt, false},
      {"1", "yes", std::nullopt, false},
      {"1", "0a", 1, true},
      {"1", "00", 1, false},
      {"1", "False", 1, false},
      {"1", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.traceID + " / " + c.sampled);
    auto r = with(c.traceID, c.sampled);
    if (!c.wantTrace) {
      EXPECT_TRUE(failsWith(r, PropagationError::SpanContextCorrupted));
      continue;
    }
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((**r).TraceID, *c.wantTrace);
    EXPECT_EQ((**r).Sampled, c.wantSampled);
  }
}

TEST_F(B3Fixture, HeaderNamesMatchWithoutCase) {
  HTTPHeadersCarrier headers;
  headers.Add("X-B3-TraceId", "1f");
  headers.Add("X-B3-ParentSpanId", "0");
  headers.Add("x-b3-SPANID", "2a");
  headers.Add("X-B3-Sampled", "1");
  headers.Add("Baggage-Colour-Code", "Blue");
  auto r = tr->Extract(Format::HTTPHeaders, headers);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r).TraceID, 31);
  EXPECT_EQ((**r).SpanID, 42);
  ASSERT_NE((**r).Baggage, nullptr);
  // The prefix is removed and the key arrives in lower case, while the value keeps its capitals.
  EXPECT_EQ((**r).Baggage->at("colour-code"), "Blue");
}

TEST_F(B3Fixture, CallerBaggageIsBounded) {
  Entries entries{{"x-b3-traceid", "1"}, {"x-b3-parentspanid", "0"}, {"x-b3-spanid", "1"}, {"x-b3-sampled", "1"}};
  for (int i = 0; i < 500; ++i) entries.emplace_back(fmt::format("baggage-k{:03}", i), "v");
  // This value alone is one byte over the byte limit.
  entries.emplace_back("baggage-big", std::string(MaxBaggageBytes + 1, 'x'));
  auto r = extract(entries);
  // Too much baggage is no error: the context is still extracted, and items beyond the limits are
  // dropped.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r).Baggage->size(), MaxBaggageItems);
  EXPECT_FALSE((**r).Baggage->contains("big"));
}

// Hands over one valid entry before it fails, so the error arrives when extraction has already
// begun. A refusal by the handler is passed on unchanged.
struct FailingReader final : TextMapReader {
  errors::Status ForeachKey(const TextMapHandler& handler) const override {
    if (auto st = handler("x-b3-traceid", "1"); !st) return st;
    return std::unexpected(errors::New(errors::ErrServer, "reader broke"));
  }
};

// Offers no way to read, so extraction must refuse it.
struct WriteOnly final : TextMapWriter {
  void Set(std::string_view, std::string_view) override {}
};

TEST_F(B3Fixture, CarrierProblems) {
  auto broken = tr->Extract(Format::TextMap, FailingReader{});
  ASSERT_FALSE(broken);
  // The reader's own error has to come through, not a report of a corrupted context, though only
  // one entry was read.
  EXPECT_EQ(broken.error().Msg, "reader broke");

  auto notReader = tr->Extract(Format::TextMap, WriteOnly{});
  EXPECT_TRUE(failsWith(notReader, PropagationError::InvalidCarrier));

  // The reverse case: this carrier cannot be written to, so injection must refuse it.
  FailingReader readOnly;
  auto notWriter = tr->Inject(SpanContext{}, Format::HTTPHeaders, readOnly);
  ASSERT_FALSE(notWriter);
  EXPECT_TRUE(IsPropagationError(notWriter.error(), PropagationError::InvalidCarrier));
}

// Keeps the ids as numbers and the baggage as a map, so no text form is involved in the round
// trip.
struct StateCarrier final : DelegatingCarrier {
  TraceState state;
  BaggageMap baggage;
  void GetBaggage(const std::function<void(std::string_view, std::string_view)>& handler) const override {
    for (const auto& [k, v] : baggage) handler(k, v);
  }
  // Setting a key again replaces its earlier value.
  void SetBaggageItem(std::string_view key, std::string_view value) override { baggage[std::string(key)] = value; }
  void SetState(std::int64_t traceID, std::int64_t parentSpanID, std::int64_t spanID, bool sampled) override {
    // The orders differ: the arguments arrive as trace, parent, span, while the state takes trace,
    // span, parent. Copying them straight across would swap two ids.
    state = {traceID, spanID, parentSpanID, sampled};
  }
  TraceState State() const override { return state; }
};

TEST_F(B3Fixture, DelegatingCarrierKeepsItsOwnState) {
  // The three ids are different so that a swap between them would show.
  SpanContext ctx{.TraceID = 1, .ParentSpanID = 2, .SpanID = 3, .Sampled = true};
  ctx = ctx.WithBaggageItem("k", "v");
  StateCarrier carrier;
  ASSERT_TRUE(tr->Inject(ctx, Format::Delegator, carrier));
  EXPECT_EQ(carrier.state.TraceID, 1);
  EXPECT_EQ(carrier.state.ParentSpanID, 2);
  EXPECT_EQ(carrier.state.SpanID, 3);
  EXPECT_EQ(carrier.baggage.at("k"), "v");
  auto back = tr->Extract(Format::Delegator, carrier);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, ctx);

  // A text map carrier works for its own format but lacks the state interface that this one needs.
  TextMapCarrier notDelegating;
  auto refused = tr->Extract(Format::Delegator, notDelegating);
  EXPECT_TRUE(failsWith(refused, PropagationError::InvalidCarrier));
}

}  // namespace
}  // namespace dravik::tracer
