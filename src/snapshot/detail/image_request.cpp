/*
 * Fetches a URL with one blocking libcurl transfer and returns the status, status line and body. A
 * Transfer on the stack is the shared state: the callbacks fill it while curl_easy_perform runs,
 * and RequestImage reads it afterwards. An HTTP status such as 404 is still a successful result
 * here; errors stand for an ended context, a failed transfer or a body over the limit.
 */
#include "snapshot/detail/image_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "config/keys_service.h"

namespace dravik::snapshot::detail {
namespace {

// Rendered images are far smaller; a larger answer is no image of ours.
constexpr std::size_t kMaxImage = 32u << 20;
constexpr long kConnectTimeoutMs = 5000;

struct Transfer {
  const request::Context* ctx;
  std::string body;
  std::string statusLine;
  bool tooLarge = false;
};

// Returning less than was offered makes libcurl abort with a write error; tooLarge keeps the real
// reason for the error text.
std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > kMaxImage) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Keeps the last status line ("HTTP/1.1 201 Created") as "201 Created".
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->statusLine = std::string(rest);
  }
  return size * count;
}

// A non-zero return aborts the transfer. libcurl calls this even while no data arrives, so a
// cancelled context also ends a stalled request.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

errors::Result<ImageAnswer> RequestImage(const request::Context& ctx, const std::string& url) {
  std::chrono::nanoseconds limit = config::ServerTimeout();
  if (limit <= std::chrono::nanoseconds::zero()) limit = std::chrono::seconds(30);
  // The context's remaining time replaces the configured limit, even when it is longer.
  if (auto remaining = ctx.Remaining()) limit = std::chrono::duration_cast<std::chrono::nanoseconds>(*remaining);
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  if (limit <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(errors::New(errors::ErrContextTimeout, "context timeout exceeded"));
  }
  // At least 1, because libcurl takes 0 as no time-out: 0.4 ms left would round down to 0.
  const long ms = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(errors::New(errors::ErrServer, "unable to create HTTP client"));
  Transfer t{&ctx, {}, {}};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
  // Without this libcurl never calls onProgress.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, ms);
  // With 2000 ms left the connect limit is 2000, with 30000 it is 5000.
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, std::min(ms, kConnectTimeoutMs));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");

  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    // Asked first, since an abort by onProgress would otherwise read as a plain HTTP failure.
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    const std::string text = t.tooLarge ? std::string("answer too large") : std::string(curl_easy_strerror(rc));
    return std::unexpected(errors::WrapForeign({text, {}}, errors::ErrServer, "HTTP request failed"));
  }
  ImageAnswer answer;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.Status);
  // Without a reason text the number alone serves, such as "200".
  answer.StatusLine = t.statusLine.empty() ? std::to_string(answer.Status) : std::move(t.statusLine);
  answer.Body = std::move(t.body);
  return answer;
}

}  // namespace dravik::snapshot::detail
