// The proxy's pure rules: operation table, node paths, path and graphite guards, the headers sent
// to a node, the body codec and the counters read from an answer.
#include <gtest/gtest.h>

#include <zlib.h>

#include "server/proxy/codec.h"
#include "server/proxy/headers.h"
#include "server/proxy/inspect.h"
#include "server/proxy/paths.h"
#include "server/proxy/reverse.h"

namespace dravik::server::proxy {
namespace {

using namespace std::chrono_literals;

// A prefix matches by its exact characters, not by whole segments, so "/lumbra/rawish" still
// counts as lumbra/raw. Find and graphite need something after their name: "/lumbra/find/tags"
// matches while the bare "/lumbra/find" gives no operation, unlike "/lumbra/fetch", which matches
// as it stands.
TEST(ProxyOperation, FirstMatchingPrefixNamesTheOperation) {
  struct Case {
    std::string path;
    std::optional<std::string> operation;
  };
  std::vector<Case> cases{
      {"/lumbra/graphite/metrics/find", "lumbra/graphite"},
      {"/lumbra/find/tags", "lumbra/find"},
      {"/lumbra/raw/abc/metric", "lumbra/raw"},
      {"/lumbra/rawish", "lumbra/raw"},
      {"/lumbra/rollup/x", "lumbra/rollup"},
      {"/lumbra/histogram/x", "lumbra/histogram"},
      {"/lumbra/read/x", "lumbra/read"},
      {"/lumbra/fetch", "lumbra/fetch"},
      {"/lumbra/extension/lua/public/x", "lumbra/extension/lua/public"},
      {"/lumbra/extension/lua/private/x", std::nullopt},
      {"/lumbra/graphite", std::nullopt},
      {"/lumbra/find", std::nullopt},
      {"/lumbra/state", std::nullopt},
      {"/lumbra", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OperationOf(c.path), c.operation) << c.path;
}

TEST(ProxyOperation, NodePathJoinsAccountForFindAndGraphiteAndDropsPrefixOtherwise) {
  struct Case {
    std::string operation, path, account, want;
  };
  // For find and graphite the account becomes a segment right after the operation's name, which
  // ties the node's answer to that account; with an empty account the segment is left out rather
  // than leaving a double slash. The other operations only lose "/lumbra". A trailing slash
  // survives, and the doubled one in "/lumbra/find//tags" is folded.
  std::vector<Case> cases{
      {"lumbra/find", "/lumbra/find/tags", "42", "/find/42/tags"},
      {"lumbra/find", "/lumbra/find/", "42", "/find/42/"},
      {"lumbra/find", "/lumbra/find//tags", "42", "/find/42/tags"},
      {"lumbra/find", "/lumbra/find/tags", "", "/find/tags"},
      {"lumbra/graphite", "/lumbra/graphite/metrics/find", "42", "/graphite/42/metrics/find"},
      {"lumbra/raw", "/lumbra/raw/8b2a3c4d-0000-4000-8000-000000000001/cpu`idle", "42",
       "/raw/8b2a3c4d-0000-4000-8000-000000000001/cpu`idle"},
      {"lumbra/fetch", "/lumbra/fetch", "42", "/fetch"},
  };
  for (const auto& c : cases) EXPECT_EQ(NodePath(c.operation, c.path, c.account), c.want) << c.path;
  // One slash ends up between the parts whether both sides bring one, neither does, or just the
  // left.
  EXPECT_EQ(JoinPath("/find/42/", "/x"), "/find/42/x");
  EXPECT_EQ(JoinPath("/find/42", "x"), "/find/42/x");
  EXPECT_EQ(JoinPath("/find/42/", "x"), "/find/42/x");
}

TEST(ProxyOperation, PathGuardRefusesDotSegmentsAndEncodedSlashesWhereTheyMoveTheAccount) {
  struct Case {
    std::string operation, path, raw;
    bool ok;
  };
  // An empty raw stands for a path given without a separate encoded form. Only a whole segment of
  // dots is refused, so "a..b" passes. An encoded slash is refused for find and graphite, whose
  // node path carries the account, but passes for raw, where a metric name may hold one. Dot
  // segments are refused for raw too, since "/lumbra/raw/../find/43/tags" would resolve to account
  // 43's find path.
  std::vector<Case> cases{
      {"lumbra/find", "/lumbra/find/tags", "", true},
      {"lumbra/find", "/lumbra/find/../43/tags", "", false},
      {"lumbra/find", "/lumbra/find/./tags", "", false},
      {"lumbra/find", "/lumbra/find/..", "", false},
      {"lumbra/find", "/lumbra/find/a..b/tags", "", true},
      {"lumbra/find", "/lumbra/find/x/43/tags", "/lumbra/find/x%2F43/tags", false},
      {"lumbra/graphite", "/lumbra/graphite/x/y", "/lumbra/graphite/x%2fy", false},
      {"lumbra/graphite", "/lumbra/graphite/../../find/43", "", false},
      {"lumbra/raw", "/lumbra/raw/../find/43/tags", "", false},
      {"lumbra/raw", "/lumbra/raw/u/a/b", "/lumbra/raw/u/a%2Fb", true},
  };
  for (const auto& c : cases) {
    auto st = CheckPath(c.operation, c.path, c.raw);
    EXPECT_EQ(st.has_value(), c.ok) << c.path;
    // The error exists only on a refusal, so it is read under this check.
    if (!st) {
      EXPECT_EQ(st.error().Status, 400);
    }
  }
}

TEST(ProxyOperation, GraphiteGuardLooksAtTheFirstThreeCharactersOfTheFirstSegment) {
  struct Case {
    std::string query;
    bool ok;
  };
  // The star in "ab*.cpu" is the third character and is refused; in "abc*.cpu" it is the fourth
  // and passes, as does one in a later segment. The value is judged after decoding, so "a%2Ab"
  // counts as "a*b". With a repeated query parameter a later value can refuse the request as well.
  // A query string that does not parse, by a bad escape or a semicolon, is refused rather than
  // passed on unchecked.
  std::vector<Case> cases{
      {"query=*.cpu", false},
      {"query=ab*.cpu", false},
      {"query=abc*.cpu", true},
      {"query=abc.*", true},
      {"query=a%2Ab", false},
      {"other=*&query=ok&query=x*", false},
      {"from=-1h", true},
      {"", true},
      {"query=%zz", false},
      {"query=a;b", false},
  };
  for (const auto& c : cases) {
    auto st = CheckGraphiteQuery(c.query);
    EXPECT_EQ(st.has_value(), c.ok) << c.query;
    if (!st) {
      EXPECT_EQ(st.error().CodeName, "InvalidValue");
    }
  }
  EXPECT_EQ(CheckGraphiteQuery("query=*").error().Msg,
            "Unable to proxy graphite query: query must not contain * in the first 3 characters of the first segment");
}

TEST(ProxyHeaders, AdvisoryLimitKeepsOneToTenThousand) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // A value out of range is not moved to the nearest bound: 0 and -5 give 10000, not 1. The number
  // is written out afresh, so "+7" becomes "7", and "1e3" is no integer here.
  std::vector<Case> cases{{std::nullopt, "10000"}, {"", "10000"},  {"0", "10000"},    {"10001", "10000"},
                          {"word", "10000"},       {"-5", "10000"}, {"1", "1"},         {"10000", "10000"},
                          {"250", "250"},          {"+7", "7"},     {"1e3", "10000"}};
  for (const auto& c : cases) {
    Headers h;
    // A missing value leaves the header unset, which keeps that case apart from a header that is
    // present but empty.
    if (c.value) h.Set(HeaderAdvisoryLimit, *c.value);
    EXPECT_EQ(AdvisoryLimit(h), c.want) << c.value.value_or("<none>");
  }
}

TEST(ProxyHeaders, TolvarTimeoutStaysBelowTheLumbraTimeout) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::nanoseconds limit;
    std::string want;
  };
  // The ceiling is the limit less one second, as 30s gives 29s and 90min gives 5400 - 1 = 5399
  // seconds, "1h29m59s". A limit of one second or less is used whole, since taking a second off
  // would leave nothing. A missing or unreadable value gets the ceiling, and an accepted one is
  // written in normal form, 1500ms as "1.5s".
  std::vector<Case> cases{
      {"10s", 30s, "10s"},   {"30s", 30s, "29s"},   {"45s", 30s, "29s"},      {"word", 30s, "29s"},
      {std::nullopt, 30s, "29s"}, {"1500ms", 30s, "1.5s"}, {std::nullopt, 1s, "1s"}, {"2s", 1s, "1s"},
      {std::nullopt, 500ms, "500ms"}, {std::nullopt, 90min, "1h29m59s"},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.value) h.Set(HeaderTolvarTimeout, *c.value);
    EXPECT_EQ(TolvarTimeout(h, c.limit), c.want) << c.value.value_or("<none>");
  }
}

TEST(ProxyHeaders, CredentialsAndHopByHopFieldsNeverReachTheNode) {
  Headers h;
  h.Set("X-Qorvanta-Auth-Token", "secret");
  h.Set("Authorization", "Basic eDp5");
  h.Add("Cookie", "qorvanta_session=abc");
  h.Set("X-Qorvanta-Share-Id", "graph--5:0123456789abcdef");
  // Connection names X-Drop-Me as a field for this hop only, so RemoveHopByHop has to read this
  // list before it drops Connection itself.
  h.Set("Connection", "keep-alive, X-Drop-Me");
  h.Set("X-Drop-Me", "1");
  h.Set("Keep-Alive", "timeout=5");
  h.Set("Upgrade", "websocket");
  h.Set("X-Qorvanta-Account-Id", "42");
  RemoveCredentials(h);
  RemoveHopByHop(h);
  for (auto name : {"X-Qorvanta-Auth-Token", "Authorization", "Cookie", "X-Qorvanta-Share-Id", "Connection", "X-Drop-Me",
                    "Keep-Alive", "Upgrade"})
    EXPECT_FALSE(h.Has(name)) << name;
  // The account id shares the credentials' name prefix but must survive, so removal cannot go by
  // prefix.
  EXPECT_EQ(h.Get("X-Qorvanta-Account-Id"), "42");
}

TEST(ProxyHeaders, ForwardedForAppendsTheCallersAddress) {
  Headers h;
  AppendForwardedFor(h, "10.0.0.7:5123");
  EXPECT_EQ(h.Get("X-Forwarded-For"), "10.0.0.7");
  Headers prior;
  prior.Add("X-Forwarded-For", "1.1.1.1");
  prior.Add("X-Forwarded-For", "2.2.2.2");
  AppendForwardedFor(prior, "[::1]:80");
  // Values rather than Get shows that the two earlier fields were folded into a single one, with
  // the port and the IPv6 brackets taken off the new address.
  EXPECT_EQ(prior.Values("X-Forwarded-For"), std::vector<std::string>{"1.1.1.1, 2.2.2.2, ::1"});
}

// gzip by zlib's own stream functions, apart from the proxy's codec.
std::string gzipOf(std::string_view text, int bits = 31) {
  // Zeroed allocator fields make zlib use its own default allocation.
  z_stream z{};
  // The window bits also choose the wrapper: 31 is a 15-bit window plus 16 for gzip, and -15 is
  // the same window with no header or trailer.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets the single Z_FINISH call below end the stream; the string is then
  // cut to total_out.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ProxyCodec, DecodesAndEncodesGzipAndRawDeflate) {
  std::string text(5000, 'a');
  text += R"({"head":{"warning":["w"]}})";
  auto gz = Decode(BodyEncoding::Gzip, gzipOf(text), 1 << 20);
  EXPECT_EQ(gz.outcome, Decoded::Outcome::Complete);
  EXPECT_EQ(gz.body, text);
  auto raw = Decode(BodyEncoding::Deflate, gzipOf(text, -15), 1 << 20);
  EXPECT_EQ(raw.outcome, Decoded::Outcome::Complete);
  EXPECT_EQ(raw.body, text);

  // The streams above came from zlib directly, so a mistake shared by Encode and Decode would show
  // there; this round trip alone could not reveal it.
  for (auto encoding : {BodyEncoding::Gzip, BodyEncoding::Deflate}) {
    auto encoded = Encode(encoding, text);
    ASSERT_FALSE(encoded.failure);
    EXPECT_LT(encoded.body.size(), text.size());
    EXPECT_EQ(Decode(encoding, encoded.body, 1 << 20).body, text);
  }
  EXPECT_EQ(EncodingOf("gzip"), BodyEncoding::Gzip);
  EXPECT_EQ(EncodingOf("deflate"), BodyEncoding::Deflate);
  EXPECT_EQ(EncodingOf("br"), BodyEncoding::Identity);
}

TEST(ProxyCodec, BadStreamsKeepWhatCameAndLimitsHold) {
  auto notGzip = Decode(BodyEncoding::Gzip, "plain text body", 1 << 20);
  EXPECT_EQ(notGzip.outcome, Decoded::Outcome::NotOpened);
  EXPECT_EQ(notGzip.body, "plain text body");

  std::string text(100000, 'x');
  std::string gz = gzipOf(text);
  auto cut = Decode(BodyEncoding::Gzip, std::string_view(gz).substr(0, gz.size() / 2), 1 << 20);
  EXPECT_EQ(cut.outcome, Decoded::Outcome::Broken);
  // How much is decoded before the cut is not fixed, so the body is compared with as many x's as
  // it holds.
  EXPECT_EQ(cut.body, std::string(cut.body.size(), 'x'));

  // The stream itself is whole; only the 1000-byte limit ends it, and the body stops exactly
  // there.
  auto bomb = Decode(BodyEncoding::Gzip, gz, 1000);
  EXPECT_EQ(bomb.outcome, Decoded::Outcome::TooLarge);
  EXPECT_EQ(bomb.body.size(), 1000u);
}

TEST(ProxyInspect, CountsEstimatesPromQLAndZelkFindings) {
  Headers none;
  Headers estimate;
  estimate.Set(HeaderResultCountIsEstimate, "True");
  Headers notEstimate;
  notEstimate.Set(HeaderResultCountIsEstimate, "no");
  struct Case {
    const char* name;
    const Headers* header;
    std::string path, query, body;
    std::vector<Count> want;
  };
  // The wanted counts are compared in order, so the warning comes before the timeout and the
  // error. Timeout wording is matched whatever its case. A PromQL timeout also counts as an error,
  // while the Zelk one counts as a timeout alone. Empty lists and strings count nothing.
  std::vector<Case> cases{
      {"estimate", &estimate, "/find/1/tags", "", "[]", {{"lumbra_timeouts", "lumbra/find", "", "lumbra"}}},
      {"not an estimate", &notEstimate, "/find/1/tags", "", "[]", {}},
      {"promql warnings and timeout", &none, "/extension/lua/public/zelk_v1", "format=promql",
       R"({"warnings":["w"],"error":"query Timed Out"})",
       {{"promql_warning", "promql", "operations", ""},
        {"lumbra_timeouts", "promql", "", "lumbra"},
        {"promql_error", "promql", "operations", ""}}},
      {"promql plain error", &none, "/zelk", "promql=1", R"({"error":"bad"})",
       {{"promql_error", "promql", "operations", ""}}},
      {"promql empty", &none, "/zelk", "promql=1", R"({"warnings":[],"error":""})", {}},
      {"zelk error timeout", &none, "/zelk_v1", "", R"({"user_error":{"message":"Timeout reached"}})",
       {{"lumbra_timeouts", "zelk", "", "lumbra"}}},
      {"df4 warnings and errors", &none, "/zelk_v1", "", R"({"head":{"warning":["w"],"error":["e"]}})",
       {{"zelk_warning", "zelk", "operations", ""}, {"zelk_error", "zelk", "operations", ""}}},
      {"not json", &none, "/zelk_v1", "", "oops", {}},
      {"not zelk", &none, "/raw/x", "", R"({"head":{"error":["e"]}})", {}},
  };
  for (const auto& c : cases) {
    // The "/raw/x" row is also given the extension operation, so its empty result comes from the
    // path, not from the operation.
    std::string operation = c.path.starts_with("/find") ? "lumbra/find" : "lumbra/extension/lua/public";
    EXPECT_EQ(InspectAnswer(*c.header, c.path, c.query, c.body, operation), c.want) << c.name;
  }
}

TEST(ProxyURL, NodeURLsGiveSchemeHostAndQuery) {
  // With no path, the query follows the port directly, and the host must end at the question mark.
  auto u = ParseURL("http://10.1.2.3:8112?cluster=a");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "http");
  EXPECT_EQ(u->Host, "10.1.2.3:8112");
  EXPECT_EQ(u->RawQuery, "cluster=a");
  EXPECT_TRUE(ParseURL("https://[::1]:443/x"));
  // An address without a scheme, a scheme other than http or https, and a URL carrying a user are
  // each refused.
  EXPECT_FALSE(ParseURL("10.1.2.3:8112"));
  EXPECT_FALSE(ParseURL("ftp://host"));
  EXPECT_FALSE(ParseURL("http://user@host"));

  auto v6 = SplitHostPort("[::1]:8080", "http");
  EXPECT_EQ(v6.Host, "::1");
  EXPECT_EQ(v6.Port, "8080");
  // Without a port, the scheme supplies it: https gives 443.
  auto bare = SplitHostPort("node-3", "https");
  EXPECT_EQ(bare.Host, "node-3");
  EXPECT_EQ(bare.Port, "443");
}

}  // namespace
}  // namespace dravik::server::proxy
