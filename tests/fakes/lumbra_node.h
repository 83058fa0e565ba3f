// Fake time-series nodes on loopback ports for the proxy's suites: a node that records every
// request and answers with a set status, headers and body (any bytes, so gzip and deflate bodies
// too), or stalls after reading the request; an address that refuses connections; and a node whose
// accept queue is full, so that connecting to it hangs until the caller's time-out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/loopback_http.h"

namespace dravik::fakes {

struct LumbraRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  HeaderFields Headers;
  std::string Body;

  // The first value of the field (names match without regard to case), or the empty text.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct LumbraAnswer {
  int Status = 200;
  HeaderFields Headers;
  std::string Body;
  bool Stall = false;  // read the request, then answer nothing until the node closes
};

class LumbraNode {
 public:
  // Listens on 127.0.0.1 at a free port and answers 200 with an empty JSON object.
  LumbraNode();
  ~LumbraNode();
  LumbraNode(const LumbraNode&) = delete;
  LumbraNode& operator=(const LumbraNode&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  void SetAnswer(LumbraAnswer answer);
  std::vector<LumbraRequest> Requests() const;
  std::size_t Hits() const;

 private:
  void serve(int fd);

  mutable std::mutex mu_;
  LumbraAnswer answer_{200, {{"Content-Type", "application/json"}}, "{}", false};
  std::vector<LumbraRequest> requests_;
  LoopbackServer server_;  // last: its threads call serve
};

// "http://127.0.0.1:<port>" of a port that was free a moment ago: connections are refused.
std::string RefusingNodeURL();

// A node that never accepts: its accept queue is filled at once, so a new connection attempt
// hangs until the caller gives up.
class SilentNode {
 public:
  SilentNode();
  ~SilentNode();
  SilentNode(const SilentNode&) = delete;
  SilentNode& operator=(const SilentNode&) = delete;
  std::string URL() const;

 private:
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace dravik::fakes
