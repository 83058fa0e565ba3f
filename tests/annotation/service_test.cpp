// The annotation record's reader and rules, and the service over real PostgreSQL with a stand-in
// metric service that knows one metric.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "annotation/annotation.h"
#include "config/keys_auth.h"
#include "config/store.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "support/store_fixture.h"

namespace dravik::annotation {
namespace {

// Knows only the metric cpu of check 9; records every lookup.
class KnownMetrics final : public MetricService {
 public:
  // The request is recorded before it is judged, so lookups that fail are counted too. Anything
  // but cpu of check 9 gives a not found error, which the service reports as an unknown metric.
  errors::Result<metric::Metric> GetMetricByID(const request::Context&, metric::IDRequest& req) override {
    asked.push_back(req);
    if (req.CheckID == 9 && req.MetricName == "cpu") return metric::Metric{.CID = "/metric/9_cpu"};
    return std::unexpected(errors::New(errors::ErrNotFound, "metric not found"));
  }
  // Kept in call order; the tests rely on both its length and its positions.
  std::vector<metric::IDRequest> asked;
};

// The parse result is dereferenced without a check, so the text must be well-formed JSON even
// where the record is expected to be refused.
errors::Result<Annotation> read(const std::string& text) { return Annotation::UnmarshalJSON(*json::Read(text)); }

TEST(AnnotationRecordTest, ReaderAndFormRules) {
  // A time may be a text of digits or a number, and a fraction is cut off: 200.9 becomes 200,
  // where rounding would give 201. The unknown key "other" is skipped without an error.
  auto a = read(R"({"start":"100","stop":200.9,"title":"t","rel_metrics":["9_cpu"],"other":{}})");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->Start, std::optional<std::int64_t>(100));
  EXPECT_EQ(a->Stop, std::optional<std::int64_t>(200));
  // Messages show the offending value in a fixed text form: null as <nil> and a list in brackets
  // with spaces, so [1,null,"x"] reads [1 <nil> x]. Exponent notation in a text, as in "1e5", is
  // not accepted as a time.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"start":"1e5"})", "invalid annotation start: 1e5"},
      {R"({"title":null})", "invalid annotation title: <nil>"},
      {R"({"stop":[1]})", "invalid annotation stop: [1]"},
      {R"({"stop":[1,null,"x"]})", "invalid annotation stop: [1 <nil> x]"},
      {R"({"category":"  "})", "invalid annotation category: must not be blank"},
      {R"({"_cid":"/graph/1"})", "invalid annotation _CID: /graph/1"},
      {R"({"_last_modified_by":"/user/x"})", "invalid annotation _last_modified_by: /user/x"},
      {R"({"rel_metrics":["ab_cpu"]})", "invalid annotation rel_metrics: ab_cpu"},
      {R"({"rel_metrics":[5]})", "invalid annotation rel_metrics: 5"},
  };
  for (const auto& [text, message] : refused) {
    auto bad = read(text);
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_EQ(bad.error().Msg, message);
  }
  // Valid JSON that is not an object is refused as a whole, before any field is looked at.
  auto list = read("[1]");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Msg, "unable to decode annotation value from JSON data");
  // An empty record still writes each key: unset optional fields become null, but rel_metrics
  // becomes an empty list.
  EXPECT_EQ(json::Write(Annotation{}.ToJSON()),
            "{\"_cid\":\"\",\"_created\":0,\"_last_modified\":0,\"_last_modified_by\":\"\",\"category\":null,"
            "\"description\":null,\"rel_metrics\":[],\"start\":null,\"stop\":null,\"title\":null}");
}

class AnnotationServiceTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the helper would only leave the helper; the macro makes SetUp stop as
    // well, before conn_ is used.
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    // The signing method and key must be set before Caller makes its first token.
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "annotation-test-hmac-key");
    service_ = NewService(nullptr, conn_, metrics_);
    ASSERT_NE(service_, nullptr);
  }
  // Builds a context carrying a signed token for the given account, the way the service learns who
  // is calling. User 3 is fixed here and comes back as "/user/3" in saved records. If signing
  // failed, the token would be an empty text.
  request::Context Caller(std::int32_t account) const {
    request::TokenClaims claims{.AccountID = account, .UserID = 3, .Perm = request::PermSuper};
    return request::Context().WithValue(request::CtxKeyJWT, request::CreateToken(request::Context(), &claims).value_or(""));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; on failure the
  // test goes on with an empty record.
  Annotation Body(const std::string& text) {
    auto a = read(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(Annotation{});
  }

  // The test and the service share this object, so the lookups the service makes can be read here.
  std::shared_ptr<KnownMetrics> metrics_ = std::make_shared<KnownMetrics>();
  std::shared_ptr<Service> service_;
};

TEST_F(AnnotationServiceTest, RelatedMetricsAreConfirmed) {
  const auto ctx = Caller(1);
  auto saved = service_->SaveAnnotation(ctx, Body(R"({"category":"ops","title":"t","start":1,"stop":2,"rel_metrics":["9_cpu"]})"));
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->RelatedMetrics, (std::vector<std::string>{"9_cpu"}));
  EXPECT_EQ(saved->LastModifiedBy, "/user/3");
  // The entry "9_cpu" is split at the underscore into check 9 and the name cpu, and is asked for
  // once.
  ASSERT_EQ(metrics_->asked.size(), 1u);
  EXPECT_EQ(metrics_->asked[0].CheckID, 9);

  // "12" has no metric name and 4294967296 is 2^32, too large for a 32-bit id, so both are invalid
  // without a lookup. The last two are well formed, are asked for, and come back unknown.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"12", "invalid annotation rel_metrics: invalid metric: 12"},
      {"4294967296_cpu", "invalid annotation rel_metrics: invalid metric: 4294967296_cpu"},
      {"0_cpu", "invalid annotation rel_metrics: unknown metric: 0_cpu"},
      {"9_mem", "invalid annotation rel_metrics: unknown metric: 9_mem"},
  };
  for (const auto& [entry, message] : refused) {
    Annotation a = *saved;
    a.RelatedMetrics = std::vector<std::string>{entry};
    auto bad = service_->SaveAnnotation(ctx, a);
    ASSERT_FALSE(bad.has_value()) << entry;
    EXPECT_EQ(bad.error().Msg, message);
  }
  // Position 1 is the first lookup after the successful save, made for "0_cpu"; an id of 0 is
  // passed on as the text "0" in CheckUUID.
  EXPECT_EQ(metrics_->asked[1].CheckUUID, "0");

  // An empty list asks nothing and clears; no list clears too.
  Annotation cleared = *saved;
  cleared.RelatedMetrics = std::vector<std::string>{};
  // The count is taken before the save so that the comparison below proves no lookup was made.
  const auto asked = metrics_->asked.size();
  auto none = service_->SaveAnnotation(ctx, cleared);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->RelatedMetrics->empty());
  EXPECT_EQ(metrics_->asked.size(), asked);

  // A service without a metric service cannot confirm the entry "9_cpu", so it refuses the save
  // with 500 and does not store an unconfirmed name.
  auto blind = NewService(nullptr, conn_, nullptr);
  auto unavailable = blind->SaveAnnotation(ctx, *saved);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().Msg, "metric service not initialized for annotation service");
  EXPECT_EQ(unavailable.error().Status, 500);
}

TEST_F(AnnotationServiceTest, ReadsAndDeletesWithinTheAccount) {
  auto theirs = service_->SaveAnnotation(Caller(2), Body(R"({"category":"ops","title":"t","start":1,"stop":2})"));
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Text();
  // "/annotation/" has 12 characters, so the rest of the CID is the number.
  const std::int32_t id = std::stoi(theirs->CID.substr(12));
  // Another account's annotation is reported as not found, which gives no hint that it exists; the
  // read by its owner below shows that it was not deleted.
  auto missing = service_->DeleteAnnotation(Caller(1), id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Msg, "annotation not found");
  EXPECT_TRUE(service_->GetAnnotationByID(Caller(2), id).has_value());
  EXPECT_EQ(service_->GetAnnotationByID(Caller(1), 0).error().Msg, "invalid id: 0");

  auto list = service_->GetAnnotations(Caller(1), "");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->List.empty());
  EXPECT_FALSE(list->More);
  auto theirList = service_->GetAnnotations(Caller(2), "size=5");
  ASSERT_TRUE(theirList.has_value());
  ASSERT_EQ(theirList->List.size(), 1u);
  // The record was saved without rel_metrics, yet the list answers a present value and not an
  // absent one.
  EXPECT_TRUE(theirList->List[0].RelatedMetrics.has_value());
  auto deleted = service_->DeleteAnnotation(Caller(2), id);
  ASSERT_TRUE(deleted.has_value());
  // The value returned is the number of annotations deleted.
  EXPECT_EQ(*deleted, 1);
}

}  // namespace
}  // namespace dravik::annotation
