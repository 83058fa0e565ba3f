// What the fake HTTP peers share: a listening socket on 127.0.0.1, an accept loop that serves each
// connection on a thread of its own, and reading a request head and writing an answer over plain
// POSIX sockets. Every wait gives up within 50 ms of the server being stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dravik::fakes {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to case.
bool SameFieldName(std::string_view a, std::string_view b);
// The first value of the field, or the empty text.
std::string FieldValue(const HeaderFields& fields, std::string_view name);

// A socket listening on 127.0.0.1 at the port, or at 0 on a port of testsupport::ListenOnTestPort,
// which no other peer of the process had; the port it got is written back. Throws
// std::runtime_error when it cannot listen.
int ListenLoopback(std::uint16_t& port, int backlog = 64);

// Waits for the descriptor to be readable; false when the server stops or the wait fails.
bool WaitReadable(int fd, const std::atomic<bool>& stopping);
bool SendAll(int fd, std::string_view bytes);

// Reads into the buffer until it holds a whole request head; the offset of the blank line that ends
// the head, or none when the peer leaves, the server stops or the head passes 64 KiB.
std::optional<std::size_t> ReadHead(int fd, const std::atomic<bool>& stopping, std::string& buffer);
// Reads on until the buffer holds at least the given number of bytes.
bool ReadAtLeast(int fd, const std::atomic<bool>& stopping, std::string& buffer, std::size_t size);
// Answers nothing and drops what comes until the peer closes its end or the server stops.
void HoldUntilClosed(int fd, const std::atomic<bool>& stopping);

struct RequestHead {
  std::string Method;
  std::string Target;  // path and query as sent
  HeaderFields Headers;
};
// The request line and header fields of a head without its blank line.
RequestHead ParseHead(std::string_view head);

// "HTTP/1.1 <status> <reason>", the fields, then Content-Length, "Connection: close" and the body.
bool SendAnswer(int fd, int status, std::string_view reason, const HeaderFields& fields, std::string_view body);

// Listens on a loopback port of its own (as ListenLoopback with 0) and hands every accepted
// connection to the handler on a thread of its own; the connection is closed when the handler
// returns. Destroying the server stops the waits and joins every thread, so the handler's owner
// must declare this member last.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string URL(std::string_view path = "") const;
  // Set once the server is being destroyed: handlers give up their waits on it.
  const std::atomic<bool>& Stopping() const { return stopping_; }

 private:
  void acceptLoop();

  Handler handler_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<worker> workers_;  // finished ones are joined as new connections arrive
  std::thread acceptor_;
};

}  // namespace dravik::fakes
