#include "cache/detail/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace dravik::cache::detail {
namespace {

// A protocol line is a short header; anything longer is not a memcache server talking.
constexpr std::size_t maxLineLength = 4096;
constexpr std::size_t readChunk = 16384;
// A connection that read its last reply less than this long ago is handed out without polling its
// socket: a server hang-up within that moment is seen by the call itself.
constexpr auto recentlyUsed = std::chrono::milliseconds(1);
// How far past the caller's deadline a read may wait, so that the socket's limit on a read need not
// be set again for every call (each call's deadline differs from the last by microseconds).
constexpr auto readWaitSlack = std::chrono::milliseconds(1);

ProtocolError networkError(std::string_view what, int err) {
  return ProtocolError{ProtocolErrc::Network, fmt::format("memcache: {}: {}", what, std::strerror(err))};
}

ProtocolError timeoutError(std::string_view what) {
  return ProtocolError{ProtocolErrc::Timeout, fmt::format("memcache: {}: i/o timeout", what)};
}

class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

ProtocolResult<SocketAddress> socketAddress(const staticAddr& addr) {
  SocketAddress out;
  const std::string& text = addr.String();
  if (addr.Network() == "unix") {
    auto* sun = reinterpret_cast<sockaddr_un*>(&out.storage);
    if (text.size() >= sizeof sun->sun_path) {
      return std::unexpected(ProtocolError{ProtocolErrc::Network, "memcache: unix socket path too long"});
    }
    sun->sun_family = AF_UNIX;
    std::memcpy(sun->sun_path, text.data(), text.size());
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    out.family = AF_UNIX;
    return out;
  }
  // The list holds "a.b.c.d:port" or "[v6]:port", written by the list itself.
  auto colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  const int port = std::atoi(text.c_str() + colon + 1);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof(sockaddr_in);
    out.family = AF_INET;
    return out;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof(sockaddr_in6);
    out.family = AF_INET6;
    return out;
  }
  return std::unexpected(ProtocolError{ProtocolErrc::Network, fmt::format("memcache: bad address {}", text)});
}

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

ProtocolResult<std::unique_ptr<Connection>> Connection::Dial(const staticAddr& addr, Clock::time_point deadline) {
  auto target = socketAddress(addr);
  if (!target) return std::unexpected(target.error());
  FD fd(::socket(target->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(networkError("socket", errno));
  if (target->family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  auto conn = std::make_unique<Connection>(fd.release());
  if (::connect(conn->fd_, reinterpret_cast<const sockaddr*>(&target->storage), target->length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return std::unexpected(networkError(fmt::format("dial {} {}", addr.Network(), addr.String()), errno));
    }
    if (auto ready = conn->waitFor(POLLOUT, deadline); !ready) {
      if (ready.error().Code == ProtocolErrc::Timeout) {
        return std::unexpected(timeoutError(fmt::format("dial {} {}", addr.Network(), addr.String())));
      }
      return std::unexpected(ready.error());
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(conn->fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(networkError(fmt::format("dial {} {}", addr.Network(), addr.String()), err));
  }
  // Reads block, each bounded by the socket's own limit: a reply then costs one system call
  // instead of a read that finds nothing, a poll and a second read. Writes stay non-blocking.
  if (::fcntl(conn->fd_, F_SETFL, 0) != 0) return std::unexpected(networkError("fcntl", errno));
  return conn;
}

bool Connection::Stale() const {
  if (pos_ != buf_.size()) return true;
  if (Clock::now() - lastRead_ < recentlyUsed) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

ProtocolStatus Connection::waitFor(short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_, events, 0};
    const int wait = millisecondsUntil(deadline);
    int rc = ::poll(&p, 1, wait);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return std::unexpected(networkError("poll", errno));
    if (rc == 0 && Clock::now() >= deadline) return std::unexpected(timeoutError("wait"));
  }
}

ProtocolStatus Connection::WriteAll(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = waitFor(POLLOUT, deadline); !ready) {
        if (ready.error().Code == ProtocolErrc::Timeout) return std::unexpected(timeoutError("write"));
        return ready;
      }
      continue;
    }
    return std::unexpected(networkError("write", errno));
  }
  return {};
}

bool Connection::boundReadWait(Clock::duration left) {
  if (readWait_ > Clock::duration::zero() && readWait_ <= left + readWaitSlack) return true;
  // A zero limit would mean none at all.
  const auto wait = std::max(std::chrono::duration_cast<std::chrono::microseconds>(left), std::chrono::microseconds(1));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1'000'000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  readWait_ = wait;
  return true;
}

ProtocolStatus Connection::fill(Clock::time_point deadline) {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(timeoutError("read"));
    if (!boundReadWait(left)) return std::unexpected(networkError("setsockopt", errno));
    // The chunk is received into without clearing it first: zeroing 16 KiB per reply cost more
    // than the reply's own bytes.
    ssize_t n = 0;
    buf_.resize_and_overwrite(buf_.size() + readChunk, [&](char* data, std::size_t size) {
      const std::size_t old = size - readChunk;
      n = ::recv(fd_, data + old, readChunk, 0);
      return old + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n > 0) {
      lastRead_ = Clock::now();
      return {};
    }
    if (n == 0) return std::unexpected(ProtocolError{ProtocolErrc::Network, "memcache: connection closed by server"});
    if (errno == EINTR) continue;
    // The socket's limit ran out, which may have been set for an earlier and nearer deadline:
    // the deadline decides, and the limit is set again to what is left of it.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readWait_ = Clock::duration::zero();
      continue;
    }
    return std::unexpected(networkError("read", errno));
  }
}

ProtocolResult<std::string_view> Connection::ReadLine(Clock::time_point deadline) {
  // Offset from pos_ where the search for "\r\n" resumes; one byte back so a split pair is found.
  std::size_t from = 0;
  for (;;) {
    auto end = buf_.find("\r\n", pos_ + from);
    if (end != std::string::npos) {
      std::string_view line(buf_.data() + pos_, end - pos_);
      pos_ = end + 2;
      return line;
    }
    const std::size_t unread = buf_.size() - pos_;
    if (unread > maxLineLength) {
      return std::unexpected(ProtocolError{ProtocolErrc::Server, "memcache: reply line too long"});
    }
    from = unread > 0 ? unread - 1 : 0;
    if (auto got = fill(deadline); !got) return std::unexpected(got.error());
  }
}

ProtocolStatus Connection::ReadExact(std::size_t n, std::string& out, Clock::time_point deadline) {
  out.reserve(out.size() + n);
  while (n > 0) {
    if (pos_ == buf_.size()) {
      if (auto got = fill(deadline); !got) return got;
    }
    const std::size_t take = std::min(n, buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
    n -= take;
  }
  return {};
}

}  // namespace dravik::cache::detail
