/*
 * Runs small HTTP exchanges over sockets: the server's acceptor thread gives each connection to a
 * worker thread, which runs the handler and then closes the descriptor. A handler usually calls
 * ReadHead, ParseHead, ReadAtLeast if it wants a body, and SendAnswer. ReadHead and ReadAtLeast
 * work on the same buffer, so body bytes that arrive with the head are kept. Reads wait in
 * WaitReadable, which looks at the stop flag between short polls; the destructor relies on this to
 * join the threads.
 */
#include "fakes/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "support/ports.h"

namespace dravik::fakes {

namespace {

constexpr std::size_t kMaxHead = 65536;

bool readSome(int fd, const std::atomic<bool>& stopping, std::string& buffer) {
  // False covers a stop, an orderly close and an error alike; callers cannot tell them apart.
  if (!WaitReadable(fd, stopping)) return false;
  char chunk[16384];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

bool SameFieldName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string FieldValue(const HeaderFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (SameFieldName(n, name)) return v;
  return {};
}

int ListenLoopback(std::uint16_t& port, int backlog) {
  if (port == 0) return testsupport::ListenOnTestPort(port, backlog);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("fake peer: socket failed: ") + std::strerror(errno));
  // With SO_REUSEADDR a fake can listen again on a port it has just left, even while old
  // connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("fake peer: cannot listen: ") + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

bool WaitReadable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 50);
    // Also reached on a hang-up or socket error: true means that recv will not block, not that
    // there is data.
    if (n > 0) return true;
    // A time-out (0) or an interrupted poll goes round again and checks the flag.
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::size_t> ReadHead(int fd, const std::atomic<bool>& stopping, std::string& buffer) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // The limit is checked before a read, so the buffer may pass it by up to one chunk.
    if (buffer.size() > kMaxHead || !readSome(fd, stopping, buffer)) return std::nullopt;
  }
  return end;
}

bool ReadAtLeast(int fd, const std::atomic<bool>& stopping, std::string& buffer, std::size_t size) {
  while (buffer.size() < size)
    if (!readSome(fd, stopping, buffer)) return false;
  return true;
}

void HoldUntilClosed(int fd, const std::atomic<bool>& stopping) {
  char chunk[4096];
  while (WaitReadable(fd, stopping))
    if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return;
}

RequestHead ParseHead(std::string_view head) {
  RequestHead out;
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.rfind(' ');
  out.Method = std::string(requestLine.substr(0, sp1));
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4. With a single space both positions are equal, the length wraps to npos and the rest of the
  // line is taken.
  if (sp1 != std::string_view::npos) out.Target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  for (std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2; pos < head.size();) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      out.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // After a last line without a line break this lies past the end, which ends the loop.
    pos = end + 2;
  }
  return out;
}

bool SendAnswer(int fd, int status, std::string_view reason, const HeaderFields& fields, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  return SendAll(fd, out);
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ListenLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  // The order matters: once the acceptor is joined nobody else touches workers_, so the workers
  // can be joined without the lock. The listener is closed last because the acceptor polls it.
  stopping_ = true;
  acceptor_.join();
  for (auto& w : workers_) w.thread.join();
  ::close(listenFd_);
}

std::string LoopbackServer::URL(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void LoopbackServer::acceptLoop() {
  while (WaitReadable(listenFd_, stopping_)) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Storing done is a worker's last step, so these joins hardly wait.
    std::erase_if(workers_, [](worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    // Shared with the thread, because the worker entries move when the vector grows or is pruned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          handler_(fd);
                          ::close(fd);
                          done->store(true);
                        }),
                        done});
  }
}

}  // namespace dravik::fakes
