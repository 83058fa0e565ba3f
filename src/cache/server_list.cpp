/*
 * Turns configured server texts into fixed addresses and maps a key to one of them by hash.
 * SetServers resolves the whole new list before it takes the lock and swaps it in, so a reader
 * sees the old list or the new one, never a mix. PickServer and Each read under a shared lock. The
 * server a key lands on depends on the hash, the number of servers and their order.
 */
#include "cache/server_list.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace dravik::cache {
namespace {

// Changing this changes the hash of keys longer than the limit and can move them to another
// server.
constexpr std::size_t keyHashLimit = 256;

struct HostPort {
  std::string host;
  std::string port;
};

// Without brackets a text may hold one colon only, as the port could not be told from an IPv6
// address: "[::1]:11211" gives "::1" and "11211", while "::1:11211" gives nothing. An empty host
// or port passes here; resolveTCP refuses the empty port.
std::optional<HostPort> splitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size is tested before the index is used: in "[::1]" close is 4 and the size 5, so
    // nothing follows the bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return HostPort{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
  return HostPort{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

errors::Error resolveError(std::string_view server, std::string_view reason) {
  return errors::WrapForeign(errors::Foreign{fmt::format("address {}: {}", server, reason), {}}, errors::ErrCache,
                             "unable to resolve memcache server address");
}

// One address for a host and port, IPv4 preferred, written as the address text of the network.
errors::Result<std::string> resolveTCP(std::string_view server) {
  auto hp = splitHostPort(server);
  if (!hp || hp->port.empty()) return std::unexpected(resolveError(server, "missing or malformed port"));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // With a null host and no passive flag getaddrinfo gives the loopback address, so ":11211" means
  // this machine.
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (int rc = getaddrinfo(host, hp->port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(resolveError(server, gai_strerror(rc)));
  }
  // chosen points into this list, so the list must live until the address text is written.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);

  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && chosen == nullptr) chosen = ai;
  }
  if (chosen == nullptr) return std::unexpected(resolveError(server, "no IP address found"));

  char text[INET6_ADDRSTRLEN] = {};
  if (chosen->ai_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(chosen->ai_addr);
    inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(sa->sin_port));
  }
  const auto* sa6 = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
  inet_ntop(AF_INET6, &sa6->sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}", text, ntohs(sa6->sin6_port));
}

}  // namespace

// The sums wrap at 32 bits by design. One write of the byte "a" gives 0xca2e9442; splitting a key
// over two writes mixes twice and gives another hash.
void jenkinsHash::Write(std::span<const unsigned char> bytes) {
  std::uint32_t h = state_;
  for (unsigned char b : bytes) {
    h += b;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  state_ = h;
}

errors::Status ServerList::SetServers(std::span<const std::string> servers) {
  std::vector<AddrRef> resolved;
  resolved.reserve(servers.size());
  for (const std::string& server : servers) {
    if (server.find('/') != std::string::npos) {
      resolved.push_back(std::make_shared<const staticAddr>("unix", server));
      continue;
    }
    auto address = resolveTCP(server);
    if (!address) return std::unexpected(address.error());
    resolved.push_back(std::make_shared<const staticAddr>("tcp", std::move(*address)));
  }
  // The old list ends up in resolved, which is declared before the lock and so is freed after the
  // lock is released. Addresses already handed out live on through their shared pointers.
  std::unique_lock lock(mu);
  addrs.swap(resolved);
  return {};
}

ProtocolResult<ServerList::AddrRef> ServerList::PickServer(std::string_view key) const {
  std::shared_lock lock(mu);
  if (addrs.empty()) return std::unexpected(ProtocolError{ProtocolErrc::NoServers, "memcache: no servers configured or available"});
  if (addrs.size() == 1) return addrs.front();
  // Hashing the key's leading bytes in place gives what copying them into a 256-byte buffer gave,
  // without touching memory per call.
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
  jenkinsHash hash = newJenkinsHash();
  hash.Write(std::span(bytes, std::min(key.size(), keyHashLimit)));
  // The key "a" hashes to 3392050242, which picks index 0 of three servers but index 2 of four.
  return addrs[hash.Sum32() % static_cast<std::uint32_t>(addrs.size())];
}

// The lock is held while fn runs, so a slow fn also holds up SetServers.
errors::Status ServerList::Each(const std::function<errors::Status(const staticAddr&)>& fn) const {
  std::shared_lock lock(mu);
  for (const AddrRef& addr : addrs) {
    if (auto status = fn(*addr); !status) return status;
  }
  return {};
}

}  // namespace dravik::cache
