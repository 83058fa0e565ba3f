// Node URLs and TCP connections of the time-series proxy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "server/proxy/reverse.h"

namespace dravik::server::proxy {

namespace {

using Clock = std::chrono::steady_clock;

// How often a pending connection looks at the context's cancellation.
constexpr auto cancelCheck = std::chrono::milliseconds(20);

std::string addressText(const sockaddr* sa) {
  // Zeroed, so an address of another family gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

struct AddrInfoFree {
  // Frees the whole list, so only its head may be owned.
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// Keeps the system error number as the cause inside the proxy error.
Failure connectFailure(std::string_view host, int err) {
  return Failure{errors::Wrap(std::error_code(err, std::system_category()), errors::ErrProxy,
                              fmt::format("dial tcp {}", host)),
                 false};
}

// Waits for the pending connection until it completes, the deadline passes or the context ends.
// Gives 0 when connected, else the error number (ETIMEDOUT for the deadline, ECANCELED for the
// context).
int awaitConnect(int fd, Clock::time_point deadline, const request::Context& ctx) {
  while (true) {
    // Looked at before the deadline, so a context that has ended wins when both apply.
    if (ctx.Done()) return ECANCELED;
    auto now = Clock::now();
    if (now >= deadline) return ETIMEDOUT;
    auto wait = std::min<Clock::duration>(deadline - now, cancelCheck);
    pollfd p{fd, POLLOUT, 0};
    // Rounded up, with a floor of 1: a remainder of 300 microseconds cut to 0 would make poll
    // return at once and the loop spin until the deadline.
    int ms = static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    int rc = ::poll(&p, 1, ms);
    // An interrupted poll is no failure; the loop works out the remaining wait again from the
    // fixed deadline.
    if (rc < 0 && errno != EINTR) return errno;
    if (rc > 0) {
      // Being writable does not prove success, as a refused connection wakes poll too. SO_ERROR
      // holds the real result, 0 when connected.
      int soError = 0;
      socklen_t len = sizeof soError;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return errno;
      return soError;
    }
  }
}

}  // namespace

// "[::1]:8086" gives host "::1" and port "8086". An unbracketed name is split only if it has a
// single colon, so a bare "::1" stays whole. A missing or empty port, as in "node:", becomes 443
// for "https" and 80 otherwise.
HostPort SplitHostPort(std::string_view host, std::string_view scheme) {
  HostPort out;
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    out.Host = std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':')
      port = host.substr(close + 2);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    out.Host = std::string(host.substr(0, colon));
    port = host.substr(colon + 1);
  } else {
    out.Host = std::string(host);
  }
  out.Port = port.empty() ? (scheme == "https" ? "443" : "80") : std::string(port);
  return out;
}

// The source is left with -1, so exactly one object closes the descriptor.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), peerIP_(std::move(other.peerIP_)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak when overwritten.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    peerIP_ = std::move(other.peerIP_);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller owns the descriptor from here on, and the destructor no longer closes it.
int Socket::Release() { return std::exchange(fd_, -1); }

std::optional<URLParts> ParseURL(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLParts out;
  out.Scheme = std::string(text.substr(0, sep));
  // Taken as unsigned char, because tolower is undefined for negative values.
  std::ranges::transform(out.Scheme, out.Scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.Scheme != "http" && out.Scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  // The fragment goes first, so that a "/" or "?" inside it cannot be taken for the start of the
  // path or query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  out.Host = std::string(rest.substr(0, end));
  // An "@" would mean user information before the host, which is refused.
  if (out.Host.empty() || out.Host.find('@') != std::string::npos) return std::nullopt;
  if (end == std::string_view::npos) return out;
  rest = rest.substr(end);
  auto question = rest.find('?');
  out.Path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) out.RawQuery = std::string(rest.substr(question + 1));
  return out;
}

std::expected<Socket, Failure> DialTCP(const request::Context& ctx, std::string_view host, std::string_view scheme,
                                       std::chrono::nanoseconds timeout) {
  if (auto ended = errors::Context(ctx)) return std::unexpected(Failure{*ended, false});
  HostPort target = SplitHostPort(host, scheme);
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  // Remembers which limit came first, as ETIMEDOUT alone cannot tell. With a timeout of 5 s and 2
  // s left on the context, the deadline is the 2 s one and this turns true.
  bool contextFirst = false;
  if (auto ctxDeadline = ctx.Deadline(); ctxDeadline && *ctxDeadline < deadline) {
    deadline = *ctxDeadline;
    contextFirst = true;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port has to be a number; a service name fails instead of being looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // The deadline was fixed before this call, so time spent on the lookup is taken from the time
  // left for connecting.
  if (int rc = ::getaddrinfo(target.Host.c_str(), target.Port.c_str(), &hints, &found); rc != 0) {
    errors::Foreign foreign{fmt::format("dial tcp {}: lookup {}: {}", host, target.Host, gai_strerror(rc)), {}};
    return std::unexpected(Failure{errors::WrapForeign(foreign, errors::ErrProxy, fmt::format("dial tcp {}", host)), false});
  }
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);

  int lastError = EHOSTUNREACH;
  for (addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that awaitConnect can watch the deadline and the context; close-on-exec
    // keeps the descriptor out of programs the process starts.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    // Owns the descriptor at once, so each failed attempt closes it when the iteration ends.
    Socket socket(fd, addressText(ai->ai_addr));
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) err = errno == EINPROGRESS ? awaitConnect(fd, deadline, ctx) : errno;
    if (err == 0) return socket;
    lastError = err;
    // All addresses share one deadline, so after a time-out or cancellation the next could not
    // succeed. Other errors, such as a refused connection, move on to the next address.
    if (err == ECANCELED || err == ETIMEDOUT) break;
  }

  // Asked before the error number is looked at, so an ended context is reported as such and not as
  // a dial error.
  if (auto ended = errors::Context(ctx)) return std::unexpected(Failure{*ended, false});
  if (lastError == ETIMEDOUT && !contextFirst) {
    // No system code: a connect time-out is the node's silence, not the request's deadline.
    errors::Foreign foreign{fmt::format("dial tcp {}: i/o timeout", host), {}};
    // The only failure of this function that carries true.
    return std::unexpected(Failure{errors::WrapForeign(foreign, errors::ErrProxy, fmt::format("dial tcp {}", host)), true});
  }
  if (lastError == ETIMEDOUT) {
    // The request's deadline came first; the context reports it a moment later.
    return std::unexpected(Failure{errors::New(errors::ErrContextTimeout, "context timeout exceeded"), false});
  }
  return std::unexpected(connectFailure(host, lastError));
}

}  // namespace dravik::server::proxy
