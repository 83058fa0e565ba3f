// The hook on every database request, the trace-event level it reads, and the span and latency of
// one gateway operation.
#include <gtest/gtest.h>

#include "config/keys_lumbra.h"
#include "config/store.h"
#include "lumbra/detail/hook.h"
#include "lumbra/detail/telemetry.h"
#include "request/context_keys.h"
#include "stats/tracer/context.h"
#include "telemetry_fixture.h"

namespace dravik::lumbra {
namespace {

// The store is reset on both sides of each test because the settings are process-wide: a
// trace-event cap left behind would decide which headers a later test sees.
struct Hook : ::testing::Test, testing::Telemetered {
  void SetUp() override { config::ResetStore(); }
  void TearDown() override { config::ResetStore(); }

  // Content-Type starts with two wrong values on purpose, so a hook that appended to the list, or
  // replaced just its first value, would be caught. The URL carries a port to show that the peer's
  // name is taken without it.
  tolvarkit::HTTPRequest request(request::Context ctx) {
    tolvarkit::HTTPRequest req;
    req.Method = "POST";
    req.URL = "http://node-3.example:8112/extension/lua/zelk_v1";
    req.Header["Content-Type"] = {"text/plain", "x"};
    req.Ctx = std::move(ctx);
    return req;
  }
};

// A level is sent when it is above 0 and within both the setting and a fixed ceiling of 2. With
// the setting at 5, level 2 goes out but 3 does not; with the setting at 1, level 2 is dropped,
// not lowered to 1.
TEST_F(Hook, TraceEventLevelUpToTheCap) {
  struct Case {
    std::int64_t setting;
    const char* level;  // null: none in the context
    const char* header;  // null: not sent
  } cases[] = {
      {5, "3", nullptr}, {5, "2", "2"}, {2, "2", "2"}, {2, "1", "1"}, {2, "0", nullptr},
      {2, "-1", nullptr}, {0, "1", nullptr}, {2, "x", nullptr}, {2, nullptr, nullptr}, {1, "2", nullptr},
  };
  // One hook serves all the cases while the setting changes between them, so it has to read the
  // setting at each request and not when it is made.
  auto hook = lumbraRequestHook(tel);
  for (const auto& c : cases) {
    config::SetInteger(config::keys::LumbraMaxTraceEvent, c.setting);
    request::Context ctx;
    if (c.level) ctx = ctx.WithValue(request::CtxKeyTraceEvent, std::string(c.level));
    auto req = request(ctx);
    // A missing or unreadable level costs just the header; the request itself still goes ahead.
    EXPECT_FALSE(hook(req).has_value());
    EXPECT_EQ(req.Header["Content-Type"], std::vector<std::string>{"application/json"});
    const std::string sent = tolvarkit::HeaderValue(req.Header, "X-Plix-Trace-Event");
    EXPECT_EQ(sent, c.header ? c.header : "") << c.setting << " " << (c.level ? c.level : "none");
  }
}

// Absent and non-numeric levels give different error codes. Reading applies no cap, so 12 comes
// back whole; the limit is the hook's business.
TEST_F(Hook, ContextTraceEventErrors) {
  auto none = contextTraceEvent(request::Context());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().CodeName, "InvalidParameter");
  EXPECT_EQ(none.error().Msg, "unable to retrieve trace event level from context");
  auto bad = contextTraceEvent(request::Context().WithValue(request::CtxKeyTraceEvent, std::string("high")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().CodeName, "InvalidValue");
  EXPECT_EQ(bad.error().Msg, "invalid trace event level in context");
  EXPECT_EQ(contextTraceEvent(request::Context().WithValue(request::CtxKeyTraceEvent, std::string("12"))), 12);
}

TEST_F(Hook, SpanTagsPeerAndCarriesB3Headers) {
  auto parent = tel->Tracer->StartSpan("request");
  // The hook finds the span through the request's context, so the request must be built from the
  // context returned here and not from the parent's.
  auto [ctx, finish] = startLumbraSpan(tracer::ContextWithSpan(request::Context(), parent), tel, "zelk", "find:x");
  auto req = request(ctx);
  EXPECT_FALSE(lumbraRequestHook(tel)(req).has_value());
  finish();
  parent->Finish();

  auto named = spans.Named("zelk");
  ASSERT_EQ(named.size(), 1u);
  const auto& span = named[0];
  EXPECT_EQ(span.ParentSpanID, parent->Context().SpanID);
  EXPECT_EQ(testing::TagText(span, "peer.hostname"), "node-3.example");
  EXPECT_EQ(testing::TagText(span, "span.kind"), "client");
  EXPECT_EQ(testing::TagText(span, "peer.service"), "lumbra");
  EXPECT_EQ(testing::TagText(span, "db.type"), "lumbra");
  EXPECT_EQ(testing::TagText(span, "db.statement"), "find:x");
  EXPECT_EQ(tolvarkit::HeaderValue(req.Header, "X-B3-Spanid").empty(), false);
  EXPECT_EQ(tolvarkit::HeaderValue(req.Header, "X-B3-Traceid").empty(), false);
  // A context without a cluster id is counted under the cluster label "none".
  EXPECT_EQ(LatencySamples("zelk", "none"), 1u);
}

TEST_F(Hook, LatencyCarriesTheClusterAndNoTelemetryDoesNothing) {
  auto ctx = request::Context().WithValue(request::CtxKeyTolvarClusterID, std::int32_t{7});
  auto [spanCtx, finish] = startLumbraSpan(ctx, tel, "fetch", "");
  EXPECT_NE(tracer::SpanFromContext(spanCtx), nullptr);
  finish();
  EXPECT_EQ(LatencySamples("fetch", "7"), 1u);
  ASSERT_EQ(spans.Named("fetch").size(), 1u);
  // An empty statement leaves the tag out altogether instead of setting it to an empty text.
  EXPECT_EQ(testing::TagText(spans.Named("fetch")[0], "db.statement"), "<absent>");

  // Without telemetry the finish function can still be called, so callers need no null check; the
  // sample count stays at the 1 recorded above.
  auto [bare, nothing] = startLumbraSpan(ctx, nullptr, "fetch", "q");
  EXPECT_EQ(tracer::SpanFromContext(bare), nullptr);
  nothing();
  EXPECT_EQ(LatencySamples("fetch", "7"), 1u);

  countLumbra(tel.get(), ctx, "lumbra_timeouts", "fetch", "", "api");
  countLumbra(tel.get(), ctx, "lumbra_requests", "fetch");
  EXPECT_EQ(Counter("lumbra_timeouts", "fetch", "7", "api"), 1u);
  EXPECT_EQ(Counter("lumbra_requests", "fetch", "7"), 1u);
}

}  // namespace
}  // namespace dravik::lumbra
