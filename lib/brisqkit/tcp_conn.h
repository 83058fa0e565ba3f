// A TCP link on a plain socket, with a dial time-out and optional read and write time-outs.
// Close shuts the socket down so that a task blocked on it wakes up; the descriptor itself is
// released only with the last owner, so it can never be reused under a task still holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisqkit/conn.h"

namespace brisqkit {

class TcpConn final : public Conn {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Connects to host:port, trying each address the name resolves to within the time-out.
  static Result<std::shared_ptr<TcpConn>> Dial(const std::string& host, std::uint16_t port, Duration timeout);

  struct Token {
   private:
    Token() = default;
    friend class TcpConn;
  };
  TcpConn(Token, int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  void Close() override;

  Status SetNoDelay(bool on);
  // None waits without limit. Set them while no read or write is under way.
  void SetReadTimeout(std::optional<Duration> timeout) { readTimeout_ = timeout; }
  void SetWriteTimeout(std::optional<Duration> timeout) { writeTimeout_ = timeout; }

 private:
  Status waitFor(short events, std::optional<Duration> timeout, const char* op);

  const int fd_;
  const std::string address_;
  std::optional<Duration> readTimeout_;
  std::optional<Duration> writeTimeout_;
  std::vector<std::uint8_t> readBuf_;
  std::size_t readPos_ = 0;
};

}  // namespace brisqkit
