// Fake time-series nodes: plain HTTP/1.1 over POSIX sockets, one thread per connection.
#include "fakes/lumbra_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

namespace dravik::fakes {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int listenLoopback(int backlog, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, backlog);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// Waits for the descriptor to be readable; false when the node is stopping.
bool waitReadable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string LumbraRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers)
    if (sameName(n, name)) return v;
  return {};
}

bool LumbraRequest::HasHeader(std::string_view name) const {
  return std::ranges::any_of(Headers, [&](const auto& field) { return sameName(field.first, name); });
}

LumbraNode::LumbraNode() {
  answer_.Headers = {{"Content-Type", "application/json"}};
  answer_.Body = "{}";
  listenFd_ = listenLoopback(64, port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LumbraNode::~LumbraNode() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  ::close(listenFd_);
}

std::string LumbraNode::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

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

void LumbraNode::acceptLoop() {
  while (waitReadable(listenFd_, stopping_)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LumbraNode::serve(int fd) {
  std::string buf;
  char chunk[16384];
  auto fill = [&]() {
    if (!waitReadable(fd, stopping_)) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return (void)::close(fd);

  LumbraRequest req;
  std::string head = buf.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  auto sp1 = requestLine.find(' ');
  auto sp2 = requestLine.rfind(' ');
  req.Method = requestLine.substr(0, sp1);
  req.Target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2; pos < head.size();) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.Headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 2;
  }
  std::size_t length = 0;
  if (auto cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
  buf.erase(0, headEnd + 4);
  while (buf.size() < length)
    if (!fill()) return (void)::close(fd);
  req.Body = buf.substr(0, length);

  LumbraAnswer answer;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(req));
    answer = answer_;
  }
  if (answer.Stall) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, chunk, sizeof chunk, 0) <= 0) break;  // the caller left
    }
    ::close(fd);
    return;
  }
  std::string out = fmt::format("HTTP/1.1 {} Node\r\n", answer.Status);
  for (const auto& [name, value] : answer.Headers) out += name + ": " + value + "\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", answer.Body.size());
  out += answer.Body;
  sendAll(fd, out);
  ::close(fd);
}

std::string RefusingNodeURL() {
  std::uint16_t port = 0;
  int fd = listenLoopback(1, port);
  ::close(fd);
  return fmt::format("http://127.0.0.1:{}", port);
}

SilentNode::SilentNode() {
  listenFd_ = listenLoopback(0, port_);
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
