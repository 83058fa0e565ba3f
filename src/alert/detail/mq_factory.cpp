/*
 * Builds the function that gives the alert service a connected queue client. The returned function
 * takes the settings at each call, dials by the request's context and, after a failure, logs it,
 * waits and tries again until a client connects or the context ends. ClientAdapter then wraps the
 * client and passes Close and Pub on to it through the service's MQClient interface.
 */
#include "alert/detail/mq_factory.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "config/keys_mq.h"
#include "logger/log.h"

namespace dravik::alert {
namespace {

class ClientAdapter final : public MQClient {
 public:
  explicit ClientAdapter(std::shared_ptr<mq::Client> client) : client_(std::move(client)) {}
  errors::Status Close() override { return client_->Close(); }
  errors::Status Pub(const request::Context& ctx, const mq::Message& msg) override { return client_->Pub(ctx, msg); }

 private:
  std::shared_ptr<mq::Client> client_;
};

}  // namespace

mq::Config alertMQConfig() {
  mq::Config cfg;
  cfg.Host = config::MQAlertHost();
  cfg.User = config::MQAlertUser();
  cfg.Password = config::MQAlertPass();
  cfg.Timeout = config::MQAlertTimeout();
  cfg.MaxWorkers = config::MQAlertMaxWorkers();
  cfg.ReconnectDelay = config::MQAlertReconnectDelay();
  cfg.Exchange = config::MQAlertExchange();
  cfg.ExchangeType = config::MQAlertExchangeType();
  cfg.Queue = config::MQAlertQueue();
  cfg.BindingKey = config::MQAlertBindingKey();
  // Durable and NoWait are fixed here; the fields above come from the settings.
  cfg.Durable = true;
  cfg.NoWait = true;
  return cfg;
}

Service::MQFactory newMQFactory(std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel) {
  return [log = std::move(log), tel = std::move(tel)](
             const request::Context& ctx) -> errors::Result<std::shared_ptr<MQClient>> {
    mq::Config cfg = alertMQConfig();
    // Each attempt ends by the request's deadline, also when the broker's host does not answer.
    cfg.getChannel = mq::DialChannelBy(ctx);
    for (;;) {
      if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
      auto client = mq::NewClient(cfg, log, tel);
      if (client) return std::make_shared<ClientAdapter>(std::move(*client));
      const logger::Data data{{"config", cfg.ToJSON()}};
      log->Write(ctx, logger::LvlError, client.error(), &data, "unable to connect to message queue");
      // A wait cut short asks the context at once for the reason. If the context reports no error,
      // the loop simply tries again.
      if (!ctx.Sleep(config::MQReconnectDelay())) {
        if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
      }
    }
  };
}

}  // namespace dravik::alert
