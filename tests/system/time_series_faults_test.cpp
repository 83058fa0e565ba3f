// A time-series node of the account's cluster that stalls, resets its connection, answers garbage
// or refuses connections while the proxy forwards to it or the gateway routes query through it:
// each request ends within its deadline with the right answer (from another node where a retry is
// allowed) or a JSON error, and the server keeps serving.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/lumbra_node.h"
#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFind = "/lumbra/find/tags?query=and(a)";
constexpr const char* kTags = R"({"tags":["a"]})";

std::string hostOf(const fakes::LumbraNode& n) { return n.URL().substr(std::string_view("http://").size()); }

// The account's cluster is the nodes given; no check of the cluster runs, so a node that failed
// stays among the active ones.
void useCluster(const ServerProcess& srv, const std::vector<const fakes::LumbraNode*>& nodes) {
  std::string hosts;
  for (const auto* n : nodes) hosts += (hosts.empty() ? "" : ",") + ("\"" + hostOf(*n) + "\"");
  srv.Database().Exec(fmt::format(
      "INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description) VALUES"
      " (70001, 70001, '{{{}}}', 'system');"
      "UPDATE accounts SET tolvar_cluster_id = 70001 WHERE account_id = 70001;",
      hosts));
}

// A request's deadline is 10 s; one that outlived it would wait on the stalled node for the
// node's own time-out, made five minutes here. The bound sits far from both, and the caller waits
// long enough to see such a request's answer come late.
constexpr auto kBound = 30s;
constexpr auto kCallerLimit = 90s;

// The cluster's node list is cached: a private memcached keeps it the test's own. An interval of 0
// is the node watcher's off switch: no check of the cluster runs, so a node that failed stays among
// the active ones.
Settings deadlineSettings(const PrivateMemcached& cache) {
  return {{"QORVANTA_SERVICE_API_CACHE_SERVERS", cache.Address()},
          {"QORVANTA_SERVICE_API_SERVER_TIMEOUT", "10s"},
          {"QORVANTA_SERVICE_API_LUMBRA_TIMEOUT", "5m"},
          {"QORVANTA_DB_MONITOR", "0s"}};
}

// What a healthy node tells of itself. A node whose state cannot be read is left out of the
// cluster's active nodes when the server builds its client, so a faulty node answers this and
// fails only the requests forwarded to it.
void answerStats(fakes::LumbraNode& node, const std::string& identity) {
  node.Route("GET", "/stats.json",
             fakes::LumbraAnswer{200,
                                 {{"Content-Type", "application/json"}},
                                 fmt::format(R"({{"identity":{{"_value":"{}"}},"semver":{{"_value":"1.2.3"}},)"
                                             R"("topology":{{"current":{{"_value":"topo-1"}},"next":{{"_value":""}}}}}})",
                                             identity)});
}

// The requests the node got other than those for its state.
std::size_t forwarded(const fakes::LumbraNode& node) {
  return node.Requests().size() - node.Requests("/stats.json").size();
}

// The node of a request is picked at random: this many all missing one of two nodes is a chance
// of one in 2^40.
constexpr int kTries = 40;

// Sends the route until each node has been forwarded a request, so that the server's client of the
// cluster knows them all: it starts serving once one node has answered for its state and learns
// of the others meanwhile, and until then a request that fails has no other node to retry on.
bool forwardedToEach(const ServerProcess& srv, const std::string& route,
                     const std::vector<const fakes::LumbraNode*>& nodes) {
  const auto each = [&] {
    return std::ranges::all_of(nodes, [](const auto* n) { return forwarded(*n) > 0; });
  };
  for (int i = 0; i < kTries && !each(); ++i) {
    if (auto r = Fetch(srv.Public() + route, srv.Token(), 30s); r.status != 200) {
      ADD_FAILURE() << route << ": " << r.status << " " << r.body;
      return false;
    }
  }
  return each();
}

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
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    PrivateMemcached cache;  // the cluster's node list is cached; a private server keeps it ours
    ASSERT_TRUE(cache.Start());
    fakes::LumbraNode good, faulty;
    for (auto* node : {&good, &faulty}) node->SetAnswer({200, {{"Content-Type", "application/json"}}, kTags});
    answerStats(good, "00000000-0000-4000-8000-000000000000");
    answerStats(faulty, "00000000-0000-4000-8000-000000000001");
    ServerProcess srv(deadlineSettings(cache));
    useCluster(srv, {&good, &faulty});
    ASSERT_TRUE(srv.Start());
    ASSERT_TRUE(forwardedToEach(srv, kFind, {&good, &faulty})) << srv.Log();

    faulty.SetAnswer(fault.answer);
    const auto before = forwarded(faulty);
    for (int i = 0; i < kTries && forwarded(faulty) == before; ++i) {
      auto r = Fetch(srv.Public() + kFind, srv.Token(), kCallerLimit);
      if (fault.retried || r.status == 200) {
        EXPECT_EQ(r.status, 200) << r.body << "\n" << srv.Log();
        EXPECT_EQ(r.body, kTags);
      } else {
        EXPECT_TRUE(CleanJSONError(r)) << r.status << " " << r.contentType << " " << r.body;
      }
      EXPECT_LT(r.took, kBound);
    }
    EXPECT_GT(forwarded(faulty), before) << "no request was forwarded to the faulty node";
    // The route keeps answering; a stalled node may still be picked, so only a retried fault
    // promises its answer.
    if (fault.retried) {
      EXPECT_EQ(Fetch(srv.Public() + kFind, srv.Token(), 30s).status, 200);
    }
    EXPECT_EQ(Fetch(srv.Public() + "/user?size=20", srv.Token(), 30s).status, 200);
  }
}

// What a healthy node answers to the gateway's queries: a ZELK query (DF4, or the PromQL form
// when asked for it), the check found by its id, the check's tags and its text values.
constexpr const char* kZELKPath = "/extension/lua/public/zelk_v1";
constexpr const char* kCheckUUID = "abcdef01-2222-4333-8444-555555555555";

void answerQueries(fakes::LumbraNode& node, const std::string& identity) {
  node.ClearRoutes();
  const fakes::HeaderFields json = {{"Content-Type", "application/json"}};
  answerStats(node, identity);
  node.Route("POST", kZELKPath, [json](const fakes::LumbraRequest& req) {
    if (req.Body.find("PQR") != std::string::npos) {
      return fakes::LumbraAnswer{200, json, R"({"status":"success","data":{"resultType":"vector","result":[]}})"};
    }
    return fakes::LumbraAnswer{200, json,
                               R"({"version":"DF4","head":{"count":1,"start":1700000000,"period":60},)"
                               R"("meta":[{"kind":"numeric","label":"a"}],"data":[[2.5]]})"};
  });
  node.Route("GET", "/find/", fakes::LumbraAnswer{200, json, std::string(R"([{"uuid":")") + kCheckUUID + R"("}])"});
  node.Route("GET", "/meta/check/tag/",
             fakes::LumbraAnswer{200, json, std::string("{\"") + kCheckUUID + R"(":["__account:70001","__check_id:1234"]})"});
  node.Route("GET", "/read/", fakes::LumbraAnswer{200, json, R"([[1700000000,"up"]])"});
}

// The node keeps telling its state but fails every query the same way.
void failQueries(fakes::LumbraNode& node, const fakes::LumbraAnswer& fault) {
  for (const char* path : {kZELKPath, "/find/", "/meta/check/tag/", "/read/"}) node.Route("", path, fault);
}

TEST(TimeSeriesFaultsTest, TheGatewayRoutesAnswerWithinTheirDeadlineWhileANodeFails) {
  PrivateMemcached cache;  // the ownership entries and the cluster's node list are cached
  ASSERT_TRUE(cache.Start());
  fakes::LumbraNode good;
  auto faulty = std::make_unique<fakes::LumbraNode>();
  answerQueries(good, "00000000-0000-4000-8000-000000000000");
  answerQueries(*faulty, "00000000-0000-4000-8000-000000000001");
  ServerProcess srv(deadlineSettings(cache));
  useCluster(srv, {&good, faulty.get()});
  ASSERT_TRUE(srv.Start());

  const std::vector<std::string> routes = {
      "/zelk?q=find(%22cpu%22)&start=1700000000&end=1700000060&period=60",
      "/data/1234_state?type=text&start=1&end=2",
      "/promql/api/v1/query?query=up&time=1700000000",
  };
  // The answers while both nodes are healthy are the right ones.
  std::vector<std::string> right;
  for (const auto& route : routes) {
    auto r = Fetch(srv.Public() + route, srv.Token(), 30s);
    ASSERT_EQ(r.status, 200) << route << ": " << r.body << "\n" << srv.Log();
    right.push_back(r.body);
  }
  ASSERT_TRUE(forwardedToEach(srv, routes[0], {&good, faulty.get()})) << srv.Log();

  // The requests of each round run at once, so that a stalled one holds up none of the others.
  auto round = [&](const char* fault, bool retried) {
    SCOPED_TRACE(fault);
    constexpr int kEach = 4;
    std::mutex mu;
    std::vector<std::pair<std::size_t, Reply>> replies;
    {
      std::vector<std::jthread> callers;
      for (std::size_t i = 0; i < routes.size() * kEach; ++i) {
        callers.emplace_back([&, i] {
          auto r = Fetch(srv.Public() + routes[i % routes.size()], srv.Token(), kCallerLimit);
          std::lock_guard lock(mu);
          replies.emplace_back(i % routes.size(), std::move(r));
        });
      }
    }
    for (const auto& [route, r] : replies) {
      if (retried || r.status == 200) {
        EXPECT_EQ(r.status, 200) << routes[route] << ": " << r.body;
        EXPECT_EQ(r.body, right[route]) << routes[route];
      } else {
        EXPECT_TRUE(CleanJSONError(r)) << routes[route] << ": " << r.status << " " << r.contentType << " " << r.body;
      }
      EXPECT_LT(r.took, kBound) << routes[route];
    }
  };
  const fakes::LumbraAnswer faults[] = {
      {200, {{"Content-Type", "application/json"}}, std::string(4096, 'x'), false, 0ms, 100},
      {502, {{"Content-Type", "text/html"}}, "<html>\x01\xff\xfe</html>"},
      {200, {{"Content-Type", "application/json"}}, "\x01\xff{\"version\":"},
      {200, {}, "", true},
  };
  const char* names[] = {"closes mid-answer", "answers garbage with a server error", "answers garbage", "stalls"};
  const bool retried[] = {true, true, false, false};
  for (std::size_t f = 0; f < std::size(faults); ++f) {
    failQueries(*faulty, faults[f]);
    const auto before = forwarded(*faulty);
    round(names[f], retried[f]);
    EXPECT_GT(forwarded(*faulty), before) << names[f] << ": no request was forwarded to the faulty node";
  }
  // Gone: connections to it are refused.
  faulty.reset();
  round("refuses connections", true);

  for (std::size_t i = 0; i < routes.size(); ++i) {
    auto r = Fetch(srv.Public() + routes[i], srv.Token(), 30s);
    EXPECT_EQ(r.status, 200) << routes[i] << ": " << r.body;
  }
  EXPECT_EQ(Fetch(srv.Public() + "/user?size=20", srv.Token(), 30s).status, 200);
}

}  // namespace
}  // namespace dravik::systemtest
