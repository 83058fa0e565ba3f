/*
 * Performs HTTP GET and POST requests through libcurl, each with a handle of its own. Get and Post
 * both go through exchange, which sets the options and lets perform drive the transfer on a multi
 * handle, so that a cancelled request can wake the waiting thread. The callbacks collect the body
 * and report an abort through one Transfer on exchange's stack. That object, the URL copy, the
 * header list and the caller's body must all stay alive until perform returns.
 */
#include "webclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace dravik::webclient {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Keeps the easy handle in the multi handle for the transfer and takes it out on every way out.
class Attached {
 public:
  // libcurl wants an easy handle removed from its multi handle before either is cleaned up.
  // Copying is disabled because a copy would remove it twice.
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) { curl_multi_add_handle(multi_, easy_); }
  ~Attached() { curl_multi_remove_handle(multi_, easy_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// The flag lets clients be constructed on several threads while the global setup runs a single
// time, before the first handle is made.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const request::Context* ctx = nullptr;
  std::string body;
  // Tells a stop at the size limit from other write errors, which libcurl reports with the same
  // code.
  bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never grows past kMaxBody; one of exactly that size is
  // accepted.
  if (t->body.size() + n > Client::kMaxBody) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

// Called during the transfer: a cancelled request stops it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Any nonzero return makes libcurl abort the transfer.
  return t->ctx->Done() ? 1 : 0;
}

// Rounds down but never below 1, because libcurl reads a connect timeout of 0 as its long default:
// 2.9 ms gives 2, 0.4 ms gives 1.
long milliseconds(std::chrono::nanoseconds d) {
  return static_cast<long>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Runs the transfer, waking up at once when the request is cancelled.
CURLcode perform(const request::Context& ctx, CURL* easy) {
  MultiHandle multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  Attached attached(multi.get(), easy);
  // The callback holds a bare pointer to the multi handle. Being declared last, the registration
  // is destroyed first, before the handle is detached and freed. curl_multi_wakeup may be called
  // from another thread.
  const request::CallbackRegistration wake = ctx.OnCancel([m = multi.get()] { curl_multi_wakeup(m); });
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return CURLE_FAILED_INIT;
    // Tested before cancellation, so a transfer that has just finished keeps its result even if
    // the request ended at the same moment.
    if (running == 0) break;
    // The request's deadline is the transfer's only overall limit.
    if (ctx.Done()) return CURLE_ABORTED_BY_CALLBACK;
    int waitMS = 1000;
    // Sleeps until the deadline but at most a second: 250 ms left waits 250, 5 s left waits 1000.
    if (auto remaining = ctx.Remaining()) waitMS = static_cast<int>(std::clamp<long>(milliseconds(*remaining), 1, 1000));
    if (curl_multi_poll(multi.get(), nullptr, 0, waitMS, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
  }
  int queued = 0;
  // The multi calls report only their own state; the outcome of the transfer itself arrives as a
  // message.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
  }
  return CURLE_FAILED_INIT;
}

}  // namespace

Client::Client(std::chrono::nanoseconds timeout) : timeout_(timeout) { initCurlOnce(); }

errors::Result<Response> Client::Get(const request::Context& ctx, std::string_view url) const {
  return exchange(ctx, url, nullptr, {});
}

errors::Result<Response> Client::Post(const request::Context& ctx, std::string_view url, const Headers& headers,
                                      std::string_view body) const {
  return exchange(ctx, url, &headers, body);
}

// A GET without headers, or a POST with them.
errors::Result<Response> Client::exchange(const request::Context& ctx, std::string_view url, const Headers* headers,
                                          std::string_view body) const {
  if (auto err = errors::Context(ctx)) return std::unexpected(*err);
  CurlHandle curl(curl_easy_init());
  if (!curl) return std::unexpected(errors::New(errors::ErrServer, "unable to create HTTP client handle"));

  Transfer transfer;
  transfer.ctx = &ctx;
  // A string_view need not end in a null byte, which libcurl expects of a URL.
  const std::string target(url);
  const long timeoutMS = milliseconds(timeout_);
  // Whole seconds, at least one: a timeout of 500 ms would otherwise give 0.
  const long keepAliveSeconds = std::max(1L, timeoutMS / 1000);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  // Only web addresses.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  HeaderList fields;
  // The null pointer selects GET; an empty header list still makes a POST.
  if (headers == nullptr) {
    // A redirect of a GET is followed as a browser would.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data. The explicit size lets the body hold
    // null bytes and lack a terminator.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // No "Expect: 100-continue" wait before the body.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : *headers) {
      const std::string line = name + ": " + value;
      // A failed append returns null and leaves the list untouched, so the old pointer is kept and
      // the list is still freed.
      if (curl_slist* more = curl_slist_append(list, line.c_str())) list = more;
    }
    fields.reset(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields.get());
  }
  // Every fetch has a connection of its own.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // The option above refuses an existing connection; this one closes the new one after use.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMS);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, keepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, keepAliveSeconds);
  // Offers HTTP/2 over TLS only; plain http stays on HTTP/1.1.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Without this libcurl never calls the progress callback.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = perform(ctx, h);
  if (rc != CURLE_OK) {
    // A cancelled or expired request reports its own error, not libcurl's text for the abort.
    if (auto err = errors::Context(ctx)) return std::unexpected(*err);
    std::string cause = transfer.tooLarge ? "response body too large" : curl_easy_strerror(rc);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A nonzero status means an answer had begun, so reading it failed; zero means none arrived.
    const std::string_view message = status != 0 ? kReadFailed : kRequestFailed;
    return std::unexpected(errors::WrapForeign({std::move(cause), {}}, errors::ErrServer, std::string(message)));
  }
  Response response;
  // An HTTP status such as 404 is no error here; the caller must look at Status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.Status);
  response.Body = std::move(transfer.body);
  return response;
}

}  // namespace dravik::webclient
