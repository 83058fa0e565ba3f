#include "fakes/stats_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace dravik::fakes {
namespace {

// Waits for the socket to become readable, giving up every 50 ms to look at the stop flag.
bool waitReadable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 50);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

StatsServer::StatsServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("stats server: socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("stats server: bind or listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

StatsServer::~StatsServer() {
  stopping_ = true;
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
}

std::string StatsServer::URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

void StatsServer::SetPage(const std::string& path, Page page) {
  std::lock_guard lock(mu_);
  pages_[path] = std::move(page);
}

int StatsServer::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void StatsServer::acceptLoop() {
  while (waitReadable(listenFd_, stopping_)) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void StatsServer::serve(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!waitReadable(fd, stopping_)) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
    if (request.size() > 65536) return;
  }
  // "GET /path HTTP/1.1"
  const auto first = request.find(' ');
  const auto second = request.find(' ', first + 1);
  const std::string path = request.substr(first + 1, second - first - 1);

  Page page{404, "not found\n", Mode::Answer};
  {
    std::lock_guard lock(mu_);
    ++hits_[path];
    if (auto it = pages_.find(path); it != pages_.end()) page = it->second;
  }
  if (page.mode == Mode::Close) return;
  if (page.mode == Mode::Stall) {
    // Until the client closes its end (a read of 0) or the server stops.
    while (waitReadable(fd, stopping_)) {
      if (::read(fd, buf, sizeof buf) <= 0) return;
    }
    return;
  }
  std::string answer = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                   "Connection: close\r\n\r\n",
                                   page.status, reason(page.status), page.body.size());
  answer += page.body;
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace dravik::fakes
