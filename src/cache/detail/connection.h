// One stream connection to a memcache server, every wait bounded by a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cache/protocol.h"
#include "cache/server_list.h"

namespace dravik::cache::detail {

class Connection {
 public:
  static ProtocolResult<std::unique_ptr<Connection>> Dial(const staticAddr& addr, Clock::time_point deadline);

  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether an idle connection was closed by the server or holds unasked-for bytes. One used
  // within the last moment is taken as it is, without a look at its socket.
  bool Stale() const;

  ProtocolStatus WriteAll(std::string_view data, Clock::time_point deadline);
  // One line without its "\r\n"; valid until the next read.
  ProtocolResult<std::string_view> ReadLine(Clock::time_point deadline);
  // Exactly n bytes, appended to out.
  ProtocolStatus ReadExact(std::size_t n, std::string& out, Clock::time_point deadline);

 private:
  // Waits until the socket is ready for the events or the deadline passes.
  ProtocolStatus waitFor(short events, Clock::time_point deadline);
  ProtocolStatus fill(Clock::time_point deadline);
  // Bounds the next blocking read by the time left; false when the socket refused the bound.
  bool boundReadWait(Clock::duration left);

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  Clock::time_point lastRead_{};
  // The socket's own limit on a blocking read (SO_RCVTIMEO); zero while none is set.
  Clock::duration readWait_{0};
};

}  // namespace dravik::cache::detail
