// Dialing a broker that answers each step of the opening slowly: the dial as a whole keeps to the
// limit its caller gave, since that caller (an alert publish, a broker call) must answer by a
// deadline of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mq/amqp.h"

namespace dravik::mq {
namespace {

using namespace std::chrono_literals;

// Just enough of the broker's side of the AMQP opening for the client library's login: it takes
// the login, waits `openDelay` before confirming the connection's open, then never answers the
// channel's open, like a broker still starting up.
class SlowBroker {
 public:
  explicit SlowBroker(std::chrono::milliseconds openDelay) : openDelay_(openDelay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    task_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  ~SlowBroker() {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
    if (listener_ >= 0) ::close(listener_);
  }

  std::uint16_t Port() const { return port_; }

 private:
  static void putShort(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
  }
  static void putLong(std::string& out, std::uint32_t v) {
    putShort(out, static_cast<std::uint16_t>(v >> 16));
    putShort(out, static_cast<std::uint16_t>(v & 0xffff));
  }
  static void putLongString(std::string& out, std::string_view s) {
    putLong(out, static_cast<std::uint32_t>(s.size()));
    out += s;
  }
  // A method frame on channel 0: type 1, channel, payload size, class and method ids, arguments,
  // end octet.
  static std::string method(std::uint16_t classID, std::uint16_t methodID, std::string_view args) {
    std::string payload;
    putShort(payload, classID);
    putShort(payload, methodID);
    payload += args;
    std::string frame(1, '\x01');
    putShort(frame, 0);
    putLong(frame, static_cast<std::uint32_t>(payload.size()));
    frame += payload;
    frame += '\xCE';
    return frame;
  }

  // Waits for readable input in short slices, so that the test's end stops the task.
  static bool readable(int fd, std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  static bool readExactly(int fd, std::string& out, std::size_t n, std::stop_token& stop) {
    out.resize(n);
    for (std::size_t got = 0; got < n;) {
      if (!readable(fd, stop)) return false;
      ssize_t r = ::read(fd, out.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  // Reads one whole frame and gives its class and method ids (0 for a frame that is no method).
  static std::optional<std::pair<int, int>> readFrame(int fd, std::stop_token& stop) {
    std::string head;
    if (!readExactly(fd, head, 7, stop)) return std::nullopt;
    const auto octet = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
    const std::uint32_t size = octet(3) << 24 | octet(4) << 16 | octet(5) << 8 | octet(6);
    std::string rest;
    if (!readExactly(fd, rest, size + 1, stop)) return std::nullopt;
    if (octet(0) != 1 || size < 4) return std::pair{0, 0};
    const auto u = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(rest[i])); };
    return std::pair{u(0) << 8 | u(1), u(2) << 8 | u(3)};
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  // Reads frames until the one of the given method, skipping others (heartbeats).
  static bool expect(int fd, int classID, int methodID, std::stop_token& stop) {
    for (;;) {
      auto frame = readFrame(fd, stop);
      if (!frame) return false;
      if (*frame == std::pair{classID, methodID}) return true;
    }
  }

  void serve(std::stop_token stop) {
    if (!readable(listener_, stop)) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    converse(fd, stop);
    ::close(fd);
  }

  void converse(int fd, std::stop_token& stop) {
    std::string header;
    if (!readExactly(fd, header, 8, stop)) return;

    std::string start;
    start += '\x00';  // version 0-9
    start += '\x09';
    putLong(start, 0);  // no server properties
    putLongString(start, "PLAIN");
    putLongString(start, "en_US");
    if (!sendAll(fd, method(10, 10, start)) || !expect(fd, 10, 11, stop)) return;

    std::string tune;
    putShort(tune, 0);  // no channel limit
    putLong(tune, 131072);
    putShort(tune, 0);  // no heartbeat asked for
    if (!sendAll(fd, method(10, 30, tune)) || !expect(fd, 10, 31, stop) || !expect(fd, 10, 40, stop)) return;

    // Slow but in time for the login alone.
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    if (never.wait_for(lock, stop, openDelay_, [] { return false; }) || stop.stop_requested()) return;
    if (!sendAll(fd, method(10, 41, std::string(1, '\x00')))) return;

    // The channel's open is taken and never answered; the frames after it are read until the
    // client hangs up.
    while (readFrame(fd, stop)) {
    }
  }

  std::chrono::milliseconds openDelay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::jthread task_;
};

TEST(DialChannelWithin, SlowStepsShareOneLimit) {
  // Each step alone fits in the limit; together they would not. A dial that gave the channel's
  // open a whole limit of its own would answer after the login's wait plus that limit: the bound
  // lies halfway between that and the limit, some seconds from either.
  constexpr auto limit = 6000ms;
  constexpr auto loginWait = limit * 9 / 10;
  SlowBroker broker(loginWait);
  ASSERT_NE(broker.Port(), 0);

  const auto start = std::chrono::steady_clock::now();
  auto link = DialChannelWithin(fmt::format("amqp://guest:guest@127.0.0.1:{}/", broker.Port()), limit);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  ASSERT_FALSE(link);
  EXPECT_TRUE(errors::ErrorHas(&link.error(), "timed out")) << link.error().Text();
  EXPECT_LT(took, limit + loginWait / 2) << link.error().Text();
}

}  // namespace
}  // namespace dravik::mq
