// The fetch reader and writer, the graph series of a result, and fetches over a fake gateway view.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/keys_auth.h"
#include "config/store.h"
#include "data/df4_result.h"
#include "data/caller.h"
#include "data/fake_lumbra.h"
#include "data/fetch.h"
#include "data/service.h"
#include "request/accessors.h"
#include "request/jwt.h"
#include "support/recording_log.h"

namespace dravik::data {
namespace {

using namespace std::chrono;

// Checks a fetch from its JSON text to the answer handed back. The first tests cover
// ParseFetchQuery() and the form a query takes in logs, building their input from these shared
// streams and reduce members through body(). The next turns a hand-built result into graph series.
// The last runs the service over FakeLumbra, where the caller's account, the tags of each check
// and the preset fetch answer decide the outcome. A share key runs through several tests and must
// not surface in errors or logs.
const std::string kStreams = R"("streams":[{"uuid":"u1","name":"cpu","kind":"numeric","label":"a"}],)"
                             R"("reduce":[{"label":"r","method":"pass"}])";

// The head must hold at least one member, since a comma always follows it.
std::string body(const std::string& head) { return "{" + head + "," + kStreams + "}"; }

TEST(ParseFetchQuery, Members) {
  // Covers the lenient side of the reader: text after the closing brace is ignored, a negative
  // count is accepted, and the format is trimmed and lower-cased. Fractions below a millisecond do
  // not survive, so .1234 becomes 123 ms and 60.0005 becomes exactly 60 s.
  auto q = ParseFetchQuery(body(R"("start":1700000000.1234,"period":60.0005,"count":-3,"format":" HighChartV1 ")") +
                           " trailing text");
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->Start, PointTime(seconds(1700000000) + milliseconds(123)));
  EXPECT_EQ(q->Period, seconds(60));
  EXPECT_EQ(q->Count, -3);
  EXPECT_EQ(q->Format, "highchartv1");
  ASSERT_EQ(q->Streams.size(), 1u);
  EXPECT_EQ(q->Streams[0].Label, "a");
  EXPECT_EQ(q->Reduce[0].Method, "pass");

  auto quarter = ParseFetchQuery(body(R"("start":5,"period":0.25,"count":1)"));
  ASSERT_TRUE(quarter);
  EXPECT_EQ(quarter->Period, milliseconds(250));
  // A period too large for nanoseconds is clamped to the maximum, whereas a start of the same size
  // is refused in the next test.
  auto huge = ParseFetchQuery(body(R"("start":5,"period":1e300,"count":1)"));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->Period, nanoseconds::max());
}

TEST(ParseFetchQuery, Refusals) {
  // Each case is the body, the expected code name and the expected beginning of the inner message.
  // A start of 0 counts as missing, just like an absent one.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {body(R"("period":60,"count":1)"), "InvalidParameter", "fetch query missing start: "},
      {body(R"("start":0,"period":60,"count":1)"), "InvalidParameter", "fetch query missing start: "},
      {body(R"("start":5,"count":1)"), "InvalidParameter", "fetch query missing period: "},
      {body(R"("start":5,"period":60)"), "InvalidParameter", "fetch query missing count: "},
      {R"({"start":5,"period":60,"count":1,"reduce":[{}]})", "InvalidParameter",
       "fetch query requires at least one stream: "},
      {R"({"start":5,"period":60,"count":1,"streams":[{}],"reduce":[]})", "InvalidParameter",
       "fetch query requires at least one reduce: "},
      {body(R"("start":1e300,"period":60,"count":1)"), "InvalidValue", "unable to parse timestamp "},
      {body(R"("start":"5","period":60,"count":1)"), "InvalidValue", ""},
      {body(R"("start":5,"period":60,"count":1.5)"), "InvalidValue", ""},
      {R"([1])", "InvalidValue", ""},
      {R"("text")", "InvalidValue", ""},
      {"null", "InvalidValue", ""},
      {"", "InvalidValue", ""},
      {"{", "InvalidValue", ""},
  };
  for (const auto& [text, code, inner] : cases) {
    auto q = ParseFetchQuery(text);
    ASSERT_FALSE(q) << text;
    EXPECT_EQ(q.error().Msg, "invalid query " + text) << text;
    EXPECT_EQ(q.error().CodeName, code) << text;
    EXPECT_EQ(q.error().Status, 400) << text;
    // An empty third field means the case makes no claim about the inner error, as for text that
    // is not valid JSON.
    if (!inner.empty()) {
      ASSERT_TRUE(q.error().Unwrap()) << text;
      EXPECT_TRUE(q.error().Unwrap()->Msg.starts_with(inner)) << q.error().Unwrap()->Msg;
    }
  }
  // The inner message names the body as received.
  const std::string missing = R"({"period":60,"count":1,)" + kStreams + "}";
  EXPECT_EQ(ParseFetchQuery(missing).error().Unwrap()->Msg, "fetch query missing start: " + missing);
}

TEST(FetchQuery, LogFormRedactsTheShareKey) {
  auto q = ParseFetchQuery(body(R"("start":1700000000.25,"period":1.5,"count":2,"share_id":"s3cret")"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ShareID, "s3cret");
  // The same start has two forms: Timestamp() gives text padded to three decimals, while the JSON
  // below holds the number 1700000000.25.
  EXPECT_EQ(q->Timestamp(), "1700000000.250");
  EXPECT_EQ(json::Write(*q->MarshalJSON()),
            R"({"start":1700000000.25,"period":1.5,"count":2,"streams":[{"uuid":"u1","name":"cpu","kind":"numeric",)"
            R"("label":"a","transform":""}],"reduce":[{"label":"r","method":"pass"}],"share_id":"[REDACTED]"})");
  // An untouched query writes its lists as null and has no share_id member, so the redaction mark
  // appears just when a key was given.
  FetchQuery empty;
  EXPECT_EQ(json::Write(*empty.MarshalJSON()), R"({"start":0,"period":0,"count":0,"streams":null,"reduce":null})");

  // Refusals quote the body, so a body refused for its start of 0 would carry the key into the
  // error text if it were not masked there.
  auto refused = ParseFetchQuery(R"({"share_id": "s3cret", "start": 0})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().find("s3cret"), std::string::npos) << refused.error().Text();
}

// Two rows from 1000 s, 60 s apart, with one column per kind. The "other" column holds a single
// value and the last column none, so column lengths need not match the count.
DF4Result graphResult() {
  DF4Result r;
  r.Head = {2, 1000, 60, {}, {}, ""};
  using V = tolvarkit::DF4Value;
  r.Meta = {{"numeric", "a", {"t:1"}}, {"histogram", "h", {}}, {"text", "x", {}}, {"other", "o", {}},
            {"numeric", "none", {}}};
  r.Data = {tolvarkit::DF4Data({V(1.5), V("no")}),
            tolvarkit::DF4Data({V(V::Object{{"b", V(2.9)}, {"c", V("d")}}), V()}),
            tolvarkit::DF4Data({V(V::List{V(V::List{V(250.0), V("up")})}), V("down")}),
            tolvarkit::DF4Data({V(1.0)}), tolvarkit::DF4Data()};
  return r;
}

TEST(GraphResults, SeriesPerColumn) {
  FetchQuery q;
  // Columns are joined to streams by label, and the first match wins: "a" takes u1 rather than u2,
  // and "zz" matches nothing. A column without a stream gets an empty uuid and its label as the
  // name.
  q.Streams = {{"u0", "other-name", "numeric", "zz", "", {}},
               {"u1", "cpu", "numeric", "a", "rate", {"p"}},
               {"u2", "cpu-again", "numeric", "a", "", {}}};
  auto series = graphResult().GraphResults(q);
  ASSERT_TRUE(series) << series.error().Text();
  // Times are in milliseconds here. The pair [250, "up"] at 1000 s lands on 1000250, while the
  // plain "down" keeps its row's time, 1060000. Histogram counts lose their fraction, so 2.9
  // becomes 2, and the bucket holding text is dropped. The numeric column's "no" becomes null.
  EXPECT_EQ(json::Write(*GraphResultsToJSON(*series)),
            R"([{"uuid":"u1","name":"cpu","kind":"numeric","label":"a","tags":["t:1"],"transform":"rate",)"
            R"("transform_params":["p"],"data":[[1000000,1.5],[1060000,null]]},)"
            R"({"uuid":"","name":"h","kind":"histogram","label":"h","data":[[1000000,60,{"b":2}],[1060000,60,null]]},)"
            R"({"uuid":"","name":"x","kind":"text","label":"x","data":[[1000250,"up"],[1060000,"down"]]},)"
            R"({"uuid":"","name":"o","kind":"other","label":"o","data":[null]},)"
            R"({"uuid":"","name":"none","kind":"numeric","label":"none","data":null}])");

  DF4Result mismatch = graphResult();
  mismatch.Data.pop_back();
  auto refused = mismatch.GraphResults(q);
  ASSERT_FALSE(refused);
  // The lengths are given as data first, then meta: four columns against five entries.
  EXPECT_EQ(refused.error().Msg, "invalid df4_result data length: [4 5]");
  EXPECT_EQ(refused.error().Status, 400);

  // A count of 0 still gives one series per column. A result with no columns at all succeeds
  // without a value instead, and that is written as null.
  DF4Result zero = graphResult();
  zero.Head.Count = 0;
  ASSERT_EQ(zero.GraphResults(q)->value().size(), 5u);
  EXPECT_FALSE(*DF4Result{}.GraphResults(q));
  EXPECT_EQ(json::Write(*GraphResultsToJSON(std::nullopt)), "null");
}

class FetchServiceTest : public ::testing::Test {
 protected:
  // The order matters: the signing settings must follow the store reset, which would clear them,
  // and precede CallerOf(), which signs the caller's token with them.
  void SetUp() override {
    config::ResetStore();
    testing::UseSigningKey();
    svc_ = NewService(log_, gateway_, nullptr);
    ctx_ = testing::CallerOf(10, request::PermRead);
    auto q = ParseFetchQuery(
        R"({"start":1000,"period":60,"count":2,"share_id":"s3cret","reduce":[{"label":"r","method":"pass"}],)"
        R"("streams":[{"uuid":"c1","label":"a"},{"uuid":"c2","label":"b"},{"uuid":"c3","label":"c"}]})");
    ASSERT_TRUE(q);
    query_ = *q;
  }
  // Resets the store again so the signing settings do not reach tests that run later in the
  // process.
  void TearDown() override { config::ResetStore(); }

  std::shared_ptr<testsupport::RecordingLog> log_ = std::make_shared<testsupport::RecordingLog>();
  // Shared with the service, so a test can change tags and answers after the service has been
  // built.
  std::shared_ptr<testing::FakeLumbra> gateway_ = std::make_shared<testing::FakeLumbra>();
  std::shared_ptr<Service> svc_;
  request::Context ctx_;
  FetchQuery query_;
};

TEST_F(FetchServiceTest, EveryStreamOwnedBeforeTheFetch) {
  // The second check belongs to account 11 and the caller is account 10. Tags are read in stream
  // order and the first foreign check ends the request, hence two tag reads, none for c3, and no
  // fetch.
  gateway_->tags = {{"c1", {"__account:10"}}, {"c2", {"__account:11"}}, {"c3", {"__account:10"}}};
  auto refused = svc_->FetchData(ctx_, query_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Msg, "check uuid not found");
  EXPECT_EQ(gateway_->fetches, 0);
  EXPECT_EQ(gateway_->tagReads, 2);

  gateway_->tags["c2"] = {"__account:10"};
  lumbra::DF4Response response;
  response.Head = {2, 1000, 60, {}, {}, ""};
  response.Meta = {{"numeric", "a", {}}};
  response.Data = {tolvarkit::DF4Data({tolvarkit::DF4Value(tolvarkit::DF4Value::List{}), tolvarkit::DF4Value(2.0)})};
  gateway_->fetchAnswer = response;
  auto result = svc_->FetchData(ctx_, query_);
  ASSERT_TRUE(result) << result.error().Text();
  // The query carries no account; 10 comes from the caller's token.
  EXPECT_EQ(gateway_->fetchAccount, 10);
  EXPECT_EQ(gateway_->fetchRecord->Start, lumbra::ValueTime(seconds(1000)));
  EXPECT_EQ(gateway_->fetchRecord->Streams.size(), 3u);
  EXPECT_EQ(json::Write(*(*result)->ToJSON()),
            R"({"head":{"count":2,"start":1000,"period":60},"meta":[{"kind":"numeric","label":"a"}],)"
            R"("data":[[null,2]]})");

  auto graph = svc_->FetchDataGraph(ctx_, query_);
  ASSERT_TRUE(graph);
  // The label "a" leads back to stream c1, which has no name of its own. The name stays empty
  // here, because the label replaces it just for columns without a stream.
  EXPECT_EQ(json::Write(*GraphResultsToJSON(*graph)),
            R"([{"uuid":"c1","name":"","kind":"numeric","label":"a","data":[[1000000,null],[1060000,2]]}])");

  gateway_->fetchAnswer = std::unexpected(errors::New(errors::ErrDatabase, "unable to fetch data"));
  EXPECT_EQ(svc_->FetchData(ctx_, query_).error().Msg, "unable to fetch data");
  EXPECT_TRUE(log_->Find("unable to execute fetch request"));
  // Without this the loop below would pass on an empty log. The log covers every call of this
  // test, the refused one included, and each line's message, error and data are searched for the
  // key.
  ASSERT_FALSE(log_->Lines().empty());
  for (const auto& line : log_->Lines()) {
    std::string all = line.message + line.error;
    for (const auto& [k, v] : line.data) all += k + v.dump();
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace dravik::data
