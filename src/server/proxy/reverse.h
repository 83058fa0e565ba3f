// A small reverse proxy: one attempt forwards one request to one node over a connection of its
// own and answers the caller with the node's answer. Four hooks shape it: a request rewrite, a
// dialer, a response rewrite and an error hook. Nothing is pooled between attempts.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "request/context.h"
#include "server/http.h"

namespace dravik::server::proxy {

// The most bytes read from a node for one answer, before and after decoding (0: the default).
inline constexpr std::string_view KeyMaxResponseSize = "qorvanta/service/api/proxy/max_response_size";
inline constexpr std::size_t DefaultMaxResponseSize = std::size_t{256} << 20;

// The parts of a URL the proxy uses.
struct URLParts {
  std::string Scheme;  // "http" or "https"
  std::string Host;    // host with an optional port: "10.1.2.3:8112", "[::1]:80"
  std::string Path;    // as written (escaped)
  std::string RawQuery;
};

// Parses "scheme://host[:port][/path][?query]"; none for any other text.
std::optional<URLParts> ParseURL(std::string_view text);

// A node's host name or address and its port (the scheme's port when the URL names none).
struct HostPort {
  std::string Host;  // without IPv6 brackets
  std::string Port;
};
HostPort SplitHostPort(std::string_view host, std::string_view scheme);

// A connected TCP socket, closed when dropped.
class Socket {
 public:
  Socket() = default;
  Socket(int fd, std::string peerIP) : fd_(fd), peerIP_(std::move(peerIP)) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int Fd() const { return fd_; }
  // Hands the descriptor over; the socket no longer closes it.
  int Release();
  const std::string& PeerIP() const { return peerIP_; }

 private:
  int fd_ = -1;
  std::string peerIP_;
};

// Why an attempt failed. A connection attempt that ran out of its connect time-out is marked, so
// the error hook can tell it from a refusal.
struct Failure {
  errors::Error Err;
  bool ConnectTimeout = false;
};

// Opens a TCP connection to "host:port" (the scheme's port when none is given) within the time-out
// and the context's deadline.
std::expected<Socket, Failure> DialTCP(const request::Context& ctx, std::string_view host, std::string_view scheme,
                                       std::chrono::nanoseconds timeout);

// The request as it goes to the node.
struct OutgoingRequest {
  request::Context Ctx;
  std::string Method;
  std::string Scheme = "http";
  std::string Host;        // the node: host with an optional port
  std::string Path;        // decoded; escaped when sent
  std::string RawQuery;
  std::string HostHeader;  // the "Host" field sent
  Headers Header;
  std::string Body;

  // "scheme://host/escaped-path?query".
  std::string URL() const;
};

struct NodeResponse {
  int Status = 0;
  Headers Header;
  std::string Body;
};

// Sends the request over the connected socket and reads the whole answer, at most maxBody bytes of
// body. The context's deadline bounds the exchange and its cancellation stops it.
std::expected<NodeResponse, Failure> Exchange(const OutgoingRequest& out, Socket socket,
                                              std::chrono::nanoseconds tlsHandshakeTimeout, std::size_t maxBody);

class ReverseProxy {
 public:
  // Shapes the outgoing request (its node, path, query and headers).
  std::function<void(OutgoingRequest&)> Rewrite;
  // Opens the connection for an attempt, whatever node the request names.
  std::function<std::expected<Socket, Failure>(const request::Context&)> Dial;
  // Looks at the node's answer and may change it; a failure goes to the error hook.
  std::function<errors::Status(NodeResponse&, const OutgoingRequest&)> ModifyResponse;
  // Answers a failed attempt (or starts another one).
  std::function<void(ResponseWriter&, Request&, const OutgoingRequest&, const Failure&)> ErrorHandler;

  std::chrono::nanoseconds TLSHandshakeTimeout{std::chrono::milliseconds(100)};
  std::size_t MaxResponseSize = DefaultMaxResponseSize;

  // Forwards the request once. The caller's request itself is left as it came, so an error hook
  // may serve it again.
  void ServeHTTP(ResponseWriter& w, Request& r);
};

}  // namespace dravik::server::proxy
