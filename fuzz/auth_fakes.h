// The store and memory cache the authentication targets give the real service: every lookup
// answers from what the input holds, so a credential's parsing is followed into the checks it
// leads to without a database or a cache server.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/db/store.h"
#include "cache/cache.h"
#include "errors/errors.h"

namespace dravik::fuzz {

class InputStore final : public auth::db::Store {
 public:
  std::string Password = "stored password hash";
  std::string Document = R"({"access_configs":{"k1":{}},"access_keys":{"k1":true}})";

  errors::Result<auth::db::AuthData> GetAuthDataFromExternalID(const request::Context&, std::string_view,
                                                                std::string_view, std::int32_t accountID) override {
    return auth::db::AuthData{accountID, 7, 0, 0x3, {}};
  }
  errors::Result<auth::db::AuthData> GetAuthDataFromUserID(const request::Context&, std::int32_t userID,
                                                            std::int32_t accountID) override {
    return auth::db::AuthData{accountID, userID, 0, 0x3, Password};
  }
  errors::Result<auth::db::OAuth2Tokens> GetExternalTokens(const request::Context&, std::string_view) override {
    return auth::db::OAuth2Tokens{"access", "refresh"};
  }
  void AddApplication(const request::Context&, std::int32_t, std::string_view, const auth::db::Application&) override {}
  errors::Result<std::vector<auth::db::Application>> GetApplications(const request::Context&, std::int32_t) override {
    return std::vector<auth::db::Application>{};
  }
  errors::Result<auth::db::AuthToken> GetAuthToken(const request::Context&, std::string_view) override {
    return std::unexpected(errors::New(errors::ErrNotFound, "no token"));
  }
  errors::Result<auth::db::Dashboard> GetDashboardByUUID(const request::Context&, sqldb::SQLTX*,
                                                         std::string_view uuid) override {
    return shared(uuid);
  }
  errors::Result<auth::db::Graph> GetGraphByUUID(const request::Context&, sqldb::SQLTX*, std::string_view uuid) override {
    return shared(uuid);
  }
  errors::Result<auth::db::Worksheet> GetWorksheetByUUID(const request::Context&, sqldb::SQLTX*,
                                                         std::string_view uuid) override {
    return shared(uuid);
  }
  errors::Status SyncAuthTokens(const request::Context&) override { return {}; }

 private:
  auth::db::SharedObject shared(std::string_view uuid) const { return {std::string(uuid), Document, 1}; }
};

// Every key holds the same value.
class InputCache final : public cache::MemcacheClient {
 public:
  std::string Value;

  errors::Status Delete(const request::Context&, std::string_view) override { return {}; }
  errors::Result<cache::Item> Get(const request::Context&, std::string_view key) override {
    return cache::Item{std::string(key), Value};
  }
  errors::Status Set(const request::Context&, const cache::Item&) override { return {}; }
};

// The part of the input before the first line feed, and the rest after it.
inline std::pair<std::string_view, std::string_view> SplitLine(std::string_view text) {
  const auto at = text.find('\n');
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace dravik::fuzz
