// The database-cluster routes through the internal listener, the chain and real API tokens, over
// the real PostgreSQL and memcached: dispatch, ids, bodies and answers, another account's caller,
// and the monitor that Serve starts and Close stops.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "cache/keys.h"
#include "config/keys_lumbra.h"
#include "logger/log.h"
#include "lumbra_cluster/fakes.h"
#include "server/routes/lumbra_cluster.h"
#include "server/store_routes_fixture.h"
#include "support/wait.h"
#include "toolkit/uuid.h"

namespace dravik::server {
namespace {

using namespace std::chrono_literals;
using testing_support::Answer;

// The monitor's service over a store in memory, the requests' services as the server builds them.
class HeldMonitorService final : public LumbraClusterService {
 public:
  // Wraps a Service built by the test in the interface the server's factory has to return. Every
  // method passes its arguments and result through unchanged, so the behaviour seen is that of the
  // wrapped service.
  explicit HeldMonitorService(std::shared_ptr<lumbra_cluster::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::int64_t> DeleteLumbraCluster(const request::Context& ctx, std::int32_t id) override {
    return svc_->DeleteLumbraCluster(ctx, id);
  }
  errors::Result<lumbra::Cluster> GetLumbraClusterByAccountID(const request::Context& ctx, std::int32_t id) override {
    return svc_->GetLumbraClusterByAccountID(ctx, id);
  }
  errors::Result<lumbra::Cluster> GetLumbraClusterByID(const request::Context& ctx, std::int32_t id) override {
    return svc_->GetLumbraClusterByID(ctx, id);
  }
  // The cancel function is handed back as it is, so calling it stops the wrapped service's own
  // monitor.
  request::CancelFunc Monitor(const request::Context& ctx) override { return svc_->Monitor(ctx); }
  errors::Result<lumbra::Cluster> SaveLumbraCluster(const request::Context& ctx, const lumbra::Cluster& c) override {
    return svc_->SaveLumbraCluster(ctx, c);
  }
  errors::Result<lumbra_cluster::Sync> SyncLumbraClusters(const request::Context& ctx, bool debug) override {
    return svc_->SyncLumbraClusters(ctx, debug);
  }

 private:
  std::shared_ptr<lumbra_cluster::Service> svc_;
};

class LumbraClusterRoutesTest : public testing_support::StoreRoutesTest {
 protected:
  void SetUp() override {
    StoreRoutesTest::SetUp();
    // Both accounts are assigned to cluster_ in the rows below, but only account_ owns it. This
    // lets the tests tell using a cluster from owning it.
    account_ = base_;
    other_ = base_ + 1;
    cluster_ = base_ + 2;
    // The three tokens differ in role and account: token_ has role 1 in account_, normalToken_
    // role 2 in the same account, and strangerToken_ role 2 in other_.
    token_ = toolkit::NewUUID();
    normalToken_ = toolkit::NewUUID();
    strangerToken_ = toolkit::NewUUID();
    // Without cluster 1, whose cache entry every suite on these memcached servers shares.
    db_->Exec(fmt::format(
        "DELETE FROM tolvar_clusters WHERE tolvar_cluster_id = 1;"
        "INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description) VALUES "
        "({2}, {0}, '{{\"a:8112\"}}', '<main>');"
        "INSERT INTO accounts (account_id, account_name, account_url, status, tolvar_cluster_id) VALUES"
        " ({0}, 'a{0}', 'a{0}', 'active', {2}), ({1}, 'b{1}', 'b{1}', 'active', {2});"
        "INSERT INTO users (user_id, email, active, confirmed_on) VALUES ({0}, 'u{0}@example.test', true, now()),"
        " ({1}, 'u{1}@example.test', true, now());"
        "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({0}, {0}, 1), ({1}, {1}, 2);"
        "INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token) VALUES"
        " ('{3}', {0}, 1, 'active', {0}, false), ('{4}', {0}, 2, 'active', {0}, false),"
        " ('{5}', {1}, 2, 'active', {1}, false);",
        account_, other_, cluster_, token_, normalToken_, strangerToken_));
  }
  void TearDown() override {
    // The function names the two cache entries that can exist for an id, the account's cluster id
    // and the cluster's record, so that both kinds are covered in the cleanup.
    Stop([](int id) { return std::vector<std::string>{cache::KeyAccountTolvarClusterID(id), cache::KeyTolvarCluster(id)}; });
    // The factory is a global that one test replaces; without this, later tests would build their
    // services from that test's lambda.
    getLumbraClusterService = saved_;
  }
  void StartWithGateway() {
    Start([](Server& s) { ASSERT_TRUE(s.ConnectLumbra()); });
  }
  // An empty token stands for token_, so only the tests about other callers have to name one.
  Answer Internal(const std::string& method, const std::string& path, const std::string& body = {},
                  const std::string& token = {}) {
    return CallOn(ListenerInternal, method, path, token.empty() ? token_ : token, body);
  }
  // Reads through the server's own cache client and gives "-" for a miss.
  std::string Cached(const std::string& key) {
    auto item = srv_->Cache()->Get(request::Context(), key);
    return item ? item->Value : "-";
  }
  static bool WaitFor(const std::function<bool()>& done) { return testsupport::WaitFor(done, 30s); }

  int account_ = 0, other_ = 0, cluster_ = 0;
  std::string token_, normalToken_, strangerToken_;
  // Taken when the fixture is constructed, before a test body can replace the factory.
  LumbraClusterServiceFactory saved_ = getLumbraClusterService;
};

TEST_F(LumbraClusterRoutesTest, ReadSaveDeleteAndSync) {
  StartWithGateway();
  // The description is stored as <main> and comes back with its angle brackets escaped, followed
  // by the record's line feed.
  const std::string own = fmt::format(R"({{"tolvar_cluster_id":{},"owner_account_id":{},"hosts":["a:8112"],)"
                                      R"("description":"\u003cmain\u003e"}})" "\n",
                                      cluster_, account_);
  // Seven spellings lead to one record: the first five resolve the caller's own account, the sixth
  // names that account by id, and the last names the cluster itself.
  for (const std::string& path : std::vector<std::string>{"/lumbra_cluster", "/lumbra_cluster/", "/lumbra_cluster/account", "/lumbra_cluster/account/",
                           "/lumbra_cluster/account/current", "/lumbra_cluster/account/" + std::to_string(account_),
                           "/lumbra_cluster/" + std::to_string(cluster_)}) {
    auto a = Internal("GET", path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    EXPECT_EQ(a.body, own) << path;
  }
  EXPECT_EQ(Call("GET", "/lumbra_cluster", token_).status, 404);  // the public listener has no such route

  // A create never takes the body's id; an update takes the path's.
  auto created = Internal("POST", "/lumbra_cluster", fmt::format(R"({{"tolvar_cluster_id":{},"hosts":["n:1"]}})", cluster_));
  ASSERT_EQ(created.status, 200) << created.body;
  const int id = Body(created)["tolvar_cluster_id"].get<int>();
  // The body carried the id of an existing cluster. Had it been used, this create would have
  // overwritten the cluster from SetUp.
  EXPECT_NE(id, cluster_);
  // The body again names cluster_, but the answer must carry the id from the path.
  auto put = Internal("PUT", "/lumbra_cluster/" + std::to_string(id),
                      fmt::format(R"({{"tolvar_cluster_id":{},"hosts":["m:1","n:1"],"owner_account_id":{}}})", cluster_, account_));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, fmt::format(R"({{"tolvar_cluster_id":{},"owner_account_id":{},"hosts":["m:1","n:1"]}})" "\n", id, account_));
  // The entry holds the same bytes as the answer, line feed included, so a save leaves the new
  // record in the cache.
  EXPECT_EQ(Cached(cache::KeyTolvarCluster(id)), put.body);

  auto del = Internal("DELETE", "/lumbra_cluster/" + std::to_string(id));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, fmt::format(R"({{"id":{},"message":"Lumbra cluster configuration deleted","number":1,"type":"delete"}})" "\n", id));
  // Deleting an id that has no row is not an error: the answer is 200 with a number of 0, where
  // the delete above reported 1.
  auto never = Internal("DELETE", "/lumbra_cluster/" + std::to_string(base_ + 9));
  EXPECT_EQ(never.status, 200);
  EXPECT_EQ(Body(never)["number"], 0);

  config::Set(config::keys::VantrelBrimcastHosts, std::vector<std::string>{"127.0.0.1:9"});
  // In debug mode the peers are listed but not contacted, so nothing has to listen on this port.
  // The answer shows the address with its scheme and leaves out the empty error list.
  auto dry = Internal("POST", "/lumbra_cluster/sync/", R"({"debug":true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.body, R"({"hosts":["https://127.0.0.1:9"]})" "\n");
}

TEST_F(LumbraClusterRoutesTest, PathsIdsAndBodiesAreRefused) {
  StartWithGateway();
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    // Compared as a prefix, so the decoder's own detail after the colon is not fixed here. An
    // empty message means that only the status is checked.
    std::string message;
  };
  // Ids must be whole positive numbers: 0 and -3 are refused like abc, and in "5/" the slash
  // counts as part of the id. Words are special only in their own place: sync is a route for POST
  // but an id for GET, and current works after account/ but not as a cluster id. "%zz" is not a
  // valid escape, so that path fails before an id is read. A method that the path does not serve
  // gives 404.
  const Case cases[] = {
      {"GET", "/lumbra_cluster/0", "", 400, "invalid id value 0"},
      {"GET", "/lumbra_cluster/-3", "", 400, "invalid id value -3"},
      {"GET", "/lumbra_cluster/abc", "", 400, "invalid id value abc"},
      {"GET", "/lumbra_cluster/5/", "", 400, "invalid id value 5/"},
      {"GET", "/lumbra_cluster/sync", "", 400, "invalid id value sync"},
      {"GET", "/lumbra_cluster/account/x", "", 400, "invalid id value x"},
      {"GET", "/lumbra_cluster/%zz", "", 400, "invalid path"},
      {"PUT", "/lumbra_cluster/current", "{}", 400, "invalid id value current"},
      {"DELETE", "/lumbra_cluster/current", "", 400, "invalid id value current"},
      {"PATCH", "/lumbra_cluster/5", "{}", 404, ""},
      {"PATCH", "/lumbra_cluster", "{}", 404, ""},
      {"POST", "/lumbra_cluster/5", "{}", 404, ""},
      {"PUT", "/lumbra_cluster", "{}", 404, ""},
      {"DELETE", "/lumbra_cluster/", "", 404, ""},
      {"POST", "/lumbra_cluster/sync", "", 400, "unable to decode request JSON: "},
      {"POST", "/lumbra_cluster/sync", "null", 400, "unable to decode request JSON: null"},
      {"POST", "/lumbra_cluster/sync", R"({"debug":"yes"})", 400, "unable to decode request JSON: "},
      {"POST", "/lumbra_cluster", "null", 400, "unable to decode request JSON: "},
      {"POST", "/lumbra_cluster", R"({"hosts":"a:1"})", 400, "unable to decode request JSON: "},
      {"POST", "/lumbra_cluster", R"({"hosts":[]})", 400, "invalid tolvar_cluster num_hosts: 0"},
      {"PUT", "/lumbra_cluster/7", "", 400, "unable to decode request JSON: "},
  };
  for (const auto& c : cases) {
    auto a = Internal(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.body;
    if (!c.message.empty()) {
      EXPECT_TRUE(Message(a).starts_with(c.message)) << c.method << " " << c.path << " " << a.body;
    }
  }
  // The one row is the cluster from SetUp, so none of the refused requests added or removed a
  // cluster.
  EXPECT_EQ(Side("SELECT count(*) FROM tolvar_clusters"), "1");
}

TEST_F(LumbraClusterRoutesTest, AnotherAccountsCallerSeesAndChangesNothing) {
  StartWithGateway();
  const std::string mine = "/lumbra_cluster/account/" + std::to_string(account_);
  const std::string cluster = "/lumbra_cluster/" + std::to_string(cluster_);
  EXPECT_EQ(Internal("GET", mine, "", strangerToken_).status, 403);
  // The stranger's account is assigned to this very cluster, yet reading its configuration is
  // refused, because the account does not own it.
  EXPECT_EQ(Internal("GET", cluster, "", strangerToken_).status, 403);
  EXPECT_EQ(Internal("DELETE", cluster, "", strangerToken_).status, 403);
  EXPECT_EQ(Internal("POST", "/lumbra_cluster/sync", "{}", strangerToken_).status, 403);
  // The body names the stranger's own account as owner. The check must go by the stored owner;
  // judged by the body, this request would pass and take the cluster over.
  auto takeover = Internal("PUT", cluster, fmt::format(R"({{"owner_account_id":{},"hosts":["x:1"]}})", other_), strangerToken_);
  EXPECT_EQ(takeover.status, 403) << takeover.body;
  EXPECT_EQ(Message(takeover), "this account does not have access to the requested cluster");
  // A caller with write permission alone may change a cluster its own account owns.
  auto own = Internal("PUT", cluster, fmt::format(R"({{"owner_account_id":{},"hosts":["y:1"]}})", account_), normalToken_);
  EXPECT_EQ(own.status, 200) << own.body;
  // Read from the database and not from the answer, to show that the change was stored and that
  // the refused takeover left nothing behind.
  EXPECT_EQ(Side(fmt::format("SELECT hosts FROM tolvar_clusters WHERE tolvar_cluster_id = {}", cluster_)), "{y:1}");
}

TEST_F(LumbraClusterRoutesTest, MonitorWritesTheEntriesAfterServeAndEachPeriod) {
  // Set before the server starts, because the monitor begins with Serve.
  config::Set(config::keys::DBMonitor, "100ms");
  StartWithGateway();
  // Two kinds of entry are written: the account's entry holds the cluster id as plain decimal
  // text, and the cluster's entry holds its JSON record.
  EXPECT_TRUE(WaitFor([&] { return Cached(cache::KeyAccountTolvarClusterID(account_)) == std::to_string(cluster_); }));
  EXPECT_TRUE(WaitFor([&] { return Cached(cache::KeyTolvarCluster(cluster_)).find("a:8112") != std::string::npos; }));
  // Changed once a load has been seen to write its entries. A suspended account must lose its
  // entry, which takes a later round of the monitor.
  db_->Exec(fmt::format("UPDATE accounts SET status = 'suspended' WHERE account_id = {}", other_));
  EXPECT_TRUE(WaitFor([&] { return Cached(cache::KeyAccountTolvarClusterID(other_)) == "-"; }));
}

TEST_F(LumbraClusterRoutesTest, ARouteAnswersWhileTheMonitorsLoadIsHeldAndCloseEndsIt) {
  config::Set(config::keys::DBMonitor, "100ms");
  auto store = std::make_shared<lumbra_cluster::testing_lc::MemoryStore>();
  store->accounts = {{account_, {.TolvarClusterID = cluster_}}};
  // Set before the server starts, so the monitor's first load already parks in the store.
  store->Hold();
  // The first service built gets the held store, and later ones come from the saved factory over
  // the real database. This relies on the server asking for the monitor's service before a request
  // asks for one, and the lambda is mutable so that it can remember the first call.
  getLumbraClusterService = [this, store, first = true](Server& s) mutable -> std::shared_ptr<LumbraClusterService> {
    if (!first) return saved_(s);
    first = false;
    auto svc = std::make_shared<lumbra_cluster::Service>(store, nullptr, s.Log(), s.Cache(), nullptr);
    return std::make_shared<HeldMonitorService>(std::move(svc));
  };
  StartWithGateway();
  // Waits until the load is parked inside the store; closing earlier could end the monitor before
  // it had read anything. The account's entry is then deleted, so that if it is found at the end,
  // the monitor must have written it.
  ASSERT_TRUE(WaitFor([&] { return store->Held(); }));
  (void)srv_->Cache()->Delete(request::Context(), cache::KeyAccountTolvarClusterID(account_));

  // Served from PostgreSQL by a service of its own, so a parked monitor must not hold up a
  // request.
  auto a = Internal("GET", "/lumbra_cluster/" + std::to_string(cluster_));
  EXPECT_EQ(a.status, 200) << a.body;

  // Close ends the held load itself. A Close that waited for the load would wait for the release
  // below for good: a watch releases it after a minute, and tells that it had to.
  std::atomic<bool> releasedByWatch{false};
  std::jthread watch([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so the wait ends only with the minute or with a stop request.
    // The second test keeps a stop from being taken for the timeout.
    if (cv.wait_for(lock, stop, 60s, [] { return false; }) || stop.stop_requested()) return;
    releasedByWatch = true;
    store->Release();
  });
  srv_->Close();
  watch.request_stop();
  // Joined before the flag is read, so the watch can no longer change it.
  watch.join();
  EXPECT_FALSE(releasedByWatch) << "Close waited for the monitor's held load";
  // Lets go of a load that might still be parked: if Close had left one behind, it would now
  // finish and write the account's entry.
  store->Release();
  // Covers three periods of 100 ms, enough for a monitor that was still running to start another
  // round.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Cached(cache::KeyAccountTolvarClusterID(account_)), "-");
  // The single read is the one that was held, so no further round began after Close.
  EXPECT_EQ(store->AccountReads(), 1);
}

}  // namespace
}  // namespace dravik::server
