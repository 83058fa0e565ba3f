// Fake time-series nodes on loopback ports: a node that records every request and answers with a
// set status, headers and body (any bytes, so gzip and deflate bodies too), or stalls after reading
// the request; answers per method and path prefix, set or computed by the test, which may also
// wait, stall or close partway through the body; an address that refuses connections; and a node
// whose accept queue is full, so that connecting to it hangs until the caller's time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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
  std::chrono::milliseconds Delay{0};     // wait this long before answering
  std::optional<std::size_t> CloseAfter{};  // announce the whole body, send this many bytes, close
};

using LumbraHandler = std::function<LumbraAnswer(const LumbraRequest&)>;

class LumbraNode {
 public:
  // Listens on 127.0.0.1 at a free port and answers 200 with an empty JSON object.
  LumbraNode();
  ~LumbraNode();
  LumbraNode(const LumbraNode&) = delete;
  LumbraNode& operator=(const LumbraNode&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  std::uint16_t Port() const { return server_.Port(); }
  // The answer to requests that no route matches.
  void SetAnswer(LumbraAnswer answer);
  // Answers requests of the method (empty: any) whose path starts with the prefix. The longest
  // matching prefix wins; of equal ones the route set last.
  void Route(std::string method, std::string pathPrefix, LumbraAnswer answer);
  void Route(std::string method, std::string pathPrefix, LumbraHandler handler);
  void ClearRoutes();
  std::vector<LumbraRequest> Requests() const;
  // The requests whose path starts with the prefix.
  std::vector<LumbraRequest> Requests(std::string_view pathPrefix) const;
  std::size_t Hits() const;
  void ClearRequests();

 private:
  struct route {
    std::string method;
    std::string prefix;
    LumbraHandler handler;
  };
  void serve(int fd);
  LumbraAnswer answerFor(const LumbraRequest& req);

  mutable std::mutex mu_;
  LumbraAnswer answer_{200, {{"Content-Type", "application/json"}}, "{}", false};
  std::vector<route> routes_;
  std::vector<LumbraRequest> requests_;
  LoopbackServer server_;  // last: its threads call serve
};

// "http://127.0.0.1:<port>" of a port held bound, and never listening, until the process ends:
// connections are refused.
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
