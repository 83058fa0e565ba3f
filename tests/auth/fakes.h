// In-memory stand-ins for the suites that need no server: a memory cache and a store of users
// and tokens, and a logger that keeps its lines.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "auth/db/store.h"
#include "cache/cache.h"
#include "logger/logger.h"

namespace dravik::auth::testing {

// Both doubles answer from plain containers that a test fills and inspects directly, so a suite
// can arrange the outcome of a lookup and then count what reached it. The cache takes its mutex
// around each operation on its map, while its counters and failure switch are public fields that a
// test touches without the lock. The store has no lock at all, so the test body and the code under
// test must not use it at the same moment. In the overridden lookups a missing entry comes back as
// an error value: ErrNotFound, or ErrUnauthorized for an API token.
class MemoryCache final : public cache::MemcacheClient {
 public:
  // Deleting a key that is not held succeeds too.
  errors::Status Delete(const request::Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    items_.erase(std::string(key));
    return {};
  }
  errors::Result<cache::Item> Get(const request::Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    // Counted before the failure switch and the lookup, so failed and missed reads raise it as
    // well.
    ++gets;
    // ErrCache here against ErrNotFound for a miss lets a test tell an unreachable cache from an
    // absent entry.
    if (failReads) return std::unexpected(errors::New(errors::ErrCache, "cache unreachable"));
    auto it = items_.find(std::string(key));
    if (it == items_.end()) return std::unexpected(errors::New(errors::ErrNotFound, "cache miss"));
    return it->second;
  }
  errors::Status Set(const request::Context&, const cache::Item& item) override {
    std::lock_guard lock(mu_);
    ++sets;
    // Replaces an entry under the same key. Nothing expires here: an entry stays until it is
    // deleted or overwritten.
    items_[item.Key] = item;
    return {};
  }
  // Seeds an entry without raising sets, which therefore counts only writes made through the
  // client interface.
  void Put(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    items_[key] = cache::Item{key, value, 0, 0, 0};
  }
  // Looks behind the interface: it raises no counter and still answers while failReads is on.
  std::optional<std::string> Value(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second.Value;
  }

  int gets = 0;
  int sets = 0;
  bool failReads = false;

 private:
  std::mutex mu_;
  std::map<std::string, cache::Item> items_;
};

// Users with their password hash and bits, external logins, tokens and shared objects.
class FakeStore final : public db::Store {
 public:
  struct User {
    std::string password;
    std::uint32_t perm = 0;
  };
  std::map<std::int32_t, User> users;
  // One remote id under two providers makes two separate logins.
  std::map<std::pair<std::string, std::string>, std::int32_t> external;  // (remote id, provider) -> user
  std::map<std::string, db::OAuth2Tokens> externalTokens;
  std::map<std::string, db::AuthToken> tokens;
  // Each kind has its own map, so one uuid may stand for a graph and a worksheet at once.
  std::map<std::string, db::SharedObject> dashboards, graphs, worksheets;
  std::vector<std::string> added;  // application names recorded
  int tokenReads = 0;
  // While set, a sync fails with a copy of this error; the call is still counted in syncs.
  std::optional<errors::Error> syncFailure;
  int syncs = 0;

  errors::Result<db::AuthData> GetAuthDataFromExternalID(const request::Context&, std::string_view externalID,
                                                         std::string_view providerType,
                                                         std::int32_t accountID) override {
    auto it = external.find({std::string(externalID), std::string(providerType)});
    if (it == external.end()) return std::unexpected(errors::New(errors::ErrNotFound, "external user login not found"));
    // The password hash is left empty. A login that names a user absent from users adds that user
    // with no bits, so perm is 0 and the call still succeeds.
    return db::AuthData{accountID, it->second, 0, users[it->second].perm, {}};
  }
  errors::Result<db::AuthData> GetAuthDataFromUserID(const request::Context&, std::int32_t userID,
                                                     std::int32_t accountID) override {
    auto it = users.find(userID);
    if (it == users.end()) return std::unexpected(errors::New(errors::ErrNotFound, "user auth not found"));
    // The account id is the caller's own, handed back: users here belong to no account.
    return db::AuthData{accountID, userID, 0, it->second.perm, it->second.password};
  }
  errors::Result<db::OAuth2Tokens> GetExternalTokens(const request::Context&, std::string_view externalID) override {
    auto it = externalTokens.find(std::string(externalID));
    if (it == externalTokens.end())
      return std::unexpected(errors::New(errors::ErrNotFound, "external user OAuth2 token not found"));
    return it->second;
  }
  void AddApplication(const request::Context&, std::int32_t, std::string_view, const db::Application& app) override {
    added.push_back(app.AppName);
  }
  errors::Result<std::vector<db::Application>> GetApplications(const request::Context&, std::int32_t) override {
    // Stays empty even after AddApplication, whose names are kept in added alone.
    return std::vector<db::Application>{};
  }
  errors::Result<db::AuthToken> GetAuthToken(const request::Context&, std::string_view token) override {
    // Counted before the lookup, so 0 proves that a refusal was made without asking the store.
    ++tokenReads;
    auto it = tokens.find(std::string(token));
    if (it == tokens.end()) return std::unexpected(errors::New(errors::ErrUnauthorized, "invalid authentication token"));
    return it->second;
  }
  // Serves the three lookups below and returns a copy. The last argument opens the error text:
  // "graph" gives "graph not found".
  errors::Result<db::SharedObject> find(std::map<std::string, db::SharedObject>& in, std::string_view uuid,
                                        std::string_view what) {
    auto it = in.find(std::string(uuid));
    if (it == in.end()) return std::unexpected(errors::New(errors::ErrNotFound, std::string(what) + " not found"));
    return it->second;
  }
  errors::Result<db::Dashboard> GetDashboardByUUID(const request::Context&, sqldb::SQLTX*, std::string_view uuid) override {
    return find(dashboards, uuid, "dashboard");
  }
  errors::Result<db::Graph> GetGraphByUUID(const request::Context&, sqldb::SQLTX*, std::string_view uuid) override {
    return find(graphs, uuid, "graph");
  }
  errors::Result<db::Worksheet> GetWorksheetByUUID(const request::Context&, sqldb::SQLTX*, std::string_view uuid) override {
    return find(worksheets, uuid, "worksheet");
  }
  errors::Status SyncAuthTokens(const request::Context&) override {
    ++syncs;
    if (syncFailure) return std::unexpected(*syncFailure);
    return {};
  }
};

}  // namespace dravik::auth::testing
