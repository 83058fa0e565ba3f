// Fake time-series nodes: plain HTTP/1.1 over POSIX sockets, one thread per connection.
#include "fakes/lumbra_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/ports.h"

namespace dravik::fakes {

std::string LumbraRequest::Header(std::string_view name) const { return FieldValue(Headers, name); }

bool LumbraRequest::HasHeader(std::string_view name) const {
  return std::ranges::any_of(Headers, [&](const auto& field) { return SameFieldName(field.first, name); });
}

LumbraNode::LumbraNode() : server_([this](int fd) { serve(fd); }) {}

LumbraNode::~LumbraNode() = default;

std::string LumbraNode::URL() const { return server_.URL(); }

void LumbraNode::SetAnswer(LumbraAnswer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

void LumbraNode::Route(std::string method, std::string pathPrefix, LumbraAnswer answer) {
  // Wrapped as a handler, so that answerFor deals with one kind of route.
  Route(std::move(method), std::move(pathPrefix), [answer = std::move(answer)](const LumbraRequest&) { return answer; });
}

void LumbraNode::Route(std::string method, std::string pathPrefix, LumbraHandler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back({std::move(method), std::move(pathPrefix), std::move(handler)});
}

void LumbraNode::ClearRoutes() {
  std::lock_guard lock(mu_);
  routes_.clear();
}

std::vector<LumbraRequest> LumbraNode::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<LumbraRequest> LumbraNode::Requests(std::string_view pathPrefix) const {
  std::lock_guard lock(mu_);
  std::vector<LumbraRequest> out;
  for (const auto& r : requests_) {
    // Compares the target with its query, whereas answerFor matches routes on the path alone.
    if (std::string_view(r.Target).starts_with(pathPrefix)) out.push_back(r);
  }
  return out;
}

void LumbraNode::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Picks the route with the longest matching prefix, or the default answer if none matches. For GET
// /topology/xml/x, "/topology/xml/" (14 characters) beats an any-method "/topology/" (10).
LumbraAnswer LumbraNode::answerFor(const LumbraRequest& req) {
  LumbraHandler handler;
  {
    std::lock_guard lock(mu_);
    const std::string_view path = std::string_view(req.Target).substr(0, req.Target.find('?'));
    const route* best = nullptr;
    for (const auto& r : routes_) {
      // An empty method matches any request method.
      if (!r.method.empty() && r.method != req.Method) continue;
      if (!path.starts_with(r.prefix)) continue;
      // With >=, the later of two equally long prefixes wins, so a test can override a route by
      // adding it again.
      if (!best || r.prefix.size() >= best->prefix.size()) best = &r;
    }
    if (!best) return answer_;
    // Copied because best points into routes_, which may change after the unlock. The handler then
    // runs without the lock, so it may call this node's locking methods, and a slow one does not
    // hold up other connections.
    handler = best->handler;
  }
  return handler(req);
}

std::size_t LumbraNode::Hits() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void LumbraNode::serve(int fd) {
  const auto& stopping = server_.Stopping();
  std::string buf;
  const auto headEnd = ReadHead(fd, stopping, buf);
  if (!headEnd) return;
  RequestHead head = ParseHead(std::string_view(buf).substr(0, *headEnd));
  LumbraRequest req{std::move(head.Method), std::move(head.Target), std::move(head.Headers), {}};
  std::size_t length = 0;
  if (auto cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
  // Drops the head and its 4-byte blank line; what is left is the part of the body already
  // received.
  buf.erase(0, *headEnd + 4);
  if (!ReadAtLeast(fd, stopping, buf, length)) return;
  req.Body = buf.substr(0, length);

  {
    std::lock_guard lock(mu_);
    // Recorded before the answer is made, so a client that has its answer finds the request here,
    // and stalled requests count too.
    requests_.push_back(req);
  }
  const LumbraAnswer answer = answerFor(req);
  // Sleeps in steps of at most 10 ms so that a stop cuts the delay short: 25 ms is slept as 10, 10
  // and 5.
  for (auto waited = std::chrono::milliseconds(0); waited < answer.Delay && !stopping;) {
    const auto step = std::min(std::chrono::milliseconds(10), answer.Delay - waited);
    std::this_thread::sleep_for(step);
    waited += step;
  }
  if (answer.Stall) return HoldUntilClosed(fd, stopping);
  if (answer.CloseAfter) {
    // Announces the full length but sends only the first CloseAfter bytes: for a body of 10 and a
    // CloseAfter of 4, the client is promised 10 bytes and gets 4 before the close.
    std::string out = fmt::format("HTTP/1.1 {} Node\r\n", answer.Status);
    for (const auto& [name, value] : answer.Headers) out += name + ": " + value + "\r\n";
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", answer.Body.size());
    out += answer.Body.substr(0, std::min(*answer.CloseAfter, answer.Body.size()));
    SendAll(fd, out);
    return;
  }
  SendAnswer(fd, answer.Status, "Node", answer.Headers, answer.Body);
}

std::string RefusingNodeURL() {
  // Bound and never listening for the rest of the process: a connection is refused, and no server
  // of this process or another can listen there meanwhile.
  static std::mutex mu;
  // These descriptors are never closed, as closing one would free its port.
  static std::vector<int> held;
  for (int tries = 0; tries < 100; ++tries) {
    const std::uint16_t port = testsupport::TestPort();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    // A failed bind, for instance on a port another process holds, moves on to a new port, up to
    // 100 times. A failed socket call gives up at once.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      std::lock_guard lock(mu);
      held.push_back(fd);
      return fmt::format("http://127.0.0.1:{}", port);
    }
    ::close(fd);
  }
  throw std::runtime_error("fake peer: no port to hold for a refusing node");
}

SilentNode::SilentNode() {
  // A backlog of 0 keeps the accept queue as short as possible, so a few connections fill it;
  // nothing here accepts them.
  listenFd_ = ListenLoopback(port_, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port_);
  // Connections that fill the accept queue; later SYNs are dropped while they stay.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect whose SYN is dropped would otherwise hang the constructor.
    // The results are not needed.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers_.push_back(fd);
  }
  // Gives the handshakes time to fill the queue before a client tries to connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

SilentNode::~SilentNode() {
  for (int fd : fillers_) ::close(fd);
  ::close(listenFd_);
}

std::string SilentNode::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace dravik::fakes
