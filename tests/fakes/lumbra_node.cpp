// Fake time-series nodes: plain HTTP/1.1 over POSIX sockets, one thread per connection.
#include "fakes/lumbra_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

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

std::vector<LumbraRequest> LumbraNode::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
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
  buf.erase(0, *headEnd + 4);
  if (!ReadAtLeast(fd, stopping, buf, length)) return;
  req.Body = buf.substr(0, length);

  LumbraAnswer answer;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(req));
    answer = answer_;
  }
  if (answer.Stall) return HoldUntilClosed(fd, stopping);
  SendAnswer(fd, answer.Status, "Node", answer.Headers, answer.Body);
}

std::string RefusingNodeURL() {
  std::uint16_t port = 0;
  int fd = ListenLoopback(port, 1);
  ::close(fd);
  return fmt::format("http://127.0.0.1:{}", port);
}

SilentNode::SilentNode() {
  listenFd_ = ListenLoopback(port_, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port_);
  // Connections that fill the accept queue; later SYNs are dropped while they stay.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers_.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

SilentNode::~SilentNode() {
  for (int fd : fillers_) ::close(fd);
  ::close(listenFd_);
}

std::string SilentNode::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace dravik::fakes
