/*
 * Checks how PromQL queries are translated into database requests and how the answers are turned
 * back into PromQL responses. Instant and range queries are posted as JSON to kZELKPath, while
 * series, label and metadata queries become GET requests under /find/. A result carries a
 * Response, an Err or both: bad input gives an Err alone, and a database refusal that can be
 * decoded gives both. The last test needs no node and compares the output of ConvertSeriesSelector
 * with text built by Q and R.
 */
#include <nlohmann/json.hpp>

#include "client_fixture.h"
#include "json/json.h"
#include "tolvarkit/base64.h"
#include "tolvarkit/promql.h"

namespace tolvarkit {
namespace {

using namespace std::chrono_literals;
using dravik::fakes::LumbraAnswer;
using dravik::fakes::LumbraCluster;
using testing::ClientOf;

constexpr std::string_view kZELKPath = "/extension/lua/public/zelk_v1";

// Expected form of a text matched exactly. Base64 contains no quotes, colons, commas or
// parentheses, so any name or value can stand inside the find query without upsetting its syntax.
std::string Q(std::string_view text) { return "b\"" + EncodeBase64(text) + "\""; }
// Expected form of a regular expression, which the matchers =~ and !~ produce.
std::string R(std::string_view text) { return "b/" + EncodeBase64(text) + "/"; }

// Returns "none" when the response or its data is absent, so a failed call shows up as a text
// mismatch and not as a null dereference. Object keys come out sorted, whatever order the node
// sent them in.
std::string dataOf(const PromQLResult& r) {
  return r.Response && r.Response->Data ? dravik::json::Write(*r.Response->Data) : std::string("none");
}

class PromQL : public testing::SingleNodeClient {
 protected:
  // Needs at least one request already recorded on the path, since back() on an empty list is
  // undefined.
  std::string lastBody() { return node().Requests(kZELKPath).back().Body; }
  void findAnswers(std::string items) { node().Route("GET", "/find/", LumbraAnswer{200, {}, std::move(items), false}); }
};

TEST_F(PromQL, InstantAndRangeBodies) {
  node().Route("POST", std::string(kZELKPath), LumbraAnswer{200, {}, R"({"status":"success","data":{"resultType":"vector","result":[]}})", false});
  // An instant query becomes a one-second window that ends at the given time: 100 gives start 99,
  // end 100 and period 1. The empty timeout leaves _timeout out of the body.
  PromQLInstantQuery q{"up", "100", "", "1"};
  auto r = client_->PromQLInstantQuery(&q);
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_EQ(lastBody(), R"({"explain":false,"period":1,"account_id":"1","start_time":99,"end_time":100,"format":"PQ","q":"#lang=\"promql\" up"})");
  EXPECT_EQ(r.Response->Status, "success");
  EXPECT_EQ(dataOf(r), R"({"result":[],"resultType":"vector"})");

  // The fraction of a time is dropped: 20.9 seconds past midnight gives an end of 1577836820 and a
  // start one second earlier. The empty account leaves account_id out.
  q = {"up", "2020-01-01T00:00:20.9Z", "30s", ""};
  ASSERT_TRUE(client_->PromQLInstantQuery(&q).ok());
  EXPECT_EQ(lastBody(), R"({"explain":false,"period":1,"start_time":1577836819,"_timeout":30,"end_time":1577836820,"format":"PQ","q":"#lang=\"promql\" up"})");
  // A bare number is read as seconds and cut in the same way, so 2.9 is sent as 2.
  q.Timeout = "2.9";
  ASSERT_TRUE(client_->PromQLInstantQuery(&q).ok());
  EXPECT_NE(lastBody().find(R"("_timeout":2,)"), std::string::npos);

  const std::pair<PromQLInstantQuery, std::string> bad[] = {
      {{"up", "", "soon", ""}, "invalid PromQL query: invalid timeout: soon"},
      {{"up", "yesterday", "", ""}, "invalid PromQL query: invalid time: yesterday"},
      {{"up", "", "", "x1"}, "invalid PromQL query: invalid account_id: x1"},
  };
  for (const auto& [query, message] : bad) {
    auto failed = client_->PromQLInstantQuery(&query);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.Err->Text(), message);
    EXPECT_FALSE(failed.Response);
  }
  EXPECT_EQ(client_->PromQLInstantQuery(nullptr).Err->Text(), "invalid PromQL query: null");

  PromQLRangeQuery range{"rate(x[5m])", "100", "200", "1m", "30s", ""};
  ASSERT_TRUE(client_->PromQLRangeQuery(&range).ok());
  EXPECT_EQ(lastBody(), R"J({"explain":false,"period":60,"start_time":100,"_timeout":30,"end_time":200,"format":"PQR","q":"#lang=\"promql\" rate(x[5m])"})J");
  // Without a step the body has no period at all, not a zero.
  range.Step = "";
  ASSERT_TRUE(client_->PromQLRangeQuery(&range).ok());
  EXPECT_EQ(lastBody().find("period"), std::string::npos);
  range.Step = "fast";
  EXPECT_EQ(client_->PromQLRangeQuery(&range).Err->Text(), "invalid PromQL range query: invalid step: fast");

  // Times and steps beyond what nanoseconds hold (about the years 1677 to 2262) are refused like
  // any unreadable value; the database is not asked.
  const auto before = node().Requests(std::string(kZELKPath)).size();
  // A signed 64-bit count of nanoseconds ends at 9223372036854775807, a little over 9223372036
  // seconds. The limit applies in both directions, and to the step and the timeout as well as to
  // the times.
  const std::pair<PromQLRangeQuery, std::string> far[] = {
      {{"up", "9999999999", "200", "", "", ""}, "invalid PromQL range query: invalid start: 9999999999"},
      {{"up", "100", "1e300", "", "", ""}, "invalid PromQL range query: invalid end: 1e300"},
      {{"up", "-9999999999", "200", "", "", ""}, "invalid PromQL range query: invalid start: -9999999999"},
      {{"up", "100", "200", "1e19", "", ""}, "invalid PromQL range query: invalid step: 1e19"},
      {{"up", "100", "200", "", "-1e19", ""}, "invalid PromQL range query: invalid timeout: -1e19"},
  };
  for (const auto& [query, message] : far) {
    auto failed = client_->PromQLRangeQuery(&query);
    ASSERT_FALSE(failed.ok()) << message;
    EXPECT_EQ(failed.Err->Text(), message);
  }
  EXPECT_EQ(node().Requests(std::string(kZELKPath)).size(), before);
  // The largest whole second that fits. A start of 9223372036.9 is accepted and cut to 9223372036,
  // so the fraction does not count against the limit.
  range = {"up", "9223372036.9", "9223372036", "9223372036", "", ""};
  ASSERT_TRUE(client_->PromQLRangeQuery(&range).ok());
  EXPECT_NE(lastBody().find(R"("period":9223372036,"start_time":9223372036,)"), std::string::npos) << lastBody();

  // Series queries keep the same limit on times but report it under their own prefix.
  PromQLSeriesQuery series{{"up"}, "9999999999", "10000000000", ""};
  auto refused = client_->PromQLSeriesQuery(&series);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.Err->Text(), "invalid PromQL series query: invalid start: 9999999999");
}

TEST_F(PromQL, DatabaseRefusals) {
  PromQLInstantQuery q{"up", "", "", ""};
  // A refusal with a message of its own yields a response of type "zelk" alongside the error, and
  // the error's text is that response as JSON with a line break at the end.
  node().Route("POST", std::string(kZELKPath), LumbraAnswer{422, {}, R"({"user_error":{"message":"bad"}})", false});
  auto r = client_->PromQLInstantQuery(&q);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->ErrorType, "zelk");
  EXPECT_EQ(r.Response->Error, "bad");
  ASSERT_NE(r.Err->PromQL(), nullptr);
  EXPECT_EQ(r.Err->Text(), "{\"status\":\"error\",\"errorType\":\"zelk\",\"error\":\"bad\"}\n");

  // With an empty message there is nothing to quote, so the type becomes "database" and the whole
  // body is the error text.
  node().Route("POST", std::string(kZELKPath), LumbraAnswer{422, {}, R"({"user_error":{"message":""}})", false});
  r = client_->PromQLInstantQuery(&q);
  EXPECT_EQ(r.Response->ErrorType, "database");
  EXPECT_EQ(r.Response->Error, R"({"user_error":{"message":""}})");

  // A body that is not JSON cannot become a PromQL response, so only the error is set and its
  // PromQL() is null.
  node().Route("POST", std::string(kZELKPath), LumbraAnswer{500, {}, "it broke", false});
  r = client_->PromQLInstantQuery(&q);
  EXPECT_FALSE(r.Response);
  EXPECT_TRUE(r.Err->Text().starts_with("unable to decode error response: ")) << r.Err->Text();
  EXPECT_EQ(r.Err->PromQL(), nullptr);

  node().Route("POST", std::string(kZELKPath), LumbraAnswer{200, {}, "not json", false});
  r = client_->PromQLInstantQuery(&q);
  EXPECT_TRUE(r.Err->Text().starts_with("unable to decode PromQL response: ")) << r.Err->Text();
}

TEST_F(PromQL, SeriesLabelMaps) {
  // Doubled braces are literal braces to fmt; the single pair receives the tag "host:b" with its
  // category in base64. The second series is broken on purpose, with an unclosed tag list in its
  // name and illegal base64 in a check tag.
  findAnswers(fmt::format(R"([{{"uuid":"u","metric_name":"cpu|ST[host:a]","check_tags":["region:eu",{}],"type":"numeric"}},)"
                          R"({{"uuid":"v","metric_name":"m|ST[","check_tags":["solo","b\"!!\":x"]}}])",
                          dravik::json::Quote(Q("host") + ":b")));
  PromQLSeriesQuery q{{"up", "down{job=\"a\"}"}, "2020-01-01T00:00:00.5Z", "", ""};
  auto r = client_->PromQLSeriesQuery(&q);
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  const auto target = node().Requests("/find/0/tags").back().Target;
  // The half second is kept here, as .500, whereas the instant query cuts its times to whole
  // seconds.
  EXPECT_NE(target.find("activity_start_secs=1577836800.500"), std::string::npos) << target;
  // The metric name says host:a and the check tag says host:b, and the check tag wins. A name that
  // cannot be parsed is used whole for both name labels, a tag without a colon gets an empty
  // value, and the undecodable category becomes an empty key.
  EXPECT_EQ(dataOf(r), R"([{"__name":"cpu|ST[host:a]","__name__":"cpu","host":"b","region":"eu"},)"
                       R"({"":"x","__name":"m|ST[","__name__":"m|ST[","solo":""}])");
  // Both problems lie in the second series and are reported as warnings; the call still succeeds.
  ASSERT_EQ(r.Response->Warnings.size(), 2u);
  EXPECT_TRUE(r.Response->Warnings[0].starts_with("unable to parse metric name: "));
  EXPECT_TRUE(r.Response->Warnings[1].starts_with("unable to parse base64 tag category: illegal base64 data"));

  EXPECT_EQ(client_->PromQLSeriesQuery(nullptr).Err->Text(), "invalid PromQL series query: null");
  PromQLSeriesQuery none;
  EXPECT_EQ(client_->PromQLSeriesQuery(&none).Err->Text(), "invalid PromQL series query: missing match[]");
  node().Route("GET", "/find/", LumbraAnswer{503, {}, "busy", false});
  r = client_->PromQLSeriesQuery(&q);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Response->ErrorType, "database");
  EXPECT_TRUE(r.Response->Error.starts_with("error returned from Lumbra ("));
}

TEST_F(PromQL, LabelsAndValues) {
  // The repeated "host" must come through twice: the list is passed on as received, with __name__
  // put in front.
  node().Route("GET", "/find/0/tag_cats", LumbraAnswer{200, {}, R"(["host","host"])", false});
  node().Route("GET", "/find/0/tag_vals", LumbraAnswer{200, {}, R"(["a"])", false});
  PromQLLabelQuery q;
  auto r = client_->PromQLLabelQuery(&q);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(dataOf(r), R"(["__name__","host","host"])");
  // With no selector given, the query is and(__name:*), shown here percent-encoded.
  EXPECT_NE(node().Requests("/find/0/tag_cats").back().Target.find("query=and%28__name%3A%2A%29"), std::string::npos);
  // The name label is added by the client, so it appears even when the database knows no
  // categories.
  node().Route("GET", "/find/0/tag_cats", LumbraAnswer{200, {}, "[]", false});
  EXPECT_EQ(dataOf(client_->PromQLLabelQuery(&q)), R"(["__name__"])");

  r = client_->PromQLLabelValuesQuery("__name__", &q);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(dataOf(r), R"(["a"])");
  // The PromQL label __name__ is asked for under the database's own category, __name.
  EXPECT_TRUE(node().Requests("/find/0/tag_vals").back().Target.ends_with("&category=__name"));
  EXPECT_EQ(client_->PromQLLabelValuesQuery("", nullptr).Err->Text(), "invalid PromQL label values query: missing label name");
}

TEST_F(PromQL, Metadata) {
  // The combined type "numeric,histogram" is reported as a histogram and plain "numeric" as a
  // gauge, while the text metric is left out of the result. Entries are grouped by the name
  // without its tags, so both cpu series share one key.
  findAnswers(R"([{"metric_name":"cpu|ST[host:a]","type":"numeric,histogram"},{"metric_name":"cpu|ST[host:b]","type":"numeric"},)"
              R"({"metric_name":"log","type":"text"},{"metric_name":"mem","type":"numeric","check_tags":["unit:bytes"]}])");
  PromQLMetadataQuery q{"10", "", ""};
  auto r = client_->PromQLMetadataQuery(&q);
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  const auto sent = node().Requests("/find/0/tags").back();
  EXPECT_EQ(sent.Header("X-Tolvar-Advisory-Limit"), "10");
  // Decoded, the query reads and(not(__type:text),and(__name:*)), so text metrics are excluded in
  // the request as well.
  EXPECT_NE(sent.Target.find("query=and%28not%28__type%3Atext%29%2Cand%28__name%3A%2A%29%29"), std::string::npos);
  EXPECT_EQ(dataOf(r),
            R"({"cpu":[{"__name":"cpu|ST[host:a]","__name__":"cpu","help":"","host":"a","type":"histogram","unit":""},)"
            R"({"__name":"cpu|ST[host:b]","__name__":"cpu","help":"","host":"b","type":"gauge","unit":""}],)"
            R"("mem":[{"__name":"mem","__name__":"mem","help":"","type":"gauge","unit":"bytes"}]})");
  // No metrics at all gives an empty object, not null.
  findAnswers("[]");
  EXPECT_EQ(dataOf(client_->PromQLMetadataQuery(&q)), "{}");
  q.Limit = "10x";
  EXPECT_EQ(client_->PromQLMetadataQuery(&q).Err->Text(), "invalid PromQL metadata query: invalid limit: 10x");
  q = {"", "", "bad"};
  EXPECT_EQ(client_->PromQLMetadataQuery(&q).Err->Text(), "invalid PromQL metadata query: invalid account_id: bad");
}

TEST(ConvertSeriesSelector, Forms) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(up{job="api",env!~"dev.*"})", "and(__name:" + Q("up") + ",and(" + Q("job") + ":" + Q("api") + "),not(" + Q("env") + ":" + R("dev.*") + "))"},
      {"up", "and(__name:" + Q("up") + ")"},
      {"{}", "and(and())"},
      {R"({job = "a"})", "and(and(" + Q("job ") + ":" + Q(" a") + "))"},
      {R"(up{job="a")", "and(__name:" + Q("up") + R"(job="a"))"},
      {R"({a=~"x\"y\\z\q"})", "and(and(" + Q("a") + ":" + R(R"(x"y\z\q)") + "))"},
      {R"({a!="x",b!c})", "and(not(" + Q("a") + ":" + Q("x") + "),and(" + Q("b!c") + "))"},
      {"  {a=\"unterminated}", "and(and(" + Q("a") + ":" + Q("unterminated") + "))"},
  };
  for (const auto& [selector, want] : cases) EXPECT_EQ(ConvertSeriesSelector(selector), want) << selector;
}

}  // namespace
}  // namespace tolvarkit
