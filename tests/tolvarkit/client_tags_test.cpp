/*
 * Checks tag search, tag categories and values, check tag updates and the written form of tags.
 * Search tests compare the exact request target, then decode canned items and counts. Updating
 * check tags is a read followed by a write, so its tests route both steps on the same path and
 * look at the last request. What encodeTags produces is also what an update posts, which ties the
 * table at the end to the update test.
 */
#include <nlohmann/json.hpp>

#include "client_fixture.h"
#include "json/json.h"
#include "tolvarkit/tags.h"

namespace tolvarkit {
namespace {

using namespace std::chrono_literals;
using dravik::fakes::LumbraAnswer;
using dravik::fakes::LumbraCluster;
using testing::ClientOf;

constexpr std::string_view kUUID = "8d4d8fb1-2b3c-4d5e-8f00-00000000abcd";

class Tags : public testing::SingleNodeClient {};

TEST_F(Tags, SearchQueryStringAndHeaders) {
  node().Route("GET", "/find/", LumbraAnswer{200, {}, "[]", false});
  ASSERT_TRUE(client_->FindTags(7, "and(host:a b)"));
  // Spaces become + and other reserved characters are percent-encoded. Activity and latest are
  // sent even as 0, while the limit header is left out when no limit is set.
  EXPECT_EQ(lastTarget("/find/7/tags"), "/find/7/tags?query=and%28host%3Aa+b%29&activity=0&latest=0");
  EXPECT_FALSE(node().Requests("/find/").back().HasHeader("X-Tolvar-Advisory-Limit"));

  FindTagsOptions o;
  o.Start = ValueTime(500ms);  // within the epoch's second: not sent
  o.End = ValueTime(1s);
  o.Activity = 1;
  o.Latest = 2;
  o.Limit = 100;
  ASSERT_TRUE(client_->FindTags(7, "q", &o));
  EXPECT_EQ(lastTarget("/find/7/tags"), "/find/7/tags?query=q&activity_end_secs=1&activity=1&latest=2");
  EXPECT_EQ(node().Requests("/find/").back().Header("X-Tolvar-Advisory-Limit"), "100");

  // Reset so that the limit, activity and latest of the previous step do not carry over.
  o = {};
  o.Start = ValueTime(1700000000s + 500ms);
  o.End = ValueTime(1700000100s);
  // Both End and EndStr are set; the string wins and the numeric end is not sent. The start keeps
  // its milliseconds, as 1700000000.500.
  o.EndStr = "now minus 1";
  ASSERT_TRUE(client_->FindTags(7, "q", &o));
  EXPECT_EQ(lastTarget("/find/7/tags"),
            "/find/7/tags?query=q&activity_start_secs=1700000000.500&activity_end_secs=now+minus+1&activity=0&latest=0");

  // A count-only search answers with an object in place of an array. Its count is 9 with a single
  // item listed, which shows that the number is read from the object and not from the list.
  node().Route("GET", "/find/", LumbraAnswer{200, {}, R"({"items":[{"uuid":"u"}],"count":9,"estimate":true})", false});
  o = {};
  o.CountOnly = 1;
  auto counted = client_->FindTags(7, "q", &o);
  ASSERT_TRUE(counted) << counted.error().Text();
  EXPECT_EQ(lastTarget("/find/7/tags"), "/find/7/tags?query=q&activity=0&latest=0&count_only=1");
  EXPECT_EQ(counted->Count, 9);
  EXPECT_TRUE(counted->Estimate);
  EXPECT_EQ(counted->Items.size(), 1u);
}

TEST_F(Tags, SearchItemsAndCountHeaders) {
  const std::string items =
      R"([{"uuid":"u1","check_tags":["a:b"],"metric_name":"cpu|ST[host:a]","type":"numeric","account_id":7,)"
      R"("activity":[[1,2]],"latest":{"numeric":[[17.9,null],[18,2.5]],"text":[[1,"up"]]}},{"uuid":"u2"},{"uuid":"u3"}])";
  // Without headers the count is the number of items, 3. Valid headers override it, and unreadable
  // ones are ignored without an error, falling back to 3 and false.
  const std::pair<dravik::fakes::HeaderFields, std::pair<std::int64_t, bool>> cases[] = {
      {{}, {3, false}},
      {{{"X-Tolvar-Search-Result-Count", "250"}, {"X-Tolvar-Search-Result-Count-Is-Estimate", "true"}}, {250, true}},
      {{{"X-Tolvar-Search-Result-Count", "abc"}, {"X-Tolvar-Search-Result-Count-Is-Estimate", "maybe"}}, {3, false}},
  };
  for (const auto& [headers, want] : cases) {
    node().Route("GET", "/find/", LumbraAnswer{200, headers, items, false});
    auto r = client_->FindTags(7, "q");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Count, want.first);
    EXPECT_EQ(r->Estimate, want.second);
    ASSERT_EQ(r->Items.size(), 3u);
  }
  // The route of the last case is still in place, so the same three items come back.
  auto r = client_->FindTags(7, "q");
  const FindTagsItem& first = r->Items[0];
  EXPECT_EQ(first.MetricName, "cpu|ST[host:a]");
  EXPECT_EQ(first.Activity, (std::vector<std::vector<std::int64_t>>{{1, 2}}));
  ASSERT_TRUE(first.Latest);
  // A fractional timestamp is cut, not rounded: 17.9 becomes 17. A null value is kept as an empty
  // optional, so the time of a missing reading is not lost.
  EXPECT_EQ(first.Latest->Numeric[0], (FindTagsLatestNumeric{17, std::nullopt}));
  EXPECT_EQ(first.Latest->Numeric[1], (FindTagsLatestNumeric{18, 2.5}));
  EXPECT_EQ(first.Latest->Text[0], (FindTagsLatestText{1, "up"}));
  // Tags, activity and latest are left out when absent, but name, type and account id are written
  // even when empty or 0.
  EXPECT_EQ(dravik::json::Write(FindTagsItemToJSON(r->Items[1])), R"({"uuid":"u2","metric_name":"","type":"","account_id":0})");

  // An entry must be a pair of time and value. A short array and a null both count as an invalid
  // length, and the message quotes the offending entry as compact JSON.
  const std::pair<std::string, std::string> bad[] = {
      {R"([{"latest":{"numeric":[["x",1]]}}])", "unable to decode latest numeric value, invalid timestamp: [\"x\",1]"},
      {R"([{"latest":{"text":[[1]]}}])", "unable to decode latest text value, invalid length: [1]"},
      {R"([{"latest":{"histogram":[null]}}])", "unable to decode latest histogram value, invalid length: null"},
      {R"([{"latest":{"numeric":[[1,"x"]]}}])", "unable to decode latest numeric value, invalid value: [1,\"x\"]"},
  };
  for (const auto& [body, message] : bad) {
    node().Route("GET", "/find/", LumbraAnswer{200, {}, body, false});
    auto failed = client_->FindTags(7, "q");
    ASSERT_FALSE(failed) << body;
    EXPECT_EQ(failed.error().Text(), "unable to decode Lumbra response: failed to decode JSON: " + message);
  }
}

TEST_F(Tags, CategoriesAndValues) {
  node().Route("GET", "/find/7/tag_cats", LumbraAnswer{200, {}, R"(["host","host"])", false});
  node().Route("GET", "/find/7/tag_vals", LumbraAnswer{200, {}, R"(["a","b"])", false});
  // The list is returned as the node sent it: the repeated host is not merged.
  EXPECT_EQ(*client_->FindTagCats(7, "and(__name:*)"), (std::vector<std::string>{"host", "host"}));
  EXPECT_EQ(lastTarget("/find/7/tag_cats"), "/find/7/tag_cats?query=and%28__name%3A%2A%29");
  EXPECT_EQ(*client_->FindTagVals(7, "q", "a b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lastTarget("/find/7/tag_vals"), "/find/7/tag_vals?query=q&category=a+b");
  // A number among the values fails the call; it is not turned into a string.
  node().Route("GET", "/find/7/tag_vals", LumbraAnswer{200, {}, R"([1])", false});
  EXPECT_FALSE(client_->FindTagVals(7, "q", "c"));
  node().Route("GET", "/find/7/tag_vals", LumbraAnswer{500, {}, "down", false});
  auto failed = client_->FindTagVals(7, "q", "c");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("error returned from Lumbra ("));
}

TEST_F(Tags, CheckTagsReadUpdateAndClear) {
  const std::string path = "/meta/check/tag/" + std::string(kUUID);
  // The answer is an object keyed by check uuid. Doubled braces are fmt's way to write literal
  // ones.
  node().Route("GET", path, LumbraAnswer{200, {}, fmt::format(R"({{"{}":["a:b","x:y"]}})", kUUID), false});
  node().Route("POST", path, LumbraAnswer{200, {}, "", false});
  node().Route("DELETE", path, LumbraAnswer{200, {}, "", false});
  auto tags = client_->GetCheckTags(kUUID);
  ASSERT_TRUE(tags) << tags.error().Text();
  EXPECT_EQ(tags->at(std::string(kUUID)), (std::vector<std::string>{"a:b", "x:y"}));

  auto n = client_->UpdateCheckTags(kUUID, {"a:b", "c:d<"});
  ASSERT_TRUE(n) << n.error().Text();
  // The wanted tags are all sent under add, even a:b which the check already has, and x:y is
  // removed because it is no longer wanted. The result counts both lists: 2 + 1 = 3.
  EXPECT_EQ(*n, 3);
  auto posted = node().Requests(path);
  ASSERT_EQ(posted.back().Method, "POST");
  // The value d< holds a character that is not allowed as is, so it travels as base64, ZDw=.
  EXPECT_EQ(posted.back().Body, "{\"add\":[\"a:b\",\"c:b\\\"ZDw=\\\"\"],\"remove\":[\"x:y\"]}\n");

  // An empty list means that no tags should remain, so the client sends a DELETE and reports 0
  // changes.
  EXPECT_EQ(*client_->UpdateCheckTags(kUUID, {}), 0);
  EXPECT_EQ(node().Requests(path).back().Method, "DELETE");

  // A key in another letter case is not the check's.
  const std::string upper = "8D4D8FB1-2B3C-4D5E-8F00-00000000ABCD";
  node().Route("GET", "/meta/check/tag/" + upper, LumbraAnswer{200, {}, fmt::format(R"({{"{}":[]}})", kUUID), false});
  // The answer holds only the lower-case key, so the lookup fails and nothing is posted; a
  // mismatch must not pass for a check without tags.
  auto missing = client_->UpdateCheckTags(upper, {"a:b"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to retrieve existing check tags: " + upper);

  node().ClearRequests();
  auto invalid = client_->GetCheckTags("not-a-uuid");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Text().starts_with("invalid check uuid: "));
  EXPECT_FALSE(client_->DeleteCheckTags("x"));
  // Both bad ids were turned down locally, before any request.
  EXPECT_EQ(node().Hits(), 0u);

  // The GET route still works, so the failure comes from the second step and the error says so.
  node().Route("POST", path, LumbraAnswer{500, {}, "no", false});
  auto failed = client_->UpdateCheckTags(kUUID, {"a:b"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("unable to post tags update: error returned from Lumbra"));
}

TEST(EncodeTags, WrittenForm) {
  // A tag splits at its first colon, so the url value keeps its later ones. Parts with characters
  // outside the allowed set become b"..." in base64: "a b" gives YSBi. The sets differ: = may
  // stand in a value but not in a category, so a=b is encoded there as YT1i. Non-ASCII text is
  // encoded from its UTF-8 bytes, parts already in base64 stay untouched, an empty tag is dropped
  // and a lone category gains a colon.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"host:web-1", "env", ""}, {"host:web-1", "env:"}},
      {{"host:a b"}, {"host:b\"YSBi\""}},
      {{"url:http://x?a=b"}, {"url:http://x?a=b"}},
      {{"a=b:c"}, {"b\"YT1i\":c"}},
      {{"b\"aG9zdA==\":b\"YQ==\""}, {"b\"aG9zdA==\":b\"YQ==\""}},
      {{"cat:"}, {"cat:"}},
      {{"h\xc3\xa9:v"}, {"b\"aMOp\":v"}},
  };
  for (const auto& [in, want] : cases) {
    auto got = encodeTags(in);
    ASSERT_TRUE(got) << in[0];
    EXPECT_EQ(*got, want) << in[0];
  }
  // A value may be empty, a category may not.
  auto empty = encodeTags({":v"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid tag passed: :v");
  // aG9z decodes to the bytes 104 111 115 before the ! at index 4 stops it; the message shows
  // both.
  auto broken = encodeTags({"b\"aG9z!\":v"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "invalid base64 tag category: [104 111 115] illegal base64 data at input byte 4");
  // The bad character is at index 7. Only the first full group of four was decoded, so the bytes
  // shown are the same as above.
  broken = encodeTags({"c:b\"aG9zdA=!\""});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "invalid base64 tag value: [104 111 115] illegal base64 data at input byte 7");
}

}  // namespace
}  // namespace tolvarkit
