/*
 * Asks an OAuth2 provider who a bearer token belongs to. A ProviderClient fetches its configured
 * user-information URL through an HTTPClient, here one built on libcurl that sends the token, and
 * turns the JSON answer into a UserInfo. Transport failures come back as errors from Get, while
 * HTTP error statuses arrive as ordinary responses and are judged in GetUserInfo. Time limit and
 * cancellation both follow the request context the client was made with.
 */
#include <curl/curl.h>

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "auth/oauth/oauth.h"
#include "config/keys_auth.h"
#include "config/keys_service.h"
#include "json/json.h"

namespace dravik::auth::oauth {

namespace {

// A provider's answer larger than this is no user information.
constexpr std::size_t kMaxBody = 1 << 20;

// State shared between Get and the two libcurl callbacks. It lives on Get's stack, which suffices
// because the callbacks run only inside curl_easy_perform.
struct Transfer {
  const request::Context* ctx;
  std::string body;
  bool tooLarge = false;
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Tested before appending, so the body never grows past the limit: exactly 1048576 bytes pass,
  // one more does not. Returning 0 for a non-empty piece makes libcurl abort with a write error,
  // and tooLarge lets Get name the real cause.
  if (t->body.size() + n > kMaxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero result makes libcurl abort the transfer, so a cancelled request need not wait for
  // the time-out.
  return t->ctx->Done() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Holds its own copies of the context and token, so it does not depend on the lifetime of the
// caller's objects. A fresh curl handle is made for each Get, so no connection is reused between
// calls.
class BearerHTTPClient final : public HTTPClient {
 public:
  BearerHTTPClient(request::Context ctx, Token token) : ctx_(std::move(ctx)), token_(std::move(token)) {}

  errors::Result<HTTPResponse> Get(std::string_view url) override {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(errors::New(errors::ErrServer, "unable to create HTTP client"));
    std::string header = "Authorization: Bearer " + token_.AccessToken;
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, header.c_str()));
    // Ownership of the list passes through the append call and back. The list has to live until
    // the transfer ends, because libcurl does not copy it.
    headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));

    // The request's own deadline bounds the provider's answer; without one the server time-out does.
    std::chrono::nanoseconds limit = config::ServerTimeout();
    if (limit <= std::chrono::nanoseconds::zero()) limit = std::chrono::seconds(30);
    // The remaining time replaces the server time-out even when it is longer: with a time-out of
    // 10 s and 45 s remaining, the limit is 45 s.
    if (auto remaining = ctx_.Remaining()) limit = std::chrono::duration_cast<std::chrono::nanoseconds>(*remaining);
    if (limit <= std::chrono::nanoseconds::zero() || ctx_.Done()) {
      if (auto err = errors::Context(ctx_)) return std::unexpected(std::move(*err));
      return std::unexpected(errors::New(errors::ErrContextTimeout, "context timeout exceeded"));
    }
    // Rounded up to at least 1 because libcurl takes a time-out of 0 as no limit; 400 microseconds
    // left would otherwise become 0.
    auto ms = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));

    Transfer t{&ctx_, {}};
    // libcurl needs a NUL-terminated string, which a string_view does not promise.
    std::string target(url);
    curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
    // Progress reporting is off by default, and without this line onProgress would not be called.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, ms);
    // Keeps libcurl from using signals for time-outs, which is needed in a program with several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);

    CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
      // A cancelled or expired request shows up as a libcurl abort or time-out, so the context is
      // asked first and its error is preferred.
      if (auto err = errors::Context(ctx_)) return std::unexpected(std::move(*err));
      std::string text = t.tooLarge ? std::string("answer too large") : std::string(curl_easy_strerror(rc));
      return std::unexpected(errors::WrapForeign({text, {}}, errors::ErrServer, "HTTP request failed"));
    }
    HTTPResponse response;
    // libcurl writes a long through this pointer, so Status has to be of that type. Redirects are
    // not followed, so a 3xx status is returned as it is.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.Status);
    response.Body = std::move(t.body);
    return response;
  }

 private:
  request::Context ctx_;
  Token token_;
};

}  // namespace

std::unique_ptr<HTTPClient> NewBearerHTTPClient(const request::Context& ctx, const Token& token) {
  return std::make_unique<BearerHTTPClient>(ctx, token);
}

std::shared_ptr<Client> NewGitHubClient(const request::Context& ctx, const Token& token) {
  return std::make_shared<GitHubClient>(NewBearerHTTPClient(ctx, token));
}
std::shared_ptr<Client> NewGoogleClient(const request::Context& ctx, const Token& token) {
  return std::make_shared<GoogleClient>(NewBearerHTTPClient(ctx, token));
}
std::shared_ptr<Client> NewSlackClient(const request::Context& ctx, const Token& token) {
  return std::make_shared<SlackClient>(NewBearerHTTPClient(ctx, token));
}

// The provider name selects the configured URL; the display name appears only in error messages.
ProviderClient::ProviderClient(std::string provider, std::string displayName, std::unique_ptr<HTTPClient> http)
    : provider_(std::move(provider)), display_(std::move(displayName)), http_(std::move(http)) {}

errors::Result<UserInfo> ProviderClient::GetUserInfo() {
  auto response = http_->Get(config::OAuth2UserInfoURL(provider_));
  if (!response)
    return std::unexpected(
        errors::Wrap(response.error(), errors::ErrServer, "unable to get user info from " + display_ + " OAuth2"));
  // The body is decoded before the status is looked at, so an error page that is not JSON is
  // reported as a decoding failure and not by its status.
  auto doc = json::Read(response->Body);
  std::string decodeFailure = "unable to decode " + display_ + " OAuth2 JSON user information";
  if (!doc) return std::unexpected(errors::WrapForeign({doc.error().message, {}}, errors::ErrInvalidValue, decodeFailure));
  UserInfo info;
  if (doc->is_object()) {
    // A missing or null member leaves the field empty; any other kind than a text rejects the
    // whole answer.
    if (auto it = doc->find("email"); it != doc->end()) {
      if (it->is_string()) info.Email = it->get<std::string>();
      else if (!it->is_null()) return std::unexpected(errors::New(errors::ErrInvalidValue, decodeFailure));
    }
    if (auto it = doc->find("name"); it != doc->end()) {
      if (it->is_string()) info.Name = it->get<std::string>();
      else if (!it->is_null()) return std::unexpected(errors::New(errors::ErrInvalidValue, decodeFailure));
    }
    // Kept as JSON text whatever its kind, and also on a successful status, so a caller must look
    // at Err even when an address is present.
    if (auto it = doc->find("error"); it != doc->end() && !it->is_null())
      info.Err = db::RawJSON{json::Write(*it, json::WriteOptions{false, false, {}})};
  } else if (!doc->is_null()) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, decodeFailure));
  }
  if (response->Status < 200 || response->Status > 299) {
    // Only a successful answer vouches for the e-mail address; the provider's own error, when it
    // gave one, is the caller's to report.
    info.Email.clear();
    bool hasError = false;
    if (info.Err) {
      auto err = json::ReadAll(info.Err->Text);
      // A non-empty text or object counts as the provider's own error. Status 401 with
      // {"error":"invalid_token"} returns info with Err set and no address, while an empty text, a
      // number or a boolean leads to the status failure below.
      hasError = err && ((err->is_string() && !err->get<std::string>().empty()) || (err->is_object() && !err->empty()));
    }
    if (!hasError)
      return std::unexpected(errors::New(errors::ErrServer, "unable to get user info from " + display_ +
                                                                " OAuth2: status " + std::to_string(response->Status)));
  }
  return info;
}

}  // namespace dravik::auth::oauth
