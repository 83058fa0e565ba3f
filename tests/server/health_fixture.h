// A server of the frame's own routes for the echo, health and statistics, and documentation suites:
// the public and internal listeners on ephemeral loopback ports, a small HTTP client, and request
// JWTs for callers with chosen rights.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/keys_auth.h"
#include "config/keys_checks_email.h"
#include "config/keys_server_routes.h"
#include "config/keys_service.h"
#include "config/keys_sql.h"
#include "config/store.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "server/server.h"

namespace dravik::server::testing_support {

struct Answer {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-cased names

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline std::size_t collectBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

inline std::size_t collectHeader(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// One HTTP/1.1 exchange; redirects are not followed. Headers are "Name: value".
inline Answer Send(const std::string& method, const std::string& url, const std::string& body = {},
                   const std::vector<std::string>& headerLines = {}) {
  Answer answer;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* headers = nullptr;
  for (const auto& h : headerLines) headers = curl_slist_append(headers, h.c_str());
  // No "Expect: 100-continue" round trip.
  headers = curl_slist_append(headers, "Expect:");
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << method << " " << url;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// Caller rights for routes that authenticate.
struct Caller {
  std::int32_t account = 5;
  std::int32_t user = 1;
  request::Permissions perm = request::PermSuper;
};

// The settings every suite runs under: no environment, no stats file, loopback listeners on free
// ports, no proxy listener, a token key for request JWTs, no check-move worker.
inline void ApplyBaseSettings() {
  config::ResetStore();
  config::SetEnvironmentLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  config::Set(config::keys::ServerAddress, "127.0.0.1:0");
  config::Set(config::keys::ServerInternal, "127.0.0.1:0");
  config::Set(config::keys::ProxyAddress, "");
  config::Set(config::keys::StatsFile, "");
  config::Set(config::keys::CacheServers, std::vector<std::string>{});
  config::Set(config::keys::TokenSigningMethod, "HS512");
  config::Set(config::keys::TokenHMACKey, "routes-test-hmac-key");
  config::Set(config::keys::TokenExpiresIn, "1h");
  config::Set(KeyServerIOThreads, std::uint64_t{1});
  config::Set(KeyServerWorkers, std::uint64_t{8});
  // A suite's server runs no check-move worker unless its tests are about it: the worker would
  // claim and fail the moves a test files, at whatever moment its interval falls in the test.
  config::Set(config::keys::CheckProcessMoves, false);
}

// The base settings, applied when constructed. A fixture that holds its server as a member declares
// one before the server: members are built before SetUp runs, and a server built before the settings
// would listen on the configured default ports, which another process may hold.
struct BaseSettings {
  BaseSettings() { ApplyBaseSettings(); }
};

class RoutesServer {
 public:
  // Builds and serves the server; connectCache also connects the configured memcache servers.
  explicit RoutesServer(bool connectCache = false) {
    auto made = NewServer(nullptr, nullptr);
    if (!made) {
      ADD_FAILURE() << "NewServer: " << made.error().Text();
      return;
    }
    server_ = *made;
    if (connectCache) {
      EXPECT_TRUE(server_->ConnectCache());
    }
    serving_ = std::thread([s = server_] { (void)s->Serve(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((server_->ListenAddress(std::string(ListenerPublic)).empty() ||
            server_->ListenAddress(std::string(ListenerInternal)).empty()) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RoutesServer() {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }
  RoutesServer(const RoutesServer&) = delete;
  RoutesServer& operator=(const RoutesServer&) = delete;

  Server& Get() { return *server_; }

  std::string Public(const std::string& path) const {
    return "http://" + server_->ListenAddress(std::string(ListenerPublic)) + path;
  }
  std::string Internal(const std::string& path) const {
    return "http://" + server_->ListenAddress(std::string(ListenerInternal)) + path;
  }

  // A request JWT header for the caller.
  static std::string JWTHeader(const Caller& caller) {
    request::TokenClaims claims;
    claims.AccountID = caller.account;
    claims.UserID = caller.user;
    claims.Perm = caller.perm;
    auto token = request::CreateToken(request::Context(), &claims);
    EXPECT_TRUE(token) << (token ? "" : token.error().Text());
    return "X-Qorvanta-JWT: " + token.value_or("");
  }

 private:
  std::shared_ptr<Server> server_;
  std::thread serving_;
};

}  // namespace dravik::server::testing_support
