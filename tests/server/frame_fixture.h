// A server of the HTTP frame for the frame's suites: loggers whose lines are kept in memory, the
// settings each test needs, and requests answered in the process or over loopback sockets.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/keys_auth.h"
#include "config/keys_service.h"
#include "config/store.h"
#include "logger/log.h"
#include "logger/write_closer.h"
#include "server/http.h"
#include "server/server.h"

namespace dravik::server::frametest {

// Keeps every line a logger writes.
class MemoryWriter final : public logger::WriteCloser {
 public:
  errors::Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(bytes);
    return bytes.size();
  }
  errors::Status Close() override { return {}; }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Waits a little for a line holding every given text; empty when none came.
  std::string WaitFor(std::initializer_list<std::string_view> texts, std::chrono::milliseconds limit = std::chrono::seconds(3)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      for (const auto& line : Lines()) {
        bool all = true;
        for (auto t : texts) all = all && line.find(t) != std::string::npos;
        if (all) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    if (limit >= std::chrono::seconds(1))
      for (const auto& line : Lines()) fprintf(stderr, "  log: %s", line.c_str());
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::shared_ptr<logger::Log> MemoryLog(const std::shared_ptr<MemoryWriter>& out, unsigned type) {
  logger::Options options;
  options.Level = "debug";
  options.Workers = 1;
  options.Channel = 1024;
  auto log = logger::New(options);
  log->SetOut(out);
  log->SetType(type);
  log->SetOut(out);
  return log;
}

// A fresh configuration with listeners on ephemeral loopback ports and a web domain for CORS.
inline void ConfigureFrame() {
  config::ResetStore();
  config::SetEnvironmentLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  config::Set(config::keys::ServerAddress, "127.0.0.1:0");
  config::Set(config::keys::ServerInternal, "127.0.0.1:0");
  config::Set(config::keys::ProxyAddress, "");
  config::Set(config::keys::WebDomain, "example.test");
  config::Set(config::keys::ServiceVersion, "v9.9.9");
  config::Set(config::keys::ServiceCommitID, "abc123");
  config::Set(config::keys::StatsFile, "");
  config::Set(KeyServerWorkers, std::uint64_t{4});
  config::Set(KeyServerIOThreads, std::uint64_t{2});
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigureFrame();
    mainOut = std::make_shared<MemoryWriter>();
    accessOut = std::make_shared<MemoryWriter>();
    auto built = NewServer(MemoryLog(mainOut, logger::LogError), MemoryLog(accessOut, logger::LogAccess));
    ASSERT_TRUE(built) << built.error().Text();
    srv = *built;
  }

  void TearDown() override {
    if (srv) srv->Close();
    srv.reset();
    config::ResetStore();
    config::SetEnvironmentLookup(nullptr);
  }

  // Answers the request in the process, through the router of the listener.
  BufferedResponse Public(Request r) {
    BufferedResponse w;
    srv->Mux(w, r);
    return w;
  }
  BufferedResponse Internal(Request r) {
    BufferedResponse w;
    srv->InternalMux(w, r);
    return w;
  }
  BufferedResponse Proxy(Request r) {
    BufferedResponse w;
    srv->ProxyMux(w, r);
    return w;
  }

  std::shared_ptr<MemoryWriter> mainOut;
  std::shared_ptr<MemoryWriter> accessOut;
  std::shared_ptr<Server> srv;
};

inline Request Make(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = {}) {
  Request r = NewRequest(std::move(method), std::move(target), std::move(body));
  for (auto& [name, value] : headers) r.Header.Add(name, value);
  return r;
}

// --- A plain HTTP/1.1 client over a loopback socket ----------------------------------------------

struct RawAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool ok = false;

  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (HeaderNameEqual(n, name)) return v;
    return {};
  }
};

// How long a read waits for bytes of an answer. It bounds only a server that never answers: an
// answer comes in well under a second on a quiet machine, but a busy one may stall the whole
// process, server and caller, for several seconds between two bytes.
inline constexpr std::chrono::seconds kAnswerBound{60};

class Connection {
 public:
  explicit Connection(const std::string& address) {
    auto colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{kAnswerBound.count(), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A send waits while the server holds a body back, which some tests do on purpose for tens of
    // seconds; a server that never reads again fails the send here instead of hanging the suite.
    timeval sendLimit{120, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer; the body by its Content-Length (or up to the close without one).
  RawAnswer Read(bool headRequest = false) {
    RawAnswer a;
    std::size_t headerEnd;
    while ((headerEnd = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return a;
    std::string head = buf_.substr(0, headerEnd);
    buf_.erase(0, headerEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    a.status = std::stoi(statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers.emplace_back(line.substr(0, colon), value);
      pos = end + 2;
    }
    std::string length = a.Header("Content-Length");
    if (headRequest || a.status == 204 || a.status == 304) {
      a.ok = true;
      return a;
    }
    if (!length.empty()) {
      std::size_t n = std::stoul(length);
      while (buf_.size() < n)
        if (!fill()) return a;
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (fill()) {
      }
      a.body = std::move(buf_);
      buf_.clear();
    }
    a.ok = true;
    return a;
  }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

  // Ends the sending side only: the caller still reads its answer.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until the server ends the connection (end of stream or reset) or the bound passes;
  // false in the second case. What was read and not taken by Read so far is in Received().
  bool ReadToClose(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) return true;
    }
  }

  const std::string& Received() const { return buf_; }

  // Whether the server has closed the connection in full, without waiting: a send then fails, or
  // a reset is waiting to be read.
  bool Gone() {
    if (::send(fd_, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return true;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && errno == ECONNRESET;
  }

  // True once the server ended the connection (end of stream or reset); false when it still held
  // it open after the read's bound.
  bool ClosedByPeer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

inline std::string RequestText(std::string_view method, std::string_view target, std::string_view body = {},
                               std::string_view extraHeaders = {}) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n{}", method, target, extraHeaders);
  if (!body.empty() || method == "POST" || method == "PUT") text += fmt::format("Content-Length: {}\r\n", body.size());
  text += "\r\n";
  text += body;
  return text;
}

}  // namespace dravik::server::frametest
