// One HTTP/1.1 exchange with a node over a socket the dialer already connected (libcurl does the
// message framing and, for "https" nodes, TLS).
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "server/proxy/paths.h"
#include "server/proxy/reverse.h"

namespace dravik::server::proxy {

namespace {

// libcurl's global setup has to come before the first handle, and concurrent first exchanges must
// not run it twice.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the curl callbacks share with Exchange through their user pointer. It lives on Exchange's
// stack and must outlast curl_easy_perform; the context is only borrowed.
struct Transfer {
  const request::Context* ctx = nullptr;
  int fd = -1;  // handed to curl once, which closes it
  std::size_t maxBody = 0;
  NodeResponse response;
  bool tooLarge = false;
};

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(user);
  // Leaves -1 behind, so a second request for a socket gets CURL_SOCKET_BAD and curl cannot open a
  // connection the dialer did not make.
  int fd = std::exchange(t->fd, -1);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Makes curl skip its own connect and go straight on to TLS or HTTP.
int onSocketOption(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// curl calls this once per header line, with no terminating zero. Any return value other than the
// full size aborts the transfer, so skipped lines return it as well.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts the answer's headers anew.
    t->response.Header = Headers();
    return size * count;
  }
  auto colon = line.find(':');
  // Passes over the blank line that ends the headers and lines without a name.
  if (colon == std::string_view::npos || colon == 0) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.Header.Add(line.substr(0, colon), std::string(value));
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A body of exactly maxBody is accepted: with 900 of 1000 bytes held, 100 more fit and 101
  // abort.
  if (t->response.Body.size() + n > t->maxBody) {
    // curl reports the short return only as a write error; this flag lets Exchange name the real
    // cause.
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->response.Body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero result aborts the transfer, which is how a cancelled context stops a running
  // exchange.
  return t->ctx->Done() ? 1 : 0;
}

// The header lines sent, with curl's own defaults that the caller did not ask for suppressed.
std::unique_ptr<curl_slist, ListFree> headerLines(const OutgoingRequest& out) {
  curl_slist* list = nullptr;
  // curl copies the line, so passing a temporary is fine.
  auto add = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  // Takes the place of any Host field in the header list, which the loop below skips. Without it
  // curl derives the host from the URL.
  if (!out.HostHeader.empty()) add("Host: " + out.HostHeader);
  for (const auto& field : out.Header.Fields()) {
    // The listener already answered any "Expect"; the length is the buffered body's.
    if (HeaderNameEqual(field.Name, "Host") || HeaderNameEqual(field.Name, "Content-Length") ||
        HeaderNameEqual(field.Name, "Expect"))
      continue;
    // curl reads "Name:" with nothing after it as an order to drop the header; "Name;" is its form
    // for sending one with an empty value.
    for (const auto& value : field.Values) add(value.empty() ? field.Name + ";" : field.Name + ": " + value);
  }
  // Here the dropping form is wanted: it stops curl from adding values of its own for headers the
  // caller left out.
  for (std::string_view name : {"Accept", "Content-Type", "User-Agent"})
    if (!out.Header.Has(name)) add(std::string(name) + ":");
  // Otherwise curl may announce a larger body with "Expect: 100-continue" and wait before sending
  // it.
  add("Expect:");
  add("Connection: close");
  return std::unique_ptr<curl_slist, ListFree>(list);
}

// These methods go through the body branch even when the body is empty, so that a length of 0 is
// still sent.
bool bodyMethod(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

// Takes over the socket, which is closed on every way out: by its destructor on an early return,
// by curl once it was handed over, or by the leftover holder after the transfer.
std::expected<NodeResponse, Failure> Exchange(const OutgoingRequest& out, Socket socket,
                                              std::chrono::nanoseconds tlsHandshakeTimeout, std::size_t maxBody) {
  initCurlOnce();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return std::unexpected(Failure{errors::New(errors::ErrProxy, "unable to create proxy transport"), false});
  CURL* h = easy.get();

  Transfer transfer;
  transfer.ctx = &out.Ctx;
  transfer.maxBody = maxBody;
  std::string url = out.URL();
  HostPort node = SplitHostPort(out.Host, out.Scheme);
  // The name is never looked up: the socket is already connected, whatever node it reached.
  std::string peer = socket.PeerIP().find(':') != std::string::npos ? "[" + socket.PeerIP() + "]" : socket.PeerIP();
  std::unique_ptr<curl_slist, ListFree> resolve(curl_slist_append(nullptr, fmt::format("{}:{}:{}", node.Host, node.Port, peer).c_str()));
  transfer.fd = socket.Release();

  auto headers = headerLines(out);
  // curl copies string options such as this one, but not the two lists or the POST body, which
  // therefore have to live until the transfer is over.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocketOption);
  // Keeps "/../" and "/./" in the path as given, where curl would otherwise resolve them.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Switches off proxies, including those set in the environment; the connected socket leads to
  // the node itself.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Keeps curl from using signals for time-outs, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Despite its name this switches the progress callback on; without it cancellation would go
  // unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // TCP is already connected, so the connect time-out is left to cover the TLS handshake. The
  // floor of 1 matters because 0 selects curl's own default.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(tlsHandshakeTimeout).count())));
  if (auto remaining = out.Ctx.Remaining()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*remaining).count();
    // At least 1 here too, since 0 would mean no time limit at all.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, ms)));
  }

  if (!out.Body.empty() || bodyMethod(out.Method)) {
    // Selects sending a body; another method then only replaces the word in the request line, so a
    // GET with a body goes this way as well.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, out.Body.data());
    // With an explicit size the body may contain zero bytes and needs no terminator.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.Body.size()));
    if (out.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, out.Method.c_str());
  } else if (out.Method == "HEAD") {
    // Merely renaming the method to HEAD would leave curl waiting for the body that Content-Length
    // announces.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (out.Method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, out.Method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  Socket unused(transfer.fd, {});  // closes the socket when curl never took it

  if (rc != CURLE_OK) {
    // The causes are tried from the most specific: an abort from the progress callback shows up in
    // rc only as a generic code, so the context is asked first.
    if (auto ended = errors::Context(out.Ctx)) return std::unexpected(Failure{*ended, false});
    // curl's timer can fire just before the context reports its end, so a time-out on a request
    // with a deadline is put down to that deadline.
    if (rc == CURLE_OPERATION_TIMEDOUT && out.Ctx.Deadline())
      return std::unexpected(Failure{errors::New(errors::ErrContextTimeout, "context timeout exceeded"), false});
    if (transfer.tooLarge)
      return std::unexpected(Failure{
          errors::New(errors::ErrProxy, fmt::format("Lumbra response larger than {} bytes", maxBody)), false});
    errors::Foreign foreign{fmt::format("{} {}: {}", out.Method, url, curl_easy_strerror(rc)), {}};
    return std::unexpected(Failure{errors::WrapForeign(foreign, errors::ErrProxy, "unable to reach Lumbra node"), false});
  }
  // curl writes a long through this pointer, so the variable cannot be an int.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.Status = static_cast<int>(status);
  return std::move(transfer.response);
}

std::string OutgoingRequest::URL() const {
  std::string url = Scheme + "://" + Host + EscapePath(Path.empty() ? std::string_view("/") : std::string_view(Path));
  if (!RawQuery.empty()) url += "?" + RawQuery;
  return url;
}

}  // namespace dravik::server::proxy
