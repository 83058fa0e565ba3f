#include "fakes/oauth2_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace dravik::fakes {
namespace {

bool readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 50);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// The value of a header in the request head (names in any case), or empty.
std::string headerValue(const std::string& head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t end = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
    std::size_t colon = line.find(':');
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i)
        same = same && std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
    }
    pos = end;
  }
  return {};
}

}  // namespace

OAuth2Server::OAuth2Server() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("oauth2 server: socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("oauth2 server: bind or listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

OAuth2Server::~OAuth2Server() {
  stopping_ = true;
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
}

std::string OAuth2Server::URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

void OAuth2Server::SetUser(const std::string& accessToken, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[accessToken] = std::move(answer);
}

std::string OAuth2Server::LastRequest() const {
  std::lock_guard lock(mu_);
  return last_;
}

void OAuth2Server::acceptLoop() {
  while (readable(listenFd_, stopping_)) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void OAuth2Server::serve(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!readable(fd, stopping_)) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
    if (request.size() > 65536) return;
  }
  ++requests_;
  std::string head = request.substr(0, request.find("\r\n\r\n"));
  std::string auth = headerValue(head, "Authorization");
  Answer answer{401, R"({"error":"invalid_token"})", false};
  {
    std::lock_guard lock(mu_);
    last_ = head;
    if (auth.starts_with("Bearer "))
      if (auto it = answers_.find(auth.substr(7)); it != answers_.end()) answer = it->second;
  }
  if (answer.stall) {
    while (readable(fd, stopping_))
      if (::read(fd, buf, sizeof buf) <= 0) return;
    return;
  }
  std::string out = fmt::format("HTTP/1.1 {} Answer\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                "Connection: close\r\n\r\n{}",
                                answer.status, answer.body.size(), answer.body);
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace dravik::fakes
