// The bundle record's JSON: unset values as null and the two members left out when empty, the
// reader with the configuration's own rules and failures, numbers kept in range, and the clearing
// of read-only fields.
#include <gtest/gtest.h>

#include "check/bundle.h"
#include "support/streamed.h"

namespace dravik::check {
namespace {

// Parses the text and hands the document to FromJSON, so a returned error comes from the record's
// reader. Text that does not parse is reported as a test failure together with the text. EXPECT is
// used because ASSERT cannot return from a function that has a result.
errors::Result<CheckBundle> Read(std::string_view text) {
  auto doc = json::Read(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return CheckBundle::FromJSON(*doc);
}

// The two members left out when empty are _check_status and metric_limit; neither appears in the
// first expected text. The other unset members must be written as null, so a client can count on
// finding the keys.
TEST(BundleRecordTest, WritesUnsetValuesAsNull) {
  CheckBundle empty;
  EXPECT_EQ(json::Write(empty.ToJSON()),
            R"({"_cid":"","_check_uuids":null,"_checks":null,"_created":null,"_last_modified":null,)"
            R"("_last_modified_by":null,"_reverse_connection_urls":null,"brokers":null,"config":null,)"
            R"("display_name":null,"metric_filters":null,"metrics":null,"notes":null,"period":null,"status":null,)"
            R"("tags":null,"target":null,"timeout":null,"type":null})");

  // The input includes a member named unknown, which the reader must pass over without failing.
  auto b = Read(R"({"brokers":["/broker/1"],"config":{"url":"https://a/","method":"GET","n":60},
                    "display_name":"web","metric_filters":[["allow","^a$","tags","env:prod"]],"metric_limit":5,
                    "metrics":[{"name":"duration","type":"numeric","status":"active","units":"ms"}],
                    "period":60,"status":"active","tags":[],"target":"a","timeout":2.5,"type":"http",
                    "_check_status":["ok"],"unknown":{"x":1}})");
  ASSERT_TRUE(b.has_value()) << b.error().Msg;
  // The keys come back as url, method, n, the order they were read in. Sorting them would put
  // method first.
  EXPECT_EQ(b->Configuration->MarshalJSON(), R"({"url":"https://a/","method":"GET","n":60})");
  const std::string out = json::Write(b->ToJSON());
  EXPECT_NE(out.find(R"("_check_status":["ok"])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("config":{"url":"https://a/","method":"GET","n":60})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("metric_limit":5,"metrics":[{"name":"duration","type":"numeric","status":"active","units":"ms"}])"),
            std::string::npos)
      << out;
  // Tags sent as an empty list stay an empty list, which keeps them distinct from tags that were
  // never set and are written as null.
  EXPECT_NE(out.find(R"("tags":[],"target":"a","timeout":2.5,"type":"http")"), std::string::npos) << out;
}

// A bundle can be streamed directly or turned into a document and then written. Both ways must
// give the same bytes, so a member added to one writer has to be added to the other in the same
// place and form.
TEST(BundleRecordTest, WrittenStraightAsTheDocumentWrites) {
  // Starts with one default bundle, so the comparison also covers a record with nothing set.
  std::vector<CheckBundle> bundles(1);
  // The values are ones where two writers could easily part: characters special in HTML, an
  // accented letter, escaped quotes, nested lists and objects, an empty inner list, a number in
  // exponent form, and U+2028, which some JSON writers escape.
  for (const char* text : {
           R"({"brokers":["/broker/1"],"config":{"url":"https://a/?q=<x>&y","method":"GET","n":60,"f":0.5,
               "l":[1,"two",null],"m":{"k":true}},"display_name":"w\u00e9b \"1\"","metric_filters":[["allow","^a$"],[]],
               "metric_limit":5,"metrics":[{"name":"duration","type":"numeric","status":"active","units":"ms"},
               {"name":"b","type":"text","status":"available","tags":["x:y"]}],"period":60,"status":"active",
               "tags":[],"target":"a","timeout":2.5,"type":"http","_check_status":["ok"],"_created":10,
               "_checks":["/check/1"],"_check_uuids":["u"],"_last_modified":11,"_last_modified_by":"/user/2",
               "_reverse_connection_urls":[]})",
           R"({"config":{},"metrics":[],"timeout":1e-7,"period":-1,"display_name":"\u2028"})",
       }) {
    auto b = Read(text);
    ASSERT_TRUE(b.has_value()) << text;
    bundles.push_back(std::move(*b));
  }
  // A key the configuration holds twice keeps its first place and its last value in the document.
  CheckBundle twice;
  // The items a=1, b=2, a="last" must come out as a="last" followed by b=2. A writer that simply
  // walked the items would emit a twice.
  twice.Configuration = Config{.Items = {{"a", 1}, {"b", 2}, {"a", "last"}}};
  twice.Metrics = std::vector<Metric>{{.Name = "m", .Result = "noop"}};
  bundles.push_back(std::move(twice));
  for (const auto& b : bundles) EXPECT_EQ(testsupport::Streamed(b), json::Write(b.ToJSON()));
}

TEST(BundleRecordTest, ReaderFailures) {
  // The large numbers are one past the edge of their type: 9223372036854775807 is the highest
  // 64-bit value, for period, and 2147483647 the highest 32-bit one, for metric_limit. They must
  // be refused, not wrapped or cut. 1.5 fails for period because it is not whole, while timeout
  // accepts fractions.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"config":{"":null}})", "unexpected null"},
      {R"({"config":[1]})", "invalid JSON type"},
      {R"({"period":"60"})", "invalid period value: expected a whole number in range"},
      {R"({"period":9223372036854775808})", "invalid period value: expected a whole number in range"},
      {R"({"period":1.5})", "invalid period value: expected a whole number in range"},
      {R"({"metric_limit":2147483648})", "invalid metric_limit value: expected a whole number in range"},
      {R"({"brokers":[1]})", "invalid brokers value: expected a list of texts"},
      {R"({"metric_filters":["allow"]})", "invalid metric_filters value: expected a list of lists of texts"},
      {R"({"timeout":"5"})", "invalid timeout value: expected a number"},
  };
  for (const auto& [in, want] : cases) {
    auto b = Read(in);
    ASSERT_FALSE(b.has_value()) << in;
    EXPECT_EQ(b.error().Msg, want) << in;
  }
  // A null configuration means unset and is no error, unlike a null under an empty key inside it.
  // The reader also accepts -60, since it checks that a period fits its type and not whether it is
  // sensible; the save rules do that.
  auto nullConfig = Read(R"({"config":null,"period":-60})");
  ASSERT_TRUE(nullConfig.has_value());
  EXPECT_FALSE(nullConfig->Configuration.has_value());
  EXPECT_EQ(nullConfig->Period, -60);
}

TEST(BundleRecordTest, NullReadOnlyKeepsCreated) {
  auto b = Read(R"({"_cid":"/check_bundle/5","_checks":["/check/1"],"_check_uuids":["u"],"_created":10,
                    "_last_modified":11,"_last_modified_by":"/user/2","_reverse_connection_urls":["r"],
                    "_check_status":["s"],"display_name":"x"})");
  ASSERT_TRUE(b.has_value());
  // These two are set by hand because the text above does not supply them. They must be cleared
  // along with the fields that were read.
  b->AccountID = 3;
  b->GroupsAffected = {4};
  b->NullReadOnly();
  EXPECT_EQ(b->CID, "");
  EXPECT_EQ(b->AccountID, 0);
  EXPECT_FALSE(b->Checks || b->CheckUUIDs || b->LastModified || b->LastModifiedBy || b->ReverseConnectionURLs);
  EXPECT_TRUE(b->CheckStatus.empty() && b->GroupsAffected.empty());
  // Created is the exception among the underscore members: it survives the clearing, as do
  // ordinary fields such as the display name.
  EXPECT_EQ(b->Created, 10);
  EXPECT_EQ(b->DisplayName, "x");
}

}  // namespace
}  // namespace dravik::check
