// The system's one publisher to the brisq queue server. It wraps a brisqkit client that publishes
// without waiting, answers its hooks, and offers Pub to the main logger and the span recorder.
// Connecting happens in the background, so an unreachable server does not hold up the start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "brisqkit/client.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "request/context.h"
#include "stats/tracer/recorder.h"

namespace dravik::brisq {

struct Config {
  std::string Host;
  std::string Sender;    // user "/" queue name "/" queue type
  std::string Password;  // a secret: never logged
  std::string Exchange;  // the exchange to bind to; empty: no binding
  std::string Program;   // the bind program, such as "prefix:"
  std::uint16_t Port = 0;
  // How long a login may go unanswered; zero keeps the client's own limit.
  std::chrono::nanoseconds LoginTimeout{0};
};

// The publisher's settings as the configuration holds them now.
Config ConfigFromSettings();

// A delivered message as the handler receives it: a copy of the one that arrived.
using Message = brisqkit::Message;
using Handler = std::function<void(const request::Context&, const Message&)>;

// What the server keeps of the publisher.
class BRISQClient {
 public:
  virtual ~BRISQClient() = default;
  virtual errors::Status Pub(const request::Context& ctx, std::string_view exchange, std::string_view route,
                             std::string_view payload) = 0;
  virtual void Close() = 0;
};

class Client final : public BRISQClient,
                     public logger::BRISQPublisher,
                     public tracer::BRISQPublisher,
                     public brisqkit::Hooks {
 public:
  // Use NewClient.
  Client(std::shared_ptr<logger::Logger> log, Config cfg, Handler handler);
  // Stops the brisqkit client's tasks, which call back into this object.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues one message; never waits on the network. The context is not used.
  errors::Status Pub(const request::Context& ctx, std::string_view exchange, std::string_view route,
                     std::string_view payload) override;
  // Unbinds the current binding, when there is one; the links stay up.
  void Close() override;

  void AuthHook(brisqkit::Client& cli, const std::optional<brisqkit::Error>& err) override;
  void BindHook(brisqkit::Client& cli, const brisqkit::BindReq& req) override;
  void DisconnectHook(brisqkit::Client& cli) override;
  void ErrorLogHook(brisqkit::Client& cli, std::string_view text) override;
  bool MessageHook(brisqkit::Client& cli, brisqkit::Message& message) override;
  void StatusHook(brisqkit::Client& cli, const std::map<std::string, std::uint32_t>& values) override;
  void UnbindHook(brisqkit::Client& cli, const brisqkit::UnbindReq& req) override;

  // The publisher's own lines: never published to brisq, with the operation and the server's
  // host, port and sender as data. An error that is not an error record is logged as a "Server"
  // error of its text.
  template <class... A>
  void LogErrorf(std::string_view operation, logger::ErrorArg err, fmt::format_string<A...> format, A&&... args) {
    logOwn(logger::LvlError, operation, err, fmt::format(format, std::forward<A>(args)...));
  }
  template <class... A>
  void LogDebugf(std::string_view operation, fmt::format_string<A...> format, A&&... args) {
    logOwn(logger::LvlDebug, operation, {}, fmt::format(format, std::forward<A>(args)...));
  }

  // The route id of the current binding; 0 when there is none.
  std::uint32_t Route() const;

 private:
  friend std::shared_ptr<Client> NewClient(std::optional<Config>, std::shared_ptr<logger::Logger>, Handler);
  void logOwn(unsigned level, std::string_view operation, logger::ErrorArg err, std::string message);

  mutable std::shared_mutex mu_;
  Handler handler_;
  std::unique_ptr<brisqkit::Client> cli_;
  std::shared_ptr<logger::Logger> log_;
  Config cfg_;
  std::uint32_t route_ = 0;
};

// A running publisher, or none when no host is configured or the client cannot start. Without a
// configuration it reads the settings; a missing logger is the null logger.
std::shared_ptr<Client> NewClient(std::optional<Config> cfg, std::shared_ptr<logger::Logger> log,
                                  Handler handler = nullptr);

}  // namespace dravik::brisq
