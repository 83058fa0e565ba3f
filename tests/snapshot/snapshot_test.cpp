// Snapshots against PostgreSQL, memcached and the fake image service: the share check (markers
// before documents, in their order), both forms of the image address, the image cache, the image
// service's failures and stalls, and logs that never hold the key.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "config/keys_auth.h"
#include "config/keys_service.h"
#include "config/keys_sql.h"
#include "config/store.h"
#include "fakes/image_service.h"
#include "snapshot/snapshot.h"
#include "support/recording_log.h"
#include "support/store_fixture.h"
#include "tolvarkit/base64.h"
#include "toolkit/uuid.h"

namespace dravik::snapshot {
namespace {

// Every logged entry as one text: level, message, data and error.
std::string LoggedText(const testsupport::RecordingLog& log) {
  std::string out;
  for (const auto& l : log.Lines()) {
    out += fmt::format("{} {} {}", l.level, l.message, l.error);
    // Values are written as JSON, so a search of the text also finds a key that sits inside a
    // nested value.
    for (const auto& [k, v] : l.data) out += " " + k + "=" + json::Write(v);
    out += "\n";
  }
  return out;
}

// The real cache, with the keys read recorded.
class RecordingCache final : public cache::MemcacheClient {
 public:
  explicit RecordingCache(std::shared_ptr<cache::MemcacheClient> real) : real_(std::move(real)) {}
  errors::Status Delete(const request::Context& ctx, std::string_view key) override { return real_->Delete(ctx, key); }
  errors::Result<cache::Item> Get(const request::Context& ctx, std::string_view key) override {
    // Recorded before the call is passed on, so misses count too and the list shows the order in
    // which keys were tried.
    reads.emplace_back(key);
    return real_->Get(ctx, key);
  }
  errors::Status Set(const request::Context& ctx, const cache::Item& item) override { return real_->Set(ctx, item); }
  std::vector<std::string> reads;

 private:
  std::shared_ptr<cache::MemcacheClient> real_;
};

// Runs a Service over a real database and real memcached, with only the image service faked. The
// service gets the recording wrapper as its cache, while the fixture writes markers and cleans up
// through the client beneath it.
class SnapshotTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper ends only that helper; this wrapper ends SetUp as well,
    // before conn_ is used below.
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    std::string servers = testsupport::MemcacheServers();
    // The server list comes separated by commas and goes into the setting separated by blanks.
    for (char& c : servers)
      if (c == ',') c = ' ';
    config::Set(config::keys::CacheServers, servers);
    real_ = cache::NewClient(nullptr);
    ASSERT_NE(real_, nullptr);
    cache_ = std::make_shared<RecordingCache>(real_);
    config::Set(config::keys::WebShareDomain, "share.example");
    config::Set(config::keys::WebSnapshotDomain, images_.URL());
    // Every test has keys of its own: the memcached servers outlive it.
    key_ = "k" + toolkit::NewUUID().substr(0, 8);
    service_ = std::make_shared<Service>(db::NewSnapshotDB(conn_), cache_, log_);
  }
  void TearDown() override {
    // If SetUp stopped early, nothing has been written yet, so the loop doesn't touch a client
    // that was never made.
    for (const auto& k : written_) (void)real_->Delete(request::Context(), k);
    CloseDatabase();
  }

  // Puts a share marker straight into memcached, as if the object had been shared under that key.
  // The key is noted before the write, so TearDown removes it even if the write reports a failure.
  // The assertion ends this helper only, not the test that called it.
  void Mark(const std::string& key) {
    written_.push_back(key);
    ASSERT_TRUE(real_->Set(request::Context(), cache::Item{.Key = key, .Value = "1"}));
  }
  errors::Result<Snapshot> Get(const std::string& type, const std::string& uuid, const std::string& key,
                               const request::Context& ctx = request::Context()) {
    auto shot = service_->GetSnapshot(ctx, type, uuid, key);
    if (shot) {
      // A successful snapshot leaves its image in the cache under the full address, rebuilt here
      // for TearDown. Dashboards go under "shared", graphs and worksheets under "embedded". If the
      // service changes the form of its address, this has to follow, or entries stay behind in
      // memcached.
      written_.push_back(fmt::format("{}/?url=http://share.example/{}/{}/{}/{}", images_.URL(),
                                     type == "dashboards" ? "shared" : "embedded", type, uuid, key));
    }
    return shot;
  }
  std::string NewUUID() { return toolkit::NewUUID(); }

  fakes::ImageService images_;
  std::shared_ptr<cache::Client> real_;
  std::shared_ptr<RecordingCache> cache_;
  std::shared_ptr<testsupport::RecordingLog> log_ = std::make_shared<testsupport::RecordingLog>();
  std::shared_ptr<Service> service_;
  std::string key_;
  std::vector<std::string> written_;
};

TEST_F(SnapshotTest, ParametersAndSettingsAreCheckedFirst) {
  const std::string uuid = NewUUID();
  // Each case breaks one parameter and leaves the others valid. A key of blanks counts as empty,
  // and the type is matched with its case, so "Graphs" is refused.
  struct Case {
    std::string type, uuid, key, message;
  } cases[] = {
      {"graphs", uuid, "   ", "invalid snapshot _key: value must not be empty or nil"},
      {"graphs", uuid, "", "invalid snapshot _key: value must not be empty or nil"},
      {"Graphs", uuid, key_, "invalid snapshot _type: value must be 'dashboards', 'graphs', or 'worksheets'"},
      {"graphs", "nope", key_, "invalid snapshot _uuid: nope"},
  };
  for (const auto& c : cases) {
    auto refused = Get(c.type, c.uuid, c.key);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().Msg, c.message);
    EXPECT_EQ(refused.error().Status, 400);
  }
  // The uuid was never shared, so getting these messages and not a 404 shows that the settings are
  // checked before the share lookup. The second call runs with both domains empty and names the
  // share domain, which is thus checked first.
  config::Set(config::keys::WebSnapshotDomain, "");
  EXPECT_EQ(Get("graphs", uuid, key_).error().Msg, "please set Web::SnapshotDomain in configuration");
  config::Set(config::keys::WebShareDomain, "");
  EXPECT_EQ(Get("graphs", uuid, key_).error().Msg, "please set Web::ShareDomain in configuration");
  EXPECT_TRUE(images_.Targets().empty());
}

TEST_F(SnapshotTest, MarkersComeBeforeDocumentsInTheirOrder) {
  const std::string graph = NewUUID();
  // No stored object at all: the second graph marker is enough, after the first was tried.
  Mark("graph/" + graph + "/" + key_);
  auto shot = Get("graphs", graph, key_);
  ASSERT_TRUE(shot.has_value()) << shot.error().Text();
  EXPECT_EQ(cache_->reads.at(0), "slack/shared/graphs/" + graph + "/" + key_);
  EXPECT_EQ(cache_->reads.at(1), "graph/" + graph + "/" + key_);
  EXPECT_EQ(shot->Image, tolvarkit::EncodeBase64(fakes::ImageService::PNG()));
  // Compared as text, so the order of the members matters too. Doubled braces are fmt's escape for
  // a single one. The type stays plural as requested, although the marker key above starts with
  // the singular "graph".
  EXPECT_EQ(json::Write(shot->ToJSON()), fmt::format(R"({{"_image":"{}","_key":"{}","_type":"graphs","_uuid":"{}"}})",
                                                     shot->Image, key_, graph));
  ASSERT_EQ(images_.Targets().size(), 1u);
  EXPECT_EQ(images_.Targets()[0], fmt::format("/?url=http://share.example/embedded/graphs/{}/{}", graph, key_));

  const std::string board = NewUUID();
  Mark("dashboard/" + board + "/" + key_);
  // Cleared so that front() is the first key read for the dashboard, which has no "slack/shared"
  // marker tried before its own.
  cache_->reads.clear();
  ASSERT_TRUE(Get("dashboards", board, key_).has_value());
  EXPECT_EQ(cache_->reads.front(), "dashboard/" + board + "/" + key_);
  EXPECT_EQ(images_.Targets().back(), fmt::format("/?url=http://share.example/shared/dashboards/{}/{}", board, key_));
}

TEST_F(SnapshotTest, StoredShareKeysOfAnyAccount) {
  const std::string ws = NewUUID(), graph = NewUUID(), active = NewUUID(), inactive = NewUUID();
  // The key is {4} and must appear as a member name, in access_keys for worksheets and graphs and
  // in access_configs for dashboards. The worksheet belongs to account 77 and is still found, the
  // graph holds only a different key, and the second dashboard has the right key but is inactive.
  db_->Exec(fmt::format(
      R"(INSERT INTO worksheets (worksheetid, json, account_id) VALUES ('{0}', '{{"access_keys":{{"{4}":1}}}}', 77);)"
      R"(INSERT INTO saved_graphs (graphid, json, account_id) VALUES ('{1}', '{{"access_keys":{{"other":1}}}}', 1);)"
      R"(INSERT INTO dashboards (dashboard_uuid, account_id, options, active) VALUES)"
      R"( ('{2}', 1, '{{"access_configs":{{"{4}":{{}}}}}}', true), ('{3}', 1, '{{"access_configs":{{"{4}":{{}}}}}}', false))",
      ws, graph, active, inactive, key_));
  EXPECT_TRUE(Get("worksheets", ws, key_).has_value());
  EXPECT_TRUE(Get("dashboards", active, key_).has_value());
  // A row without the key, an inactive dashboard and a uuid with no row all get the same 404, so
  // the answer doesn't tell which of them it was.
  for (const auto& [type, uuid] : {std::pair{"graphs", graph}, {"dashboards", inactive}, {"worksheets", NewUUID()}}) {
    auto refused = Get(type, uuid, key_);
    ASSERT_FALSE(refused.has_value()) << type;
    EXPECT_EQ(refused.error().Msg, "snapshot shared object not found") << type;
    EXPECT_EQ(refused.error().Status, 404);
  }
  // Still valid JSON, but an array where an object is needed, which is reported as its own error
  // and not as a missing share.
  db_->Exec(fmt::format("UPDATE saved_graphs SET json = '[1]' WHERE graphid = '{}'", graph));
  auto broken = Get("graphs", graph, key_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Msg, "invalid shared object JSON");
  // One request for each of the two successes; a refused share never gets as far as the image
  // service.
  EXPECT_EQ(images_.Targets().size(), 2u);
}

TEST_F(SnapshotTest, ImagesAreCachedUnderTheirAddress) {
  const std::string graph = NewUUID();
  Mark("graph/" + graph + "/" + key_);
  ASSERT_TRUE(Get("graphs", graph, key_).has_value());
  // From here on the image service fails, so the second snapshot can only come from the cache, and
  // the count of requests stays at one.
  images_.Set({.status = 500, .reason = "Internal Server Error", .body = "down"});
  auto again = Get("graphs", graph, key_);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->Image, tolvarkit::EncodeBase64(fakes::ImageService::PNG()));
  EXPECT_EQ(images_.Targets().size(), 1u);

  // A domain without a scheme gets one; a new address is a new cache entry.
  config::Set(config::keys::WebSnapshotDomain, images_.URL().substr(7) + "/plain");
  // A 2xx status alone isn't enough: 201 is refused, and its status, reason and body go into the
  // message of a 500.
  images_.Set({.status = 201, .reason = "Created", .body = "rendering"});
  auto refused = Get("graphs", graph, key_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "unable to generate snapshot image: 201 Created: rendering");
  EXPECT_EQ(refused.error().Status, 500);
  EXPECT_EQ(images_.Targets().size(), 2u);
  EXPECT_TRUE(images_.Targets().back().starts_with("/plain/?url=http://share.example/embedded/graphs/"));
  config::Set(config::keys::WebSnapshotDomain, images_.URL());

  // Without a cache client every request asks the image service.
  images_.Set({});
  Service uncached(db::NewSnapshotDB(conn_), nullptr, log_);
  // Without a cache the marker set earlier can't be seen, so the share has to come from a stored
  // document.
  db_->Exec(fmt::format(R"(INSERT INTO saved_graphs (graphid, json, account_id) VALUES ('{}', '{{"access_keys":{{"{}":1}}}}', 1))",
                        graph, key_));
  ASSERT_TRUE(uncached.GetSnapshot(request::Context(), "graphs", graph, key_).has_value());
  ASSERT_TRUE(uncached.GetSnapshot(request::Context(), "graphs", graph, key_).has_value());
  // Four in all: the first image, the refused 201 and two uncached requests. The snapshot served
  // from the cache adds none.
  EXPECT_EQ(images_.Targets().size(), 4u);
  EXPECT_EQ(fakes::FieldValue(images_.LastHeaders(), "Authorization"), "");
}

// Without the request's deadline the image request runs under the server's time-out, 30 s here:
// a request that ignored the deadline would take those 30 s.
TEST_F(SnapshotTest, AStalledImageServiceEndsAtTheDeadline) {
  config::Set(config::keys::ServerTimeout, "30s");
  const std::string graph = NewUUID();
  Mark("graph/" + graph + "/" + key_);
  // This unshared worksheet and the 404 below are here for what they may log: the checks at the
  // end cover these failures as well as the stall.
  EXPECT_FALSE(Get("worksheets", NewUUID(), key_).has_value());
  images_.Set({.status = 404, .reason = "Not Found", .body = "no page"});
  EXPECT_FALSE(Get("graphs", graph, key_).has_value());
  images_.Set({.stall = true});
  auto [ctx, cancel] = request::Context().WithTimeout(std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  auto stalled = Get("graphs", graph, key_, ctx);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().Msg, "unable to access snapshot image service");
  EXPECT_EQ(stalled.error().Status, 500);
  // Ten seconds lies well between the 300 ms deadline and the 30 s time-out, which leaves room for
  // a slow machine and still tells the two apart.
  EXPECT_LT(took, std::chrono::seconds(10));
  cancel();

  // Nothing logged on any of these ways holds the key.
  EXPECT_NE(LoggedText(*log_).find("unable to access snapshot image service"), std::string::npos) << LoggedText(*log_);
  // An empty log would pass the check below as well; finding the placeholder shows that the key
  // was masked in something really logged.
  EXPECT_NE(LoggedText(*log_).find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(LoggedText(*log_).find(key_), std::string::npos) << LoggedText(*log_);
}

}  // namespace
}  // namespace dravik::snapshot
