// The HTTP client for one exchange with another service: every request opens and closes its own
// connection (TLS 1.2 or later with the peer verified, HTTP/2 when the server offers it over TLS),
// a body is read up to a bound, and the request's context bounds the whole exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"

namespace dravik::webclient {

struct Response {
  long Status = 0;
  std::string Body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  // A body larger than this fails the request instead of growing without bound.
  static constexpr std::size_t kMaxBody = 64u << 20;
  // The messages of a failure before an answer came, and of one while its body was read.
  static constexpr std::string_view kRequestFailed = "HTTP request failed";
  static constexpr std::string_view kReadFailed = "unable to read response body";

  // The time-out bounds connecting, the TLS handshake and idle keep-alive probes; no overall
  // time-out is set beyond the request context's deadline.
  explicit Client(std::chrono::nanoseconds timeout);

  std::chrono::nanoseconds Timeout() const { return timeout_; }

  // GET of the address. Any HTTP status is an answer; a failure to connect or send, or to read
  // the body, is a "Server" error (kRequestFailed, kReadFailed) wrapping the transfer's message,
  // and a context that ends first gives the context's error.
  errors::Result<Response> Get(const request::Context& ctx, std::string_view url) const;
  // POST of the body with the header fields, answered and failing as Get. Redirects are not followed.
  errors::Result<Response> Post(const request::Context& ctx, std::string_view url, const Headers& headers,
                                std::string_view body) const;

 private:
  errors::Result<Response> exchange(const request::Context& ctx, std::string_view url, const Headers* headers,
                                    std::string_view body) const;

  std::chrono::nanoseconds timeout_;
};

}  // namespace dravik::webclient
