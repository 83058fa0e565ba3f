/*
 * Runs the client's ZELK and fetch calls against fake Lumbra nodes, checking what goes over the
 * wire and what comes back as a value or an error text. A test routes a canned answer for a path,
 * calls the client, then looks at the result or at the requests the node recorded. Routing the
 * same method and path again replaces the earlier answer, so one test can step through several.
 * The placement test builds a cluster of its own, since it must see which node was asked.
 */
#include <limits>

#include "client_fixture.h"
#include "tolvarkit/codec.h"
#include "tolvarkit/df4.h"
#include "tolvarkit/fetch.h"
#include "tolvarkit/zelk.h"

namespace tolvarkit {
namespace {

using namespace std::chrono_literals;
using dravik::fakes::LumbraAnswer;
using dravik::fakes::LumbraCluster;
using testing::ClientOf;
using testing::NodeAt;

constexpr std::string_view kQueryZELKPath = "/extension/lua/public/zelk_v1";

class Queries : public testing::SingleNodeClient {};

TEST_F(Queries, ZELKSendsItsRecordAndDecodesDF4) {
  node().Route("POST", std::string(kQueryZELKPath),
               LumbraAnswer{200, {}, R"({"version":"DF4","head":{"count":4,"start":60,"period":60},"meta":[{"kind":"numeric","label":"a"}],"data":[[1,+inf,-inf,NaN]]})", false});
  ZELKQuery q;
  q.AccountID = 42;
  q.Query = "find('a<b') & x";
  q.Format = "DF1";
  auto r = client_->GetZELKQuery(&q);
  ASSERT_TRUE(r) << r.error().Text();
  // The query is passed by pointer and rewritten: the caller's DF1 becomes DF4 in the struct as
  // well as in the body.
  EXPECT_EQ(q.Format, "DF4");
  // The whole body is compared, so key order counts. The account id travels as a string, and < and
  // & stay unescaped, unlike in a fetch body.
  EXPECT_EQ(node().Requests(kQueryZELKPath).back().Body,
            R"({"explain":false,"account_id":"42","format":"DF4","q":"find('a<b') & x"})");
  EXPECT_EQ(r->Query, q.Query);
  // JSON has no infinities, so +inf decodes to the largest finite double and -inf to its negative.
  const double max = std::numeric_limits<double>::max();
  EXPECT_EQ(r->Data[0].Numeric(), (std::vector<std::optional<double>>{1, max, -max, max}));

  auto none = client_->GetZELKQuery(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "invalid ZELK query: null");
}

TEST_F(Queries, ZELKRefusalVersusRequestError) {
  ZELKQuery q;
  q.Query = "x";
  // A 400 whose body has this shape becomes a typed ZELK error, and its String() is then the full
  // error text, with no host or status added.
  node().Route("POST", std::string(kQueryZELKPath),
               LumbraAnswer{400, {}, R"({"user_error":{"message":"bad"},"status":"error","success":false})", false});
  auto r = client_->GetZELKQuery(&q);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().ZELK(), nullptr);
  EXPECT_EQ(r.error().ZELK()->Message(), "bad");
  EXPECT_EQ(r.error().Text(), r.error().ZELK()->String());

  const std::string host = client_->ListActiveNodes()[0]->GetURL().Host;
  // These bodies do not form a ZELK refusal: plain text, a numeric status where the refusal has a
  // string, and a bare null. They fall back to the general error, which quotes host, status and
  // raw body.
  const std::pair<LumbraAnswer, std::string> requestErrors[] = {
      {{500, {}, "plain failure", false}, "[500] plain failure"},
      {{400, {}, R"({"status":5})", false}, R"([400] {"status":5})"},
      {{400, {}, "null", false}, "[400] null"},
  };
  for (const auto& [answer, tail] : requestErrors) {
    node().Route("POST", std::string(kQueryZELKPath), answer);
    r = client_->GetZELKQuery(&q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().ZELK(), nullptr);
    EXPECT_EQ(r.error().Text(), fmt::format("error returned from Lumbra ({}): {}", host, tail));
  }
  // A 200 can still fail: the count is a string that holds no integer, and the error names the
  // field and the text it could not parse.
  node().Route("POST", std::string(kQueryZELKPath), LumbraAnswer{200, {}, R"({"head":{"count":"x"}})", false});
  r = client_->GetZELKQuery(&q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "unable to decode Lumbra response: failed to decode JSON: unable to parse count value from JSON data: "
            "strconv.ParseInt: parsing \"x\": invalid syntax");
  // The inner array is never closed. Only the prefix is compared, which leaves the parser's own
  // wording free to change.
  node().Route("POST", std::string(kQueryZELKPath), LumbraAnswer{200, {}, R"({"data":[[+inf}]})", false});
  r = client_->GetZELKQuery(&q);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("unable to decode Lumbra response: failed to decode JSON: "));
}

// Gives the fetch tests a query that differs only in its streams. The start, 170.25 s, is
// deliberately not a whole second.
FetchQuery fetchOf(std::vector<FetchStream> streams) {
  FetchQuery q;
  q.Start = TimePoint(170s + 250ms);
  q.Period = 60s;
  q.Count = 2;
  q.Streams = std::move(streams);
  q.Reduce = {{"r", "pass", {}}};
  return q;
}

TEST_F(Queries, FetchPostsJSONWithALineFeed) {
  // The gap is spelled nan here and NaN in the ZELK answer; decoding has to accept both.
  node().Route("POST", "/fetch", LumbraAnswer{200, {}, R"({"head":{"count":2,"start":170,"period":60},"meta":[],"data":[[1,nan]]})", false});
  FetchQuery q = fetchOf({{"u", "a<b", "numeric", "", "", {}}});
  auto r = client_->FetchValues(&q);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Query.empty());
  EXPECT_EQ(r->Head.Count, 2);
  const auto sent = node().Requests("/fetch").back();
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_TRUE(sent.Body.ends_with("}\n"));
  EXPECT_NE(sent.Body.find(R"("name":"a\u003cb")"), std::string::npos);

  // A user_error body gives no ZELK error on this path; the caller gets the general one.
  node().Route("POST", "/fetch", LumbraAnswer{500, {}, R"({"user_error":{"message":"bad"}})", false});
  r = client_->FetchValues(&q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ZELK(), nullptr);
  EXPECT_TRUE(r.error().Text().starts_with("error returned from Lumbra ("));

  // Cleared first, so that zero hits afterwards proves a null query is turned down before anything
  // is sent.
  node().ClearRequests();
  r = client_->FetchValues(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(node().Hits(), 0u);
}

TEST(FetchPlacement, FirstStreamsOwnerIsAsked) {
  LumbraCluster cluster(3, 1);
  auto client = ClientOf(cluster);
  ASSERT_TRUE(client);
  // All nodes give the same answer, so only the choice of node decides where a request is
  // recorded.
  for (std::size_t i = 0; i < 3; ++i) {
    cluster.Node(i).Route("POST", "/fetch", LumbraAnswer{200, {}, R"({"head":{"count":0},"meta":[],"data":[]})", false});
  }
  for (int k = 0; k < 6; ++k) {
    const std::string uuid = fmt::format("0a0b0c0d-0000-4000-8000-0000000000{:02}", k);
    const auto owners = client->FindMetricNodeIDs(uuid, "m");
    ASSERT_EQ(owners.size(), 1u);
    // The second stream stays the same in each round and must not sway the choice: placement
    // follows the first stream alone.
    FetchQuery q = fetchOf({{uuid, "m", "numeric", "", "", {}}, {"ffffffff-0000-4000-8000-000000000000", "z", "numeric", "", "", {}}});
    for (std::size_t i = 0; i < 3; ++i) cluster.Node(i).ClearRequests();
    ASSERT_TRUE(client->FetchValues(&q));
    for (std::size_t i = 0; i < 3; ++i) {
      // The owner must hold exactly one request and the others none, which also rules out a second
      // try elsewhere.
      EXPECT_EQ(cluster.Node(i).Requests("/fetch").size(), cluster.ID(i) == owners[0] ? 1u : 0u) << k << " " << i;
    }
  }
}

}  // namespace
}  // namespace tolvarkit
