// A fake brisq queue server on a loopback port. It speaks both links of the protocol (command link:
// authentication, heartbeats, bind, unbind and status; data link: message frames both ways), records
// what clients send, and can be told to refuse, stall, drop links or send malformed bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dravik::fakes {

class BrisqServer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  enum class AuthMode {
    Accept,         // answer with a key
    Refuse,         // answer the refusal code
    UnknownAnswer,  // answer a code that means nothing
    OverlongKey,    // accept, but announce a key of 128 bytes
    Stall,          // read the login and never answer
  };

  struct Login {
    std::string user, queue, queueType, password;
  };
  struct Received {
    std::string key;  // of the data link it came on
    std::string exchange, route;
    std::array<std::uint8_t, 16> msgid{};
    std::string payload;
  };
  struct BindRecord {
    std::uint16_t flags = 0;
    std::string exchange, program;
  };
  struct UnbindRecord {
    std::uint32_t routeId = 0;
    std::string exchange;
  };

  // Listens on 127.0.0.1 at a free port.
  BrisqServer();
  ~BrisqServer();
  BrisqServer(const BrisqServer&) = delete;
  BrisqServer& operator=(const BrisqServer&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  std::uint16_t Port() const { return port_; }

  // Closes the listener and every link (the server is down); Start listens again on the same port.
  void Stop();
  void Start();

  void SetAuthMode(AuthMode mode);
  // Keys handed out after a login; empty keys are allowed. Without one, "key-<n>".
  void SetNextKey(std::string key);
  // Sends a heartbeat on every authenticated command link at this interval; none stops them.
  void SetHeartbeats(std::optional<Duration> every);
  // When off, bind, unbind and status requests are recorded but never answered.
  void SetAnswerRequests(bool on);
  // When off, a data link is closed as soon as it has announced its key.
  void SetAcceptDataLinks(bool on);
  // When on, data links stop reading (the client's writes back up).
  void SetStallData(bool on);
  void SetStatusValues(std::map<std::string, std::uint32_t> values);

  void DropCommandLinks();
  void DropDataLinks();
  // Raw bytes on every authenticated command link, or on every data link.
  void SendCommandBytes(const std::string& bytes);
  void SendDataBytes(const std::string& bytes);
  // A well-formed server-to-client message frame on every data link.
  void Deliver(const std::string& exchange, const std::string& route, const std::string& sender,
               const std::vector<std::uint32_t>& hops, const std::string& payload);

  std::vector<Login> Logins() const;
  std::vector<Received> Messages() const;
  std::vector<BindRecord> Binds() const;
  std::vector<UnbindRecord> Unbinds() const;
  std::vector<std::uint16_t> HeartbeatRequests() const;
  std::size_t HeartbeatsReceived() const;
  std::size_t StatusRequests() const;
  std::size_t CommandLinksAccepted() const;
  std::size_t DataLinksAccepted() const;
  std::size_t OpenDataLinks() const;
  // Keys handed out at logins, in order.
  std::vector<std::string> IssuedKeys() const;
  // Raw opening words that were neither mode, and other protocol faults the server saw.
  std::vector<std::string> Faults() const;

  // Polls the condition until it holds or the time-out passes; gives its last value.
  static bool WaitFor(const std::function<bool()>& condition, Duration timeout = std::chrono::seconds(5));

 private:
  struct Link;
  void listen();
  void acceptLoop(std::stop_token st);
  void serve(std::shared_ptr<Link> link);
  void serveCommand(const std::shared_ptr<Link>& link);
  void serveData(const std::shared_ptr<Link>& link);
  void heartbeatLoop(std::stop_token st);
  void closeLinks(bool command, bool data);
  void sendTo(bool command, const std::string& bytes);
  std::vector<std::shared_ptr<Link>> liveLinks() const;

  std::uint16_t port_ = 0;
  int listenFd_ = -1;

  mutable std::mutex mu_;
  AuthMode authMode_ = AuthMode::Accept;
  std::optional<std::string> nextKey_;
  std::optional<Duration> heartbeatEvery_;
  bool answerRequests_ = true;
  bool acceptData_ = true;
  bool stallData_ = false;
  std::map<std::string, std::uint32_t> statusValues_;
  std::size_t keyCounter_ = 0;
  std::uint32_t routeCounter_ = 0;
  std::vector<Login> logins_;
  std::vector<Received> messages_;
  std::vector<BindRecord> binds_;
  std::vector<UnbindRecord> unbinds_;
  std::vector<std::uint16_t> hbRequests_;
  std::size_t hbReceived_ = 0;
  std::size_t statusRequests_ = 0;
  std::size_t commandLinks_ = 0;
  std::size_t dataLinks_ = 0;
  std::vector<std::string> dataKeys_;
  std::vector<std::string> faults_;
  std::vector<std::shared_ptr<Link>> links_;
  // The links' threads, kept apart from the links so that a link never joins its own thread.
  std::mutex workersMu_;
  std::vector<std::jthread> workers_;

  std::jthread acceptor_;
  std::jthread heartbeats_;
};

}  // namespace dravik::fakes
