// A time-series node of the account's cluster that stalls, resets its connection or answers
// garbage while the proxy forwards to it: each request ends within its deadline with the right
// answer (from another node where a retry is allowed) or a JSON error, and the server keeps
// serving.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/lumbra_node.h"
#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFind = "/lumbra/find/tags?query=and(a)";
constexpr const char* kTags = R"({"tags":["a"]})";

struct NodeFault {
  const char* name;
  fakes::LumbraAnswer answer;
  // A failure the proxy retries on another node, so every request gets the good node's answer.
  bool retried;
};

TEST(TimeSeriesFaultsTest, AFaultyNodeNeverHoldsARequestPastItsDeadline) {
  const NodeFault faults[] = {
      {"resets mid-answer", {200, {{"Content-Type", "application/json"}}, std::string(4096, 'x'), false, 0ms, 100}, true},
      {"answers garbage with a server error", {502, {{"Content-Type", "text/html"}}, "<html>\x01\xff\xfe</html>"}, true},
      {"stalls", {200, {}, "", true}, false},
  };
  // A server each: a node that failed is left out of the cluster's active nodes until the next
  // check of the cluster, which these servers never run.
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    PrivateMemcached cache;  // the cluster's node list is cached; a private server keeps it ours
    ASSERT_TRUE(cache.Start());
    fakes::LumbraNode good, faulty;
    good.SetAnswer({200, {{"Content-Type", "application/json"}}, kTags});
    faulty.SetAnswer(fault.answer);
    ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_CACHE_SERVERS", cache.Address()},
                               {"QORVANTA_SERVICE_API_SERVER_TIMEOUT", "3s"},
                               {"QORVANTA_DB_MONITOR", "0s"}});
    auto host = [](const fakes::LumbraNode& n) { return n.URL().substr(std::string_view("http://").size()); };
    srv.Database().Exec(fmt::format(
        "INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description) VALUES"
        " (70001, 70001, '{{\"{}\",\"{}\"}}', 'system');"
        "UPDATE accounts SET tolvar_cluster_id = 70001 WHERE account_id = 70001;",
        host(good), host(faulty)));
    ASSERT_TRUE(srv.Start());

    // The node is picked at random; enough requests that the faulty one is met.
    for (int i = 0; i < 6; ++i) {
      auto r = Fetch(srv.Public() + kFind, srv.Token(), 30s);
      if (fault.retried || r.status == 200) {
        EXPECT_EQ(r.status, 200) << r.body << "\n" << srv.Log();
        EXPECT_EQ(r.body, kTags);
      } else {
        EXPECT_TRUE(CleanJSONError(r)) << r.status << " " << r.contentType << " " << r.body;
      }
      // Three seconds of deadline; the rest is slack for a loaded machine.
      EXPECT_LT(r.took, 10s);
    }
    EXPECT_GT(faulty.Hits(), 0u) << "the faulty node was never picked";
    EXPECT_EQ(Fetch(srv.Public() + kFind, srv.Token(), 30s).status, 200);
    EXPECT_EQ(Fetch(srv.Public() + "/user?size=20", srv.Token(), 30s).status, 200);
  }
}

}  // namespace
}  // namespace dravik::systemtest
