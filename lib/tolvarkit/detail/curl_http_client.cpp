// The HTTP client of the library over libcurl: one easy handle per attempt, run on the caller's
// thread. Keep-alives are off, so every request has a connection of its own.
#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "tolvarkit/detail/curl_time_limit.h"
#include "tolvarkit/http.h"
#include "tolvarkit/url.h"

namespace tolvarkit {
namespace {

// Lets a unique_ptr own an easy handle, so every early return in Do releases it.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The global setup has to precede any easy handle. Each client's constructor calls this, and
// call_once makes threads that arrive together wait until the first has finished.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Line ends are stripped only at the back, where header lines from libcurl carry their CR LF.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Renders headers for a trace line: Link with the values a and b gives "map[Link:[a b]]".
std::string formatHeaders(const Headers& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : headers) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += ']';
  }
  return out + "]";
}

// Rounds up, so 1.2 ms becomes 2 and a limit is never shortened. The floor of 1 matters because
// libcurl reads 0 as "use the default" or "no limit", not as "at once".
long millis(std::chrono::nanoseconds d) {
  return static_cast<long>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

// What one transfer collects and reports through libcurl's callbacks.
struct Transfer {
  // Borrowed from the caller of Do; it must stay alive until the transfer has ended.
  HTTPRequest* req = nullptr;
  HTTPResponse resp;
  // Do reads this after a failure to choose between a response with a broken body and a plain
  // error.
  bool headComplete = false;  // the final answer's head arrived
  bool sawFirstByte = false;
  bool wroteRequest = false;
  bool inInterim = false;  // reading the head of a 1xx answer
  Headers interim;
  int interimStatus = 0;
  // Compared with the body's size in onDebug to tell when the request has been sent whole.
  std::size_t bodyBytesOut = 0;
  std::string pathForTrace;

  void trace(const std::string& event) const {
    if (req->Trace) req->Trace(event);
  }
  // Reached from the header, body and first-byte callbacks; the flag lets only the first call emit
  // the event.
  void wrote() {
    if (wroteRequest) return;
    wroteRequest = true;
    trace(fmt::format("wrote request {} {} - info: {{Err:<nil>}}", req->Method, pathForTrace));
  }
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->resp.Body.append(data, size * count);
  // Any other count than the one received would make libcurl abort the transfer.
  return size * count;
}

// libcurl calls this once per head line, the status line and the closing blank line included. A
// status line resets the state, field lines go to the interim or the final headers, and the blank
// line closes the head.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (!t->sawFirstByte) {
    t->sawFirstByte = true;
    // A server may answer before the whole body is out, so the request is reported as written
    // first to keep the trace in order.
    t->wrote();
    t->trace("got first byte");
  }
  if (line.starts_with("HTTP/")) {
    // A new answer head: a 1xx, a redirect or the final one.
    const std::size_t sp = line.find(' ');
    const std::string rest = sp == std::string_view::npos ? std::string() : trimmed(line.substr(sp + 1));
    int status = 0;
    // Reads at most three digits: "HTTP/1.1 204 No Content" leaves "204 No Content", which gives
    // 2, 20, 204.
    for (char c : std::string_view(rest).substr(0, 3)) {
      if (c >= '0' && c <= '9') status = status * 10 + (c - '0');
    }
    t->resp.Status = status;
    t->resp.StatusLine = rest;
    // Drops the fields of an earlier answer, so after a redirect only the last answer's headers
    // remain.
    t->resp.Header.clear();
    t->headComplete = false;
    t->inInterim = status >= 100 && status < 200;
    t->interimStatus = status;
    t->interim.clear();
    if (status == 100) t->trace("got 100 Continue");
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    // A 100 was already traced at its status line; others, such as 103, are traced here once their
    // fields are known.
    if (t->inInterim && t->interimStatus != 100) {
      t->trace(fmt::format("{} {}", t->interimStatus, formatHeaders(t->interim)));
    }
    // A redirect's head sets this too, but the next status line clears it again.
    if (!t->inInterim) t->headComplete = true;
    t->inInterim = false;
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  Headers& target = t->inInterim ? t->interim : t->resp.Header;
  AddHeader(target, trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  return line.size();
}

// libcurl calls this regularly during the transfer, and a non-zero result aborts it. This is how
// the end of the caller's context stops a running request; Do then reports the context's end.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->req->Ctx.Done() ? 1 : 0;
}

// Follows the outgoing side of the transfer. libcurl passes the request head as one block, which
// holds the fields as they are really sent, including those libcurl added itself.
int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // The body is appended from the request, since at this point only the head has gone out.
    if (t->req->Dump) t->req->Dump(std::string(text) + t->req->Body.value_or(""));
    if (t->req->Trace) {
      bool expectContinue = false;
      std::size_t pos = text.find('\n');  // past the request line
      while (pos != std::string_view::npos && pos + 1 < text.size()) {
        const std::size_t end = text.find('\n', pos + 1);
        const std::string_view line = text.substr(pos + 1, (end == std::string_view::npos ? text.size() : end) - pos - 1);
        // Moved on before the colon test, so a line without a colon, such as the closing blank
        // one, cannot loop forever.
        pos = end;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = CanonicalHeaderKey(trimmed(line.substr(0, colon)));
        const std::string value = trimmed(line.substr(colon + 1));
        if (name == "Expect" && value == "100-continue") expectContinue = true;
        t->trace(fmt::format("wrote header {}: [{}]", name, value));
      }
      t->trace("wrote all headers");
      if (expectContinue) t->trace("waiting for '100 Continue' from server");
    }
    // With no body to wait for, the request is complete once its head is out.
    if (!t->req->Body || t->req->Body->empty()) t->wrote();
  } else if (type == CURLINFO_DATA_OUT) {
    // A body may leave in several pieces; with 100 bytes sent as 60 and 40, the second call
    // reaches the size and reports the request written.
    t->bodyBytesOut += size;
    if (t->req->Body && t->bodyBytesOut >= t->req->Body->size()) t->wrote();
  }
  return 0;
}

int onResolverStart(void*, void*, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (auto u = ParseURL(t->req->URL)) t->trace(fmt::format("dns start {{Host:{}}}", u->Hostname()));
  // Zero lets the lookup go on; any other value would fail the transfer.
  return 0;
}

// IPv6 addresses are put in brackets so that the port's colon stands apart, as in "[::1]:443".
std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "unknown";
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  t->trace(fmt::format("dialing tcp/{}", addressText(&address->addr)));
  // Setting this callback replaces libcurl's own socket creation, so the socket must be made here
  // with the given family, type and protocol. SOCK_CLOEXEC keeps the descriptor out of programs
  // started by exec. A failure returns -1, which is CURL_SOCKET_BAD.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl runs this after the connection is up, TLS included, and before it sends the request, so
// both connection events can be reported here with the final addresses.
int onPrerequest(void* user, char* remoteIP, char* localIP, int remotePort, int localPort) {
  auto* t = static_cast<Transfer*>(user);
  const std::string remote = fmt::format("{}:{}", remoteIP, remotePort);
  t->trace(fmt::format("dial complete tcp/{} err: <nil>", remote));
  t->trace(fmt::format("connected {{Conn:{}:{}->{} Reused:false WasIdle:false IdleTime:0s}}", localIP, localPort, remote));
  return CURL_PREREQFUNC_OK;
}

// Runs each request on a handle and a Transfer of its own. The object holds only its settings,
// which Do reads and does not change.
class curlHTTPClient final : public httpClient {
 public:
  explicit curlHTTPClient(httpClientSettings settings) : settings_(settings) { initCurlOnce(); }

  Result<HTTPResponse> Do(HTTPRequest& req) override {
    if (req.Ctx.Done()) return Fail(ContextEnded(req.Ctx));
    std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
    if (!easy) return Fail("unable to create HTTP client handle");
    CURL* h = easy.get();
    Transfer t;
    t.req = &req;
    auto parsed = ParseURL(req.URL);
    if (!parsed) return Fail(parsed.error());
    // An empty path is requested as "/", so the trace shows it that way.
    t.pathForTrace = parsed->Path.empty() ? "/" : parsed->Path;
    if (req.Trace) {
      std::string hostPort = parsed->Host;
      if (parsed->Port().empty()) hostPort += parsed->Scheme == "https" ? ":443" : ":80";
      t.trace(fmt::format("connecting {}", hostPort));
    }

    std::unique_ptr<curl_slist, SlistDeleter> fields;
    // Append returns the head of the list, so ownership is released for the call and taken back
    // from its result. libcurl copies the line, so a temporary string is fine.
    auto add = [&](const std::string& line) { fields.reset(curl_slist_append(fields.release(), line.c_str())); };
    for (const auto& [name, values] : req.Header) {
      // A trailing semicolon is libcurl's notation for a header with an empty value; "Name:" with
      // nothing after it would remove the header instead.
      for (const auto& value : values) add(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl adds these by itself; the request says what it wants.
    if (!req.Header.contains("Expect")) add("Expect:");
    // A name with a bare colon suppresses the default; otherwise a body sent through POSTFIELDS
    // would be labelled as form data.
    if (!req.Header.contains("Content-Type")) add("Content-Type:");
    if (!req.Header.contains("Accept")) add("Accept:");
    if (req.Close && !req.Header.contains("Connection")) add("Connection: close");

    // Zeroed so that an empty first byte after a failure means libcurl left no detailed message.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields.get());
    // A GET with an empty body is sent as a plain GET, while a POST with an empty body still takes
    // the body path and sends length 0.
    const bool hasBody = req.Body.has_value() && !(req.Method == "GET" && req.Body->empty());
    if (req.Method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
      // libcurl keeps this pointer without copying, so the body must not change until the transfer
      // ends. The explicit size lets it hold zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body->data());
      // POSTFIELDS makes the request a POST; this changes only the method word, for instance to
      // PUT.
      if (req.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    } else if (req.Method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // The trace in onPrerequest states "Reused:false" as fixed text, which relies on this option
    // and the next.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 10L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(settings_.DialTimeout));
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, millis(settings_.DialTimeout));
    // libcurl wants whole seconds: 10 s gives 10, while 500 ms divides to 0 and is raised to 1.
    const long keepAlive = std::max(1L, millis(settings_.Timeout) / 1000);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, keepAlive);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, keepAlive);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // The overall limit is the client's time-out, shortened to what is left of the caller's.
    auto overall = settings_.Timeout;
    // With a time-out of 10 s and 3 s left to the caller, the limit is 3 s; with a time-out of 0,
    // the caller's rest alone counts.
    if (auto remaining = req.Ctx.Remaining()) {
      overall = overall > std::chrono::nanoseconds::zero() ? std::min<std::chrono::nanoseconds>(overall, *remaining)
                                                           : std::chrono::nanoseconds(*remaining);
    }
    // Zero means no limit, so the option stays unset; millis would have turned it into 1 ms.
    if (overall > std::chrono::nanoseconds::zero()) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(overall));
    // Keeps libcurl from using signals for time-outs, which would not work with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default; without this onProgress would not run and cancellation
    // would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (req.Trace || req.Dump) {
      curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
      curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
      // The debug callback is called only in verbose mode.
      curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }
    if (req.Trace) {
      curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, onResolverStart);
      curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, &t);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
      curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrerequest);
      curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    }

    // Blocks until the transfer ends. The callbacks run on this thread inside the call, so the
    // Transfer on the stack needs no lock.
    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) return std::move(t.resp);
    // Tested before the libcurl error, because an abort from onProgress should reach the caller as
    // the end of its context.
    if (req.Ctx.Done()) return Fail(ContextEnded(req.Ctx));
    std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    cause = fmt::format("{} \"{}\": {}", titleCase(req.Method), req.URL, cause);
    // Counts as a result, not a failure: the caller gets status, headers and the body read so far,
    // with the cause in BodyError.
    if (t.headComplete) {
      // The head arrived; the body did not come whole.
      t.resp.BodyError = Error(std::move(cause));
      return std::move(t.resp);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(curlTimeLimit(req.Ctx, std::move(cause)));
    return Fail(std::move(cause));
  }

 private:
  // Lowers all but the first letter, so messages start with "Get" for "GET".
  static std::string titleCase(std::string_view method) {
    std::string out(method);
    for (std::size_t i = 1; i < out.size(); ++i) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
  }

  httpClientSettings settings_;
};

}  // namespace

Error curlTimeLimit(const dravik::request::Context& ctx, std::string cause) {
  // With 1 ms left, it sleeps that out and returns the context's own end. With 5 s left or no
  // deadline at all, it falls through to the client's own limit.
  if (auto left = ctx.Remaining(); left && *left <= kCurlTimeSlack) {
    ctx.Sleep(*left);
    if (ctx.Done()) return ContextEnded(ctx);
  }
  return Error(std::move(cause), Error::FromContext(ContextEnd::DeadlineExceeded));
}

std::shared_ptr<httpClient> newCurlHTTPClient(httpClientSettings settings) {
  return std::make_shared<curlHTTPClient>(settings);
}

}  // namespace tolvarkit
