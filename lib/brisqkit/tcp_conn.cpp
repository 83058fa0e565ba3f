/*
 * Gives a non-blocking TCP socket blocking Read and Write calls with optional time limits. Each
 * call tries the system call first and sleeps in waitFor only when the kernel would block. Dial
 * makes the connected object, and its destructor releases the descriptor. The read buffer has no
 * lock, so only one thread may read at a time, while another may write.
 */
#include "brisqkit/tcp_conn.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace brisqkit {
namespace {

// The most one recv takes; the codec's many small reads are then served from memory.
constexpr std::size_t kReadChunk = 64 * 1024;

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) { return std::strerror(err); }

int pollMillis(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  // Rounded up so that 0.3 ms left becomes 1 and poll does not give up early; a deadline already
  // past becomes 0, a single check without waiting.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// A non-blocking connect finished within the deadline, or the reason it did not.
Status connectOne(int fd, const addrinfo& ai, Clock::time_point deadline) {
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return Fail(errnoText(errno));
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, pollMillis(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(errnoText(errno));
    if (r == 0) return Fail("i/o timeout");
    break;
  }
  // A socket becomes writable when its connect fails as well as when it succeeds; SO_ERROR tells
  // which.
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return Fail(errnoText(errno));
  if (soError != 0) return Fail(errnoText(soError));
  return {};
}

}  // namespace

Result<std::shared_ptr<TcpConn>> TcpConn::Dial(const std::string& host, std::uint16_t port, Duration timeout) {
  const std::string address = fmt::format("{}:{}", host, port);
  // One deadline for all addresses together; the time spent resolving the name counts against it.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return Fail(fmt::format("dial tcp {}: {}", address, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);

  std::string lastError = "no address";
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = errnoText(errno);
      continue;
    }
    // The object owns the descriptor from here on, so a failed attempt closes it when conn goes
    // out of scope.
    auto conn = std::make_shared<TcpConn>(Token{}, fd, address);
    auto st = connectOne(fd, *ai, deadline);
    if (st) return conn;
    lastError = st.error().Text();
    if (Clock::now() >= deadline) break;
  }
  return Fail(fmt::format("dial tcp {}: {}", address, lastError));
}

TcpConn::~TcpConn() { ::close(fd_); }

// The descriptor stays open until the destructor, so a thread still blocked on it wakes up and
// cannot meet a reused number.
void TcpConn::Close() { ::shutdown(fd_, SHUT_RDWR); }

Status TcpConn::SetNoDelay(bool on) {
  int flag = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag) != 0)
    return Fail(fmt::format("set no-delay on {}: {}", address_, errnoText(errno)));
  return {};
}

Status TcpConn::waitFor(short events, std::optional<Duration> timeout, const char* op) {
  // Fixed once, so interrupted polls do not lengthen the wait; without a timeout it waits
  // indefinitely. Success may also mean an error or hang-up on the socket, which the caller's next
  // recv or send then reports.
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  for (;;) {
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, pollMillis(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(fmt::format("{} tcp {}: {}", op, address_, errnoText(errno)));
    if (r == 0) return Fail(fmt::format("{} tcp {}: i/o timeout", op, address_));
    return {};
  }
}

Result<std::size_t> TcpConn::Read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  // Bytes left from an earlier recv are handed out before the socket is asked again.
  while (readPos_ >= readBuf_.size()) {
    readBuf_.resize(kReadChunk);
    readPos_ = 0;
    ssize_t n = ::recv(fd_, readBuf_.data(), readBuf_.size(), 0);
    if (n > 0) {
      readBuf_.resize(static_cast<std::size_t>(n));
      break;
    }
    // The resize above filled the buffer with zeros; left in place, they would pass for unread
    // data on the next call.
    readBuf_.clear();
    if (n == 0) return Fail("EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Fail(fmt::format("read tcp {}: {}", address_, errnoText(errno)));
    if (auto st = waitFor(POLLIN, readTimeout_, "read"); !st) return std::unexpected(st.error());
  }
  // May give less than asked. With 100 bytes buffered, reads of 1 and 4 bytes leave readPos_ at 5
  // without another recv.
  std::size_t n = std::min(buffer.size(), readBuf_.size() - readPos_);
  std::memcpy(buffer.data(), readBuf_.data() + readPos_, n);
  readPos_ += n;
  return n;
}

Result<std::size_t> TcpConn::Write(std::span<const std::uint8_t> data) {
  std::size_t sent = 0;
  std::optional<Clock::time_point> deadline;
  // Covers the whole span, not each send, so a peer that drains slowly cannot stretch the call by
  // accepting a little at a time.
  if (writeTimeout_) deadline = Clock::now() + *writeTimeout_;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a write to a broken link return an error instead of raising SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return Fail(fmt::format("write tcp {}: {}", address_, errnoText(errno)));
    std::optional<Duration> left;
    if (deadline) left = std::max(Duration::zero(), *deadline - Clock::now());
    if (auto st = waitFor(POLLOUT, left, "write"); !st) return std::unexpected(st.error());
  }
  return sent;
}

}  // namespace brisqkit
