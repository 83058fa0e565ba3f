/*
 * Runs the queue publisher on top of a brisqkit client whose tasks call back into it through
 * hooks. NewClient builds the publisher, registers it for the hooks and only then connects; a
 * successful login asks for the binding, and the bind answer supplies the route id that Close
 * later needs to unbind. One mutex guards the client pointer, the route and the settings. The code
 * releases it before queueing a bind or unbind, running the handler or writing its own log lines,
 * since each of these may need the lock again or wait.
 */
#include "brisq/brisq.h"

#include <nlohmann/json.hpp>

#include "config/keys_mq.h"
#include "logger/log.h"

namespace dravik::brisq {

Config ConfigFromSettings() {
  Config cfg;
  cfg.Host = config::BRISQHost();
  cfg.Sender = config::BRISQSender();
  cfg.Password = config::BRISQPass();
  cfg.Exchange = config::BRISQExchange();
  cfg.Program = config::BRISQProgram();
  cfg.Port = config::BRISQPort();
  cfg.LoginTimeout = config::BRISQLoginTimeout();
  return cfg;
}

Client::Client(std::shared_ptr<logger::Logger> log, Config cfg, Handler handler)
    : handler_(std::move(handler)), log_(std::move(log)), cfg_(std::move(cfg)) {
  if (!log_) log_ = logger::NullLog();
}

Client::~Client() {
  // Must come before the members are destroyed, since a running hook still uses the mutex, the
  // settings and the logger. The pointer is null when NewClient gave up early.
  if (cli_) cli_->Shutdown();
}

std::shared_ptr<Client> NewClient(std::optional<Config> cfg, std::shared_ptr<logger::Logger> log, Handler handler) {
  if (!log) log = logger::NullLog();
  if (!cfg) cfg = ConfigFromSettings();
  // An empty host means that no publisher is wanted, so this returns none without a log line.
  if (cfg->Host.empty()) return nullptr;

  auto pub = std::make_shared<Client>(log, *cfg, std::move(handler));
  auto cli = brisqkit::NewClient();
  // Mode, hooks and timing are all set before Connect, which starts the tasks that use them.
  cli->SetNonBlocking(true);
  cli->SetHooks(pub.get());
  // Zero or a negative limit leaves the client's own timing untouched.
  if (cfg->LoginTimeout.count() > 0) {
    brisqkit::Timing timing;
    timing.authAnswer = std::chrono::duration_cast<brisqkit::Timing::Duration>(cfg->LoginTimeout);
    cli->SetTiming(std::move(timing));
  }

  logger::Data data{{"operation", "brisq"}, {"host", cfg->Host}, {"port", cfg->Port}, {"sender", cfg->Sender}};
  if (auto creds = cli->Creds(cfg->Host, cfg->Port, cfg->Sender, cfg->Password); !creds) {
    logger::PlainError failure{creds.error().Text()};
    log->Writef(request::Context(), logger::LvlError, failure, &data, "unable to set brisq client credentials");
    // On this return and the next, the local client is destroyed before the publisher it holds as
    // its hooks, because it was declared later.
    return nullptr;
  }
  if (auto connected = cli->Connect(); !connected) {
    logger::PlainError failure{connected.error().Text()};
    log->Writef(request::Context(), logger::LvlError, failure, &data, "unable to connect to brisq server");
    return nullptr;
  }
  // The tasks already run and may call the hooks, which read cli_ under the lock.
  std::unique_lock lock(pub->mu_);
  pub->cli_ = std::move(cli);
  return pub;
}

errors::Status Client::Pub(const request::Context&, std::string_view exchange, std::string_view route,
                           std::string_view payload) {
  // Shared, so several threads can publish at once, while NewClient storing the client and Close
  // changing the route wait for them.
  std::shared_lock lock(mu_);
  // A publisher whose client is not yet stored fails with the same error as a message the client
  // refuses.
  if (!cli_ || !cli_->Publish(brisqkit::NewMessage(exchange, route, std::string(payload))))
    return std::unexpected(errors::New(errors::ErrBRISQ, "unable to publish messages to brisq"));
  return {};
}

void Client::Close() {
  std::optional<brisqkit::UnbindReq> unbind;
  brisqkit::Client* cli = nullptr;
  {
    std::unique_lock lock(mu_);
    if (!cfg_.Exchange.empty() && route_ != 0) {
      unbind = brisqkit::UnbindReq{brisqkit::brisq_rk::From(cfg_.Exchange), route_, 0};
      cli = cli_.get();
    }
    // Cleared before the unbind is queued, so a second Close finds route 0 and sends nothing.
    route_ = 0;
  }
  // Queued outside the lock: the command task may need the lock for a hook before it can make
  // room in its full queue.
  if (unbind && cli) cli->Unbind(*unbind);
}

std::uint32_t Client::Route() const {
  std::shared_lock lock(mu_);
  return route_;
}

// Uses the client passed in, because a login may be answered before NewClient has stored cli_.
void Client::AuthHook(brisqkit::Client& cli, const std::optional<brisqkit::Error>& err) {
  if (err) {
    LogErrorf("AuthHook", errors::New(errors::ErrBRISQ, err->Text()), "unable to authenticate with brisq");
    return;
  }
  std::optional<brisqkit::BindReq> bind;
  {
    std::unique_lock lock(mu_);
    // A binding needs both an exchange and a program; with either one empty the publisher only
    // sends.
    if (!cfg_.Exchange.empty() && !cfg_.Program.empty())
      bind = brisqkit::BindReq{brisqkit::brisq_rk::From(cfg_.Exchange), brisqkit::BRISQ_BIND_TRANS, cfg_.Program, 0};
  }
  // Queued outside the lock: a refusal is reported through ErrorLogHook, which takes it again.
  if (bind) cli.Bind(std::move(*bind));
}

void Client::BindHook(brisqkit::Client&, const brisqkit::BindReq& req) {
  std::unique_lock lock(mu_);
  // The route id in the answered request, kept for Route and for the unbind in Close.
  route_ = req.OutRouteId;
}

void Client::ErrorLogHook(brisqkit::Client&, std::string_view text) {
  LogErrorf("ErrorLogHook", errors::New(errors::ErrBRISQ, std::string(text)), "error received from brisq");
}

bool Client::MessageHook(brisqkit::Client&, brisqkit::Message& message) {
  Handler handler;
  {
    std::shared_lock lock(mu_);
    // Copied so that it runs without the lock. A handler that calls Close would otherwise wait
    // forever for the exclusive lock.
    handler = handler_;
  }
  if (handler) {
    auto [ctx, cancel] = request::Context().WithCancel();
    handler(ctx, Message(message));
    // Ends the context once the handler returns, so work that the handler leaves running must not
    // depend on it.
    cancel();
  }
  // Consumed either way, so delivered messages never pile up waiting for Receive.
  return true;
}

void Client::DisconnectHook(brisqkit::Client&) {}
void Client::StatusHook(brisqkit::Client&, const std::map<std::string, std::uint32_t>&) {}
void Client::UnbindHook(brisqkit::Client&, const brisqkit::UnbindReq&) {}

void Client::logOwn(unsigned level, std::string_view operation, logger::ErrorArg err, std::string message) {
  logger::Data data;
  {
    std::shared_lock lock(mu_);
    data = {{"operation", std::string(operation)}, {"host", cfg_.Host}, {"port", cfg_.Port}, {"sender", cfg_.Sender}};
  }
  // Written without the lock: a full log queue must not hold up the hooks or Pub.
  std::optional<errors::Error> wrapped;
  // An error that is only text becomes a "Server" error record. The record is declared outside
  // this block so that it still exists when the line is written.
  if (const auto* plain = err.Plain()) {
    wrapped = errors::New(errors::ErrServer, plain->text);
    err = logger::ErrorArg(*wrapped);
  }
  log_->WriteNoBRISQf(request::Context(), level, err, &data, "brisq: {}", message);
}

}  // namespace dravik::brisq
