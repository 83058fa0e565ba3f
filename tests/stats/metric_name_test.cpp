/*
 * Checks the text of metric names: a base name followed by a block of tags in fixed order, with
 * the service tag taken from the request context. The tests compare whole strings, so a change in
 * the order or spelling of a tag shows up here.
 */
#include "stats/metric_name.h"

#include <gtest/gtest.h>

#include "request/context_keys.h"

namespace dravik::stats {
namespace {

request::Context withService(std::string label) {
  return request::Context::Background().WithValue(request::CtxKeyService, std::move(label));
}

// The match is exact: other case, a leading space or a longer word falls back to "api", as does a
// context with no label at all.
TEST(MetricName, ServiceTagIsProxyOnlyForTheProxyLabel) {
  EXPECT_EQ(ServiceTag(withService("proxy")), "proxy");
  for (const char* label : {"api", "PROXY", "proxy2", "", " proxy"}) {
    EXPECT_EQ(ServiceTag(withService(label)), "api") << label;
  }
  EXPECT_EQ(ServiceTag(request::Context::Background()), "api");
}

TEST(MetricName, BuildsTheStreamTagBlock) {
  const auto api = withService("api");
  // With empty units the units tag is left out altogether, unlike an empty kind or operation.
  EXPECT_EQ(MetricName("web1", api, "alloc", "server", "stats", ""),
            "alloc|ST[component:dravik,service:api,host:web1,kind:server,operation:stats]");
  EXPECT_EQ(MetricName("web1", withService("proxy"), "cache_hits", "memcache", "get", "operations"),
            "cache_hits|ST[component:dravik,service:proxy,host:web1,kind:memcache,operation:get,units:operations]");
  // Empty kind and operation keep their tags; nothing is escaped.
  EXPECT_EQ(MetricName("h", api, "a|b,c", "", "", ""), "a|b,c|ST[component:dravik,service:api,host:h,kind:,operation:]");
}

TEST(MetricName, ExtraTagsFollowUnitsInKeyOrder) {
  const auto ctx = withService("api");
  // An empty set of extra tags adds nothing, not even a comma.
  EXPECT_EQ(MetricName("h", ctx, "m", "k", "o", "", ExtraTags{}), MetricName("h", ctx, "m", "k", "o", ""));
  // status is given first but method comes out first, so the result does not depend on the order
  // of insertion.
  EXPECT_EQ(MetricName("h", ctx, "m", "k", "o", "ms", ExtraTags{{"status", "200"}, {"method", "GET"}}),
            "m|ST[component:dravik,service:api,host:h,kind:k,operation:o,units:ms,method:GET,status:200]");
  EXPECT_EQ(MetricName("h", ctx, "m", "k", "o", "", ExtraTags{{"code", "5xx"}}),
            "m|ST[component:dravik,service:api,host:h,kind:k,operation:o,code:5xx]");
}

}  // namespace
}  // namespace dravik::stats
