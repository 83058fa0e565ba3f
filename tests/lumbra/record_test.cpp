// The cluster record's JSON form, as the cluster service's cache entries hold it.
#include <gtest/gtest.h>

#include "lumbra/cluster.h"

namespace dravik::lumbra {
namespace {

// Checks the JSON text of a Cluster in both directions: JSON() must match the expected bytes, and
// DecodeCluster must give back an equal record from that text. The remaining inputs fix how the
// decoder treats unknown keys, nulls and values of the wrong type.
TEST(ClusterRecord, WritesNonEmptyFieldsInOrderWithEscapesAndALineFeed) {
  struct Case {
    Cluster record;
    std::string json;
  } cases[] = {
      {{3, 0, {"a:8112", "b:8112"}, std::nullopt}, "{\"tolvar_cluster_id\":3,\"hosts\":[\"a:8112\",\"b:8112\"]}\n"},
      {{3, 7, {}, std::string()}, "{\"tolvar_cluster_id\":3,\"owner_account_id\":7,\"description\":\"\"}\n"},
      {{0, 0, {}, std::string("<a&b>")}, "{\"description\":\"\\u003ca\\u0026b\\u003e\"}\n"},
      {{}, "{}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.record.JSON(), c.json);
}

TEST(ClusterRecord, ReadsBackTheFirstValueSkippingUnknownKeys) {
  Cluster c{5, 2, {"http://x:1"}, std::string("main")};
  auto back = DecodeCluster(c.JSON() + "trailing text");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, c);

  auto extra = DecodeCluster(R"({"tolvar_cluster_id":4,"region":"eu","hosts":null,"description":null})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(**extra, (Cluster{4, 0, {}, std::nullopt}));

  // Success and presence are separate layers: a bare null decodes without an error but holds no
  // record, while malformed text gives an error.
  auto null = DecodeCluster("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_FALSE(null->has_value());
}

TEST(ClusterRecord, RefusesValuesOfTheWrongShape) {
  // 4294967296 is 2^32: an id cut down to 32 bits would read as 0 and pass for an absent one.
  for (const char* text : {"", "[1]", R"({"tolvar_cluster_id":"3"})", R"({"tolvar_cluster_id":1.5})",
                           R"({"tolvar_cluster_id":4294967296})", R"({"hosts":"a:1"})", R"({"hosts":[1]})",
                           R"({"description":5})"}) {
    EXPECT_FALSE(DecodeCluster(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace dravik::lumbra
