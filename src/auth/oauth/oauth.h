// Sessions of OAuth 2.0 sign-in (GitHub, Google, Slack): the cookie names the provider, the
// user's remote id and the access token, signed with the shared OAuth2 key; the session entry in
// the memory cache is trusted for ten minutes after its session time, and after that the provider
// is asked on every request whose e-mail address the access token still belongs to.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "auth/db/records.h"
#include "auth/db/store.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::cache {
class MemcacheClient;
}

namespace dravik::auth::oauth {

// The store as the OAuth2 check reads it.
using AuthDB = db::OAuth2Store;

struct Credentials {
  std::string Provider;  // "github", "google" or "slack" work; compared exactly
  std::string RemoteID;
  std::string AccessToken;
  std::string RefreshToken;
};

// The provider's answer about the signed-in user (top-level members only).
struct UserInfo {
  std::string Email;                 // "email"
  std::string Name;                  // "name"
  std::optional<db::RawJSON> Err{};  // "error", any JSON value
};

// The OAuth 2.0 token a session is made of: no type and no expiry, so it is never renewed.
struct Token {
  std::string AccessToken;
  std::string RefreshToken;
};

struct HTTPResponse {
  long Status = 0;
  std::string Body;
};

// The HTTP client of a provider: GET with the access token as bearer credentials.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual errors::Result<HTTPResponse> Get(std::string_view url) = 0;
};

// A provider's client for one session.
class Client {
 public:
  virtual ~Client() = default;
  virtual errors::Result<UserInfo> GetUserInfo() = 0;
};

// The user-information client of one provider ("GitHub", "Google", "Slack" in its messages).
class ProviderClient : public Client {
 public:
  ProviderClient(std::string provider, std::string displayName, std::unique_ptr<HTTPClient> http);
  // GETs the provider's user-information URL setting and decodes the answer. Only a 2xx answer
  // with an e-mail address vouches for the user; an "error" member is handed back for the caller
  // to refuse with.
  errors::Result<UserInfo> GetUserInfo() override;

 private:
  std::string provider_;
  std::string display_;
  std::unique_ptr<HTTPClient> http_;
};

class GitHubClient final : public ProviderClient {
 public:
  explicit GitHubClient(std::unique_ptr<HTTPClient> http) : ProviderClient("github", "GitHub", std::move(http)) {}
};
class GoogleClient final : public ProviderClient {
 public:
  explicit GoogleClient(std::unique_ptr<HTTPClient> http) : ProviderClient("google", "Google", std::move(http)) {}
};
class SlackClient final : public ProviderClient {
 public:
  explicit SlackClient(std::unique_ptr<HTTPClient> http) : ProviderClient("slack", "Slack", std::move(http)) {}
};

// The HTTP client that sends the token, bounded by the request's deadline and cancellation.
std::unique_ptr<HTTPClient> NewBearerHTTPClient(const request::Context& ctx, const Token& token);

std::shared_ptr<Client> NewGitHubClient(const request::Context& ctx, const Token& token);
std::shared_ptr<Client> NewGoogleClient(const request::Context& ctx, const Token& token);
std::shared_ptr<Client> NewSlackClient(const request::Context& ctx, const Token& token);

class ClientSelector {
 public:
  virtual ~ClientSelector() = default;
  virtual errors::Result<std::shared_ptr<Client>> GetClient(const request::Context& ctx, std::string_view provider,
                                                            const Token& token) = 0;
};

// Builds a new client per call for "github", "google" and "slack" exactly.
class Clients final : public ClientSelector {
 public:
  errors::Result<std::shared_ptr<Client>> GetClient(const request::Context& ctx, std::string_view provider,
                                                    const Token& token) override;
};

// The OAuth2 session checker as the authentication service holds it.
class OAuth2Providers {
 public:
  virtual ~OAuth2Providers() = default;
  virtual errors::Result<db::AuthData> CheckCookie(const request::Context& ctx, std::string_view cookie,
                                                   std::int32_t accountID) = 0;
  virtual errors::Result<Credentials> ParseCookie(const request::Context& ctx, std::string_view cookie) = 0;
  virtual void SetCache(std::shared_ptr<cache::MemcacheClient> cache) = 0;
  virtual void SetClients(std::shared_ptr<ClientSelector> clients) = 0;
  virtual void SetDB(std::shared_ptr<AuthDB> db) = 0;
};

using TimePoint = std::chrono::system_clock::time_point;

class Providers final : public OAuth2Providers {
 public:
  Providers(std::shared_ptr<cache::MemcacheClient> cache, std::shared_ptr<ClientSelector> clients,
            std::shared_ptr<AuthDB> db);

  errors::Result<db::AuthData> CheckCookie(const request::Context& ctx, std::string_view cookie,
                                           std::int32_t accountID) override;
  // The same at the given time.
  errors::Result<db::AuthData> CheckCookieAt(const request::Context& ctx, std::string_view cookie,
                                             std::int32_t accountID, TimePoint now);
  errors::Result<Credentials> ParseCookie(const request::Context& ctx, std::string_view cookie) override;
  void SetCache(std::shared_ptr<cache::MemcacheClient> cache) override;
  void SetClients(std::shared_ptr<ClientSelector> clients) override;
  void SetDB(std::shared_ptr<AuthDB> db) override;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<cache::MemcacheClient> cache_;
  std::shared_ptr<ClientSelector> clients_;
  std::shared_ptr<AuthDB> db_;
};

// "InvalidValue" "invalid memcache client" or "invalid database connection client" when either is
// absent; the selector is Clients.
errors::Result<std::shared_ptr<Providers>> NewProviders(std::shared_ptr<cache::MemcacheClient> cache,
                                                        std::shared_ptr<AuthDB> db);

// The cookie's signature: HMAC-SHA256 over the empty message under
// "<provider>:<remote id>:<access token>:<key>", unpadded standard base64.
errors::Result<std::string> CookieSignature(std::string_view provider, std::string_view remoteID,
                                            std::string_view accessToken, std::string_view key);

}  // namespace dravik::auth::oauth
