/*
 * Sends HTTPS requests through libcurl, with clients kept in a process-wide pool keyed by address
 * and CN map. A client's Do takes an in-flight slot, follows redirects itself and runs each hop on
 * a fresh curl handle and connection. The curl and OpenSSL callbacks of a hop share one Exchange,
 * through which they collect the answer, give the slot back early and record why a peer was
 * refused. A client's certificates are loaded by Build, which has to run before the client is
 * handed out.
 */
#include <curl/curl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "config/keys_lumbra.h"
#include "json/json.h"
#include "logger/log.h"
#include "toolkit/host_port.h"
#include "vantrel/detail/pool.h"
#include "vantrel/detail/tls_material.h"

namespace dravik::vantrel::detail {

namespace {

// An agent's answer larger than this is refused rather than held.
constexpr std::size_t kMaxBody = 64u << 20;
// Counts requests: hops 0 to 9 are sent, and a redirect in the tenth answer ends the exchange with
// an error.
constexpr int kMaxRedirects = 10;

// Lets unique_ptr free the handle on every way out of perform.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Fills in a status line that came with a bare code; an empty result means the code is not in the
// table and the number stands alone.
std::string_view reasonPhrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Other 3xx codes, such as 304, are treated as final answers.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Returns the subject's first CN as UTF-8, or an empty string when there is none or it cannot be
// converted. OpenSSL allocates the converted text, so it is copied and then freed here.
std::string commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

class PooledClient;

// One request's exchange state, handed to curl's callbacks.
struct Exchange {
  // Both pointers are borrowed. The Exchange lives on perform's stack, which is long enough
  // because curl calls back only while curl_easy_perform runs.
  const PooledClient* client = nullptr;
  const request::Context* ctx = nullptr;
  std::string host;  // the host of the URL being sent to, for the host check
  std::string body;
  bool tooLarge = false;
  long status = 0;
  std::string statusLine;
  // Reset by each new status line, so after an interim 1xx answer it speaks of the answer that
  // follows.
  bool headersDone = false;
  std::optional<errors::Error> peerError;  // why the handshake refused the peer
  std::function<void()> onHeaders;         // the in-flight slot's release
};

class PooledClient final : public HTTPClient {
 public:
  PooledClient(std::string addr, std::shared_ptr<const ClusterCNs> cns, std::shared_ptr<logger::Logger> log)
      : addr_(std::move(addr)), cns_(std::move(cns)), log_(std::move(log)) {
    auto timeout = config::VantrelTimeout();
    timeout_ = timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(timeout)
                                   : std::chrono::milliseconds(0);
    // A positive timeout below a millisecond is cut to 0 by the cast, and 0 means no limit in this
    // class, so it is raised to 1 ms.
    if (timeout.count() > 0 && timeout_.count() == 0) timeout_ = std::chrono::milliseconds(1);
    maxConns_ = config::VantrelMaxRequests();
    if (cns_) {
      for (const auto& [cn, address] : *cns_) {
        auto split = toolkit::SplitHostPort(address);
        // An address that cannot be split into host and port is taken whole as the host.
        std::string to = split ? split->Host : address;
        translate_.emplace(cn, to);
        // An entry for CURLOPT_CONNECT_TO, in the form host:port:connect-host:connect-port. An
        // empty first port matches any port and an empty last one keeps the URL's port. CN
        // "broker.a" with address "host.b:443" gives "broker.a::host.b:", so the URL can name the
        // CN while the connection goes to the address.
        connectTo_.push_back(toolkit::BracketHost(cn) + "::" + toolkit::BracketHost(to) + ":");
      }
    }
  }

  // Reads the certificate files; until then, and when they fail, no peer is accepted.
  void Build() { tls_ = LoadTLSMaterial(log_); }

  errors::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    {
      // The test and the increment share one lock, so two threads cannot both take the last slot.
      // The setting is read anew for each request, and a limit of 0 or less refuses them all. The
      // lock is not held during the transfer.
      std::lock_guard lock(mu_);
      if (config::VantrelMaxRequests() <= inFlight_) {
        return std::unexpected(
            errors::New(errors::ErrVantrelRateLimit, "too many active broker requests at this time"));
      }
      ++inFlight_;
    }
    bool released = false;
    // Called from the header callback and again after the exchange; the flag makes the second call
    // do nothing, so a slot is given back once. Capturing the local by reference works because the
    // exchange ends before Do returns.
    auto release = [this, &released] {
      if (released) return;
      released = true;
      std::lock_guard lock(mu_);
      --inFlight_;
    };
    auto result = exchange(req, release);
    // Covers exchanges that never reached a final answer's headers, such as a refused peer, a
    // timeout or a redirect that was not followed.
    release();
    return result;
  }

  const ClusterCNs* CNs() const { return cns_.get(); }
  const TLSMaterial& TLS() const { return tls_; }
  const std::shared_ptr<logger::Logger>& Log() const { return log_; }

 private:
  // Runs the request hop by hop. Redirects are followed here and not by curl, so that the time
  // budget, the hop limit, the https rule and the change of method are applied between hops.
  errors::Result<HTTPResponse> exchange(const HTTPRequest& req, const std::function<void()>& release) {
    const request::Context& ctx = req.Ctx ? *req.Ctx : background();
    auto start = std::chrono::steady_clock::now();
    std::string method = req.Method, url = req.URL, body = req.Body;
    for (int hop = 0;; ++hop) {
      std::chrono::milliseconds budget{0};
      if (timeout_.count() > 0) {
        // One timeout spans the whole chain: with 5000 ms configured and 1200 ms used, the next
        // hop gets 3800 ms. Nothing left must fail at once, since a budget of 0 would be read as
        // unlimited.
        budget = timeout_ - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (budget.count() <= 0) return std::unexpected(foreign("request timed out (Client.Timeout exceeded)"));
      }
      std::string location;
      auto response = perform(ctx, method, url, body, budget, release, location);
      if (!response) return response;
      // A redirect that names no target cannot be followed and is returned as the answer.
      if (!isRedirect(response->Status) || location.empty()) return response;
      if (hop + 1 >= kMaxRedirects) return std::unexpected(foreign("stopped after 10 redirects"));
      // Every hop goes through this transport, so it passes the same peer check; a hop that
      // leaves TLS would not.
      if (toolkit::ParseURLHost(location).Scheme != "https") {
        return std::unexpected(foreign("redirect to a URL that is not https refused: " + location));
      }
      // 307 and 308 repeat the request as it was. After 301, 302 or 303 a PUT goes on as a GET
      // without a body, so the final answer may be about the target's own page and not about the
      // submission.
      if (response->Status != 307 && response->Status != 308) {
        if (method != "HEAD") method = "GET";
        body.clear();
      }
      url = std::move(location);
    }
  }

  // Stands for a request without a context. It is static because the Exchange keeps a pointer to
  // it.
  static const request::Context& background() {
    static const request::Context none;
    return none;
  }

  static errors::Error foreign(std::string text) {
    return errors::WrapForeign({std::move(text), {}}, errors::ErrVantrel, "transport failure");
  }

  // Sends one hop and waits for its end. A failed Result means no usable answer came; an answer
  // whose body broke off is returned as a response with BodyError set, so callers must look at
  // that field too.
  errors::Result<HTTPResponse> perform(const request::Context& ctx, const std::string& method, const std::string& url,
                                       const std::string& body, std::chrono::milliseconds budget,
                                       const std::function<void()>& release, std::string& location) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return std::unexpected(foreign("unable to create transfer"));
    Exchange x;
    x.client = this;
    x.ctx = &ctx;
    // Stays the name in the URL even when connectTo_ leads the connection elsewhere; onVerify
    // checks the certificate against this name.
    x.host = toolkit::ParseURLHost(url).Host;
    x.onHeaders = release;
    // Only logs the translation; the CONNECT_TO entries set below carry it out.
    if (auto it = translate_.find(x.host); it != translate_.end()) {
      logger::Data data{{"proc", "vantrel"}, {"from", x.host}, {"to", it->second}};
      log_->Write(ctx, logger::LvlDebug, {}, &data, "translating host name");
    }

    std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Content-Type: application/xml"));
    // release comes before reset because curl_slist_append returns the same head for a list that
    // already has entries, and resetting a still-owned head would free it.
    headers.reset(curl_slist_append(headers.release(), "Connection: close"));
    // A header name with nothing after the colon tells curl to leave the header out, so a larger
    // body is sent without waiting for "100 Continue".
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    std::unique_ptr<curl_slist, SlistFree> connectTo;
    for (const auto& entry : connectTo_) connectTo.reset(curl_slist_append(connectTo.release(), entry.c_str()));

    // Starts empty, so a first byte other than zero later shows that curl wrote a message.
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps curl from using signals for timeouts, which is not sound in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // A POST or PUT gets a body even when it is empty, so its length is stated as 0. curl does not
    // copy POSTFIELDS, so body must outlive the transfer; the explicit size lets it hold zero
    // bytes.
    if (!body.empty() || (method != "GET" && method != "HEAD" && method != "DELETE")) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    // curl calls the progress function only when NOPROGRESS is off; without this an ended context
    // would not stop the transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);

    // TLS: our own peer check replaces the library's; the system roots are never consulted.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // Off because onVerify does the name check itself: with a CN map the name that counts is the
    // certificate's CN, not the host.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    // A resumed session brings no certificate with it and so would bypass onVerify.
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &x);

    // Time limits: the transport's own, and the caller's deadline, rounded up: a limit that ends
    // before the deadline would name the transport for a wait the caller's context ended.
    std::chrono::milliseconds limit = budget;
    bool limitIsDeadline = false;
    if (auto remaining = ctx.Remaining()) {
      // A deadline already past becomes 1 ms, because curl reads 0 as no limit. With a budget of
      // 3000 ms and 1200.4 ms to the deadline, the limit is 1201 ms and counts as the deadline's;
      // when both are equal, the transport's own limit is named.
      auto ms = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(*remaining));
      if (limit.count() == 0 || ms < limit) {
        limit = ms;
        limitIsDeadline = true;
      }
    }
    if (limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    if (timeout_.count() > 0) {
      // limit is above 0 in this branch, since exchange does not pass on a spent budget.
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(limit, timeout_).count()));
      // curl wants whole seconds: 2500 ms gives 2, and 500 ms would give 0 and is raised to 1.
      long idle = std::max<long>(1, static_cast<long>(timeout_.count() / 1000));
      curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, idle);
      curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, idle);
    } else {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit.count() > 0 ? static_cast<long>(limit.count()) : 0L);
      curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    }
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, static_cast<long>(std::max<std::int64_t>(1, maxConns_)));

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // The transport's clock can end a limit a moment before the deadline it was taken from; the
      // wait it ended is still the caller's, so let the deadline arrive and name it.
      if (rc == CURLE_OPERATION_TIMEDOUT && limitIsDeadline && !ctx.Done()) {
        if (auto left = ctx.Remaining(); left && *left <= limit) ctx.Sleep(*left);
      }
      // Checked first, because an aborted transfer otherwise carries just curl's general text for
      // a callback abort. The context's error stays in the chain, where IsContextFailure finds it.
      if (ctx.Done()) {
        // The time is 0 until the TLS handshake has finished, which tells a wait for the
        // connection from a wait for the answer.
        curl_off_t connected = 0;
        curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &connected);
        auto ctxErr = errors::Context(ctx);
        std::string why = connected == 0 ? "request canceled while waiting for connection" : "request canceled";
        if (ctxErr) return std::unexpected(errors::Wrap(*ctxErr, errors::ErrVantrel, why));
      }
      // Preferred to curl's own message, which would say no more than that the handshake failed.
      if (x.peerError) return std::unexpected(*x.peerError);
      if (x.headersDone && x.status > 0 && !isRedirect(x.status)) {
        // The answer began but its body did not arrive whole.
        HTTPResponse partial;
        partial.Status = x.status;
        partial.StatusLine = x.statusLine;
        partial.BodyError = x.tooLarge ? std::string("answer too large") : std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
        return partial;
      }
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) text += " (Client.Timeout exceeded)";
      return std::unexpected(foreign(text));
    }
    HTTPResponse out;
    out.Status = x.status;
    out.StatusLine = x.statusLine;
    out.Body = std::move(x.body);
    if (isRedirect(out.Status)) {
      // curl owns this string and frees it with the handle, so it is copied into location. It is
      // the absolute URL curl would have gone to, with a relative Location already resolved.
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next) location = next;
    }
    return out;
  }

  // Returning fewer bytes than given makes curl end the transfer with a write error. The size is
  // tested before appending, so the body never exceeds kMaxBody, while exactly 64 MiB still
  // passes.
  static std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    if (x->body.size() + n > kMaxBody) {
      x->tooLarge = true;
      return 0;
    }
    x->body.append(data, n);
    return n;
  }

  // curl calls this once per header line, status lines and the closing blank line included.
  // "HTTP/1.1 404 Not Found" leaves the rest "404 Not Found" and status 404.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      x->headersDone = false;
      auto sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      long status = 0;
      for (char ch : rest.substr(0, 3)) status = status * 10 + (ch >= '0' && ch <= '9' ? ch - '0' : 0);
      x->status = status;
      x->statusLine = std::string(rest);
      // A bare code gets its usual words: "200" becomes "200 OK", and a code without an entry
      // stays a number.
      if (x->statusLine.size() <= 3) {
        auto reason = reasonPhrase(status);
        x->statusLine = std::to_string(status) + (reason.empty() ? "" : " " + std::string(reason));
      }
    } else if (line == "\r\n" || line == "\n") {
      // Interim 1xx answers and redirects keep the slot, since the request goes on after them.
      x->headersDone = true;
      // The slot of the in-flight limit is given back once the final answer's headers are in.
      if (x->status >= 200 && !isRedirect(x->status) && x->onHeaders) x->onHeaders();
    }
    return n;
  }

  // A result other than 0 makes curl abort the transfer; this is how cancelling reaches a request
  // under way.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(user);
    return x->ctx->Done() ? 1 : 0;
  }

  // curl calls this before the handshake, after its own TLS setup, so what is set here prevails.
  // Without loaded material no client certificate is offered, and onVerify then refuses the peer.
  static CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
    auto* x = static_cast<Exchange*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    const TLSMaterial& tls = x->client->TLS();
    if (tls.ready) {
      if (SSL_CTX_use_certificate(ctx, tls.cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, tls.key.get()) != 1) {
        return CURLE_SSL_CERTPROBLEM;
      }
      for (int i = 0; tls.chain && i < sk_X509_num(tls.chain.get()); ++i) {
        X509* extra = sk_X509_value(tls.chain.get(), i);
        // SSL_CTX_add_extra_chain_cert takes over the reference it is given, while the stack keeps
        // its own; without the extra one the certificate would be freed twice.
        X509_up_ref(extra);
        SSL_CTX_add_extra_chain_cert(ctx, extra);
      }
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // This callback replaces OpenSSL's whole chain check, so onVerify must verify the chain
    // itself.
    SSL_CTX_set_cert_verify_callback(ctx, &onVerify, x);
    return CURLE_OK;
  }

  // The peer check of every handshake. Peers are addressed by IP while their certificates carry
  // CNs, so with a CN map the CN is checked against it; without one the certificate must name the
  // host being reached. The chain must lead to the service's CA in either case.
  static int onVerify(X509_STORE_CTX* store, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const PooledClient& self = *x->client;
    // Records the reason for perform to return and gives OpenSSL a code; the 0 it returns fails
    // the handshake.
    auto refuse = [&](errors::Error err, int code) {
      x->peerError = std::move(err);
      X509_STORE_CTX_set_error(store, code);
      return 0;
    };
    X509* peer = X509_STORE_CTX_get0_cert(store);
    if (!peer) return refuse(foreign("tls: server presented no certificate"), X509_V_ERR_UNSPECIFIED);
    const TLSMaterial& tls = self.TLS();
    if (!tls.ready || !tls.cas) {
      return refuse(errors::WrapForeign({"no certificate authority loaded", {}}, errors::ErrVantrel,
                                        "unable to verify peer certificate"),
                    X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    }
    const ClusterCNs* cns = self.CNs();
    std::string cn = commonName(peer);
    // An empty map counts as no map. The CN is compared before the chain is verified, so a peer
    // with the wrong name is reported as a mismatch even when its issuer is unknown too. A
    // certificate without a CN yields an empty name and fails unless the map has an empty key.
    if (cns && !cns->empty() && !cns->contains(cn)) {
      std::string acceptable;
      for (const auto& [key, value] : *cns) acceptable += (acceptable.empty() ? "" : " ") + key;
      logger::Data data{{"proc", "vantrel"}, {"cert_cn", cn}, {"broker_cns", acceptable}};
      self.Log()->Write(*x->ctx, logger::LvlError, {}, &data, "certificate name mismatch");
      return refuse(foreign("x509: certificate name mismatch: cn: " + json::Quote(cn, false) +
                            ", acceptable: " + json::Quote(acceptable, false)),
                    X509_V_ERR_HOSTNAME_MISMATCH);
    }

    // A separate context is used so that the chain is built against the service's own CA store;
    // the intermediates the peer sent serve as untrusted helpers.
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    if (!check) return refuse(foreign("out of memory"), X509_V_ERR_OUT_OF_MEM);
    int ok = X509_STORE_CTX_init(check, tls.cas.get(), peer, X509_STORE_CTX_get0_untrusted(store));
    if (ok == 1) {
      // Refuses a certificate that is not meant for TLS servers, even if its chain is good.
      X509_STORE_CTX_set_purpose(check, X509_PURPOSE_SSL_SERVER);
      ok = X509_verify_cert(check);
    }
    // Read before the free below, as the code lives in the context.
    int code = X509_STORE_CTX_get_error(check);
    X509_STORE_CTX_free(check);
    if (ok != 1) {
      return refuse(errors::WrapForeign({std::string("x509: ") + X509_verify_cert_error_string(code), {}},
                                        errors::ErrVantrel, "unable to verify peer certificate"),
                    code != X509_V_OK ? code : X509_V_ERR_UNSPECIFIED);
    }

    if (!cns || cns->empty()) {
      const std::string& host = x->host;
      // Addresses and names are matched by different OpenSSL calls. Both return 1 for a match, 0
      // for none and a negative value on error, so anything but 1 refuses the peer.
      int named = toolkit::IsIPAddress(host) ? X509_check_ip_asc(peer, host.c_str(), 0)
                                             : X509_check_host(peer, host.c_str(), host.size(), 0, nullptr);
      if (named != 1) {
        return refuse(foreign("x509: cannot validate certificate for " + host + " because the certificate does not name it"),
                      X509_V_ERR_HOSTNAME_MISMATCH);
      }
    }
    return 1;
  }

  std::string addr_;
  std::shared_ptr<const ClusterCNs> cns_;
  std::shared_ptr<logger::Logger> log_;
  std::chrono::milliseconds timeout_{0};
  // Read once at construction, unlike the limit in Do, and used just for curl's connection cache
  // size.
  std::int64_t maxConns_ = 0;
  std::map<std::string, std::string> translate_;
  std::vector<std::string> connectTo_;
  TLSMaterial tls_;

  // Guards inFlight_ alone; the other members are set before the client is shared and then only
  // read.
  std::mutex mu_;
  std::int64_t inFlight_ = 0;
};

// Entries are not removed here, so a client and the certificates it loaded last as long as the
// pool.
class Pool {
 public:
  std::shared_ptr<HTTPClient> Get(std::string_view addr, std::shared_ptr<const ClusterCNs> cns,
                                  const std::shared_ptr<logger::Logger>& log) {
    // Computed before cns is moved into the client below.
    std::string key = PoolKey(addr, cns.get());
    {
      // The usual case, a known client, needs just the shared lock, so lookups do not hold each
      // other up.
      std::shared_lock lock(mu_);
      if (auto it = m_.find(key); it != m_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    // Looked up again because another thread may have added the key between the two locks.
    if (auto it = m_.find(key); it != m_.end()) return it->second;
    auto client = std::make_shared<PooledClient>(std::string(addr), std::move(cns), log);
    m_.emplace(key, client);
    // Still under the exclusive lock, so no other thread can get the client before its TLS
    // material is in place.
    client->Build();
    return client;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PooledClient>> m_;
};

}  // namespace

std::shared_ptr<HTTPClient> PoolGet(std::string_view addr, std::shared_ptr<const ClusterCNs> cns,
                                    const std::shared_ptr<logger::Logger>& log) {
  // A function-local static runs once even when threads race, and it comes before any curl handle
  // is made.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  static Pool pool;
  return pool.Get(addr, std::move(cns), log);
}

bool IsContextFailure(const errors::Error& err) {
  // Walks the whole chain of causes, because the context's error is often wrapped in a transport
  // or operation message. Foreign causes carry no code of ours, so they are recognised by their
  // text.
  for (const errors::Error* e = &err; e != nullptr; e = e->Unwrap()) {
    if (e->Is(errors::ErrContextCanceled) || e->Is(errors::ErrContextTimeout) ||
        e->Is(errors::ErrContextTerminated)) {
      return true;
    }
    if (const auto* f = e->UnwrapForeign()) {
      if (f->text.find("context canceled") != std::string::npos ||
          f->text.find("deadline exceeded") != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace dravik::vantrel::detail
