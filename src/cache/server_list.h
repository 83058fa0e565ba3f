// Which memcache server holds a key. Other components of the service read the same entries, so the
// hash and the order of the servers must stay exactly as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/protocol.h"
#include "errors/errors.h"

namespace dravik::cache {

// An address fixed when the list was set: later changes of name resolution do not move keys.
class staticAddr {
 public:
  staticAddr(std::string network, std::string address) : ntw(std::move(network)), str(std::move(address)) {}
  const std::string& Network() const { return ntw; }
  const std::string& String() const { return str; }

 private:
  std::string ntw;  // "tcp" or "unix"
  std::string str;
};

// The Jenkins one-at-a-time hash; the final mixing runs at the end of every Write, so one Write on
// a fresh state is the textbook hash.
class jenkinsHash {
 public:
  static constexpr std::size_t hashSize = 4;
  static constexpr std::size_t blockSize = 1;

  void Write(std::span<const unsigned char> bytes);
  std::uint32_t Sum32() const { return state_; }

 private:
  std::uint32_t state_ = 0;
};

inline jenkinsHash newJenkinsHash() { return jenkinsHash{}; }

class ServerList {
 public:
  using AddrRef = std::shared_ptr<const staticAddr>;

  // Texts holding "/" are Unix socket paths; the others are host and port, resolved now. A text
  // that does not resolve leaves the list as it was.
  errors::Status SetServers(std::span<const std::string> servers);

  // Keys longer than 256 bytes are told apart by their first 256 bytes only.
  ProtocolResult<AddrRef> PickServer(std::string_view key) const;

  // Visits every address in list order until the function fails. The function must not set the
  // servers.
  errors::Status Each(const std::function<errors::Status(const staticAddr&)>& fn) const;

 private:
  mutable std::shared_mutex mu;
  std::vector<AddrRef> addrs;
};

}  // namespace dravik::cache
