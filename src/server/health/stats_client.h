// The HTTP client that fetches other services' statistics pages. Every request opens and closes
// its own connection; the request's context bounds the whole exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "request/context.h"

namespace dravik::server {

struct StatsResponse {
  long Status = 0;
  std::string Body;
};

class StatsClient {
 public:
  // A body larger than this fails the fetch instead of growing without bound.
  static constexpr std::size_t kMaxBody = 64u << 20;
  // The messages of a failure before an answer came, and of one while its body was read.
  static constexpr std::string_view kRequestFailed = "HTTP request failed";
  static constexpr std::string_view kReadFailed = "unable to read response body";

  // The time-out bounds connecting, the TLS handshake and idle keep-alive probes; no overall
  // time-out is set beyond the request context's deadline.
  explicit StatsClient(std::chrono::nanoseconds timeout);

  std::chrono::nanoseconds Timeout() const { return timeout_; }

  // GET of the address. Any HTTP status is an answer; a failure to connect or send, or to read
  // the body, is a "Server" error (kRequestFailed, kReadFailed) wrapping the transfer's message,
  // and a context that ends first gives the context's error.
  errors::Result<StatsResponse> Get(const request::Context& ctx, std::string_view url) const;

 private:
  std::chrono::nanoseconds timeout_;
};

// The client of a server whose time-out is the given one: 30 seconds when it is 0 or less.
std::shared_ptr<StatsClient> NewStatsClient(std::chrono::nanoseconds serverTimeout);

}  // namespace dravik::server
