#include "stats/tracer/detail/host_address.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "stats/tracer/tracer.h"
#include "toolkit/thread_role.h"

namespace dravik::tracer::detail {

std::uint32_t ip2int(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | std::uint32_t{d};
}

namespace {

bool isIPv6Loopback(const std::array<std::uint8_t, 16>& b) {
  return std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
}

bool isIPv4Mapped(const std::array<std::uint8_t, 16>& b) {
  return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
         b[11] == 0xff;
}

}  // namespace

std::uint32_t FirstIPv4(std::span<const InterfaceAddress> addresses) {
  for (const auto& address : addresses) {
    const auto& b = address.bytes;
    if (address.family == InterfaceAddress::Family::IPv4) {
      if (b[0] == 127) continue;
      return ip2int(b[0], b[1], b[2], b[3]);
    }
    if (address.family == InterfaceAddress::Family::IPv6) {
      if (isIPv6Loopback(b)) continue;
      if (!isIPv4Mapped(b)) continue;
      if (b[12] == 127) continue;
      return ip2int(b[12], b[13], b[14], b[15]);
    }
  }
  return 0;
}
}  // namespace dravik::tracer::detail

namespace dravik::tracer::detail {

std::uint32_t ReadHostIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    InterfaceAddress address;
    if (it->ifa_addr->sa_family == AF_INET) {
      address.family = InterfaceAddress::Family::IPv4;
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      address.family = InterfaceAddress::Family::IPv6;
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  return FirstIPv4(addresses);
}

namespace {

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The interface addresses read once and read again whenever the kernel reports that an address
// came or went: every span carries the host's address, and enumerating the interfaces costs a
// netlink socket and half a dozen system calls each time. A small task waits for the reports;
// where the kernel refuses the subscription, every read enumerates as before.
class AddressWatch {
 public:
  AddressWatch()
      : netlink_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Subscribed before the first read, so that no change between the two goes unseen.
    bool subscribed = false;
    if (netlink_.valid() && wake_.valid()) {
      sockaddr_nl local{};
      local.nl_family = AF_NETLINK;
      local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
      subscribed = ::bind(netlink_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    }
    address_.store(ReadHostIPv4(), std::memory_order_relaxed);
    if (!subscribed) return;
    try {
      // Started by whichever thread converts the first span, often a batch publisher; named
      // and ranked here so that it does not pass for one.
      task_ = std::thread([this] {
        toolkit::SetThreadRole("address-watch", toolkit::ThreadRole::Batch);
        run();
      });
      watching_.store(true, std::memory_order_release);
    } catch (const std::system_error&) {
      // Without the task every read enumerates.
    }
  }

  ~AddressWatch() {
    if (!task_.joinable()) return;
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    task_.join();
  }

  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  std::uint32_t Current() const {
    if (!watching_.load(std::memory_order_acquire)) return ReadHostIPv4();
    return address_.load(std::memory_order_relaxed);
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{netlink_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        watching_.store(false, std::memory_order_release);
        return;
      }
      if (fds[1].revents != 0) return;
      if (!drainReports()) {
        watching_.store(false, std::memory_order_release);
        return;
      }
      // What changed does not matter: any report means the list is read again. A lost report
      // (the socket's buffer ran over) is covered the same way.
      address_.store(ReadHostIPv4(), std::memory_order_relaxed);
    }
  }

  // Reads every pending report; false when the socket failed for good.
  bool drainReports() {
    std::array<char, 8192> buffer;
    for (;;) {
      const ssize_t n = ::recv(netlink_.get(), buffer.data(), buffer.size(), 0);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR || errno == ENOBUFS) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  OwnedFd netlink_;
  OwnedFd wake_;
  std::atomic<std::uint32_t> address_{0};
  std::atomic<bool> watching_{false};
  std::thread task_;
};

}  // namespace

}  // namespace dravik::tracer::detail

namespace dravik::tracer {

std::uint32_t HostIPv4() {
  static const detail::AddressWatch watch;
  return watch.Current();
}

}  // namespace dravik::tracer
