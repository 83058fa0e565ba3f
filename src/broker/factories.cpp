/*
 * Makes factories for the broker's two remote clients and wraps each client in an adapter to the
 * broker's own interface. The factories hold the logger and telemetry by shared pointer, so they
 * can outlive the code that built them. The Vantrel factory returns its client directly, while the
 * message queue factory blocks, retrying until it connects or the request's context ends.
 */
#include "broker/factories.h"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "config/keys_mq.h"
#include "logger/log.h"
#include "vantrel/client.h"

namespace dravik::broker {
namespace {

// Forwards calls and results unchanged. Sharing ownership keeps the client alive as long as the
// adapter.
class VantrelAdapter final : public Vantrel {
 public:
  explicit VantrelAdapter(std::shared_ptr<vantrel::Client> client) : client_(std::move(client)) {}
  errors::Result<vantrel::Check> TavoSubmitCheck(const request::Context& ctx, std::string_view checkUUID,
                                                 std::string_view definition,
                                                 const std::vector<std::string>& extra) override {
    return client_->TavoSubmitCheck(ctx, checkUUID, definition, extra);
  }
  errors::Result<vantrel::Reverses> BrimcastShowReverse(const request::Context& ctx) override {
    return client_->BrimcastShowReverse(ctx);
  }

 private:
  std::shared_ptr<vantrel::Client> client_;
};

// Has no destructor of its own that calls Close, so an orderly shutdown is up to the holder.
class MQAdapter final : public MQClient {
 public:
  explicit MQAdapter(std::shared_ptr<mq::Client> client) : client_(std::move(client)) {}
  errors::Status Close() override { return client_->Close(); }
  errors::Status Pub(const request::Context& ctx, const mq::Message& msg) override { return client_->Pub(ctx, msg); }

 private:
  std::shared_ptr<mq::Client> client_;
};

}  // namespace

VantrelFactory NewVantrelFactory(std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel) {
  return [log = std::move(log), tel = std::move(tel)](const std::string& url,
                                                      const std::string& cn) -> std::shared_ptr<Vantrel> {
    std::string address = url;
    // Removes the 8 characters of the scheme, so the name is paired with just what follows it. The
    // client itself still receives the full url, and another scheme is left in place.
    if (address.starts_with("https://")) address.erase(0, 8);
    auto cns = std::make_shared<const vantrel::ClusterCNs>(vantrel::ClusterCNs{{cn, address}});
    return std::make_shared<VantrelAdapter>(vantrel::NewClient(url, std::move(cns), log, tel));
  };
}

// Reads the settings anew on each call, so a factory call sees their current values; Durable and
// NoWait are fixed here.
mq::Config brokerMQConfig() {
  mq::Config cfg;
  cfg.Host = config::MQHost();
  cfg.User = config::MQUser();
  cfg.Password = config::MQPass();
  cfg.Timeout = config::MQTimeout();
  cfg.MaxWorkers = config::MQMaxWorkers();
  cfg.ReconnectDelay = config::MQReconnectDelay();
  cfg.Exchange = config::MQExchange();
  cfg.ExchangeType = config::MQExchangeType();
  cfg.Queue = config::MQQueue();
  cfg.BindingKey = config::MQBindingKey();
  cfg.Durable = true;
  cfg.NoWait = true;
  return cfg;
}

MQFactory NewMQFactory(std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel) {
  return [log = std::move(log), tel = std::move(tel)](
             const request::Context& ctx) -> errors::Result<std::shared_ptr<MQClient>> {
    // Built once per factory call, so all attempts of the loop below share one configuration.
    mq::Config cfg = brokerMQConfig();
    // An attempt at a host that does not answer ends by the request's deadline too.
    cfg.getChannel = mq::DialChannelBy(ctx);
    logger::Data data{{"config", cfg.ToJSON()}};
    // There is no limit on attempts. The context is tested after the sleep, so at least one
    // attempt is made even if the request has already ended.
    for (;;) {
      auto client = mq::NewClient(cfg, log, tel);
      if (client) return std::make_shared<MQAdapter>(std::move(*client));
      log->Write(ctx, logger::LvlError, client.error(), &data, "unable to connect to message queue");
      data["procedure"] = "connectMQ";
      // The delay is read again each round, unlike the copy held in cfg.
      ctx.Sleep(config::MQReconnectDelay());
      if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    }
  };
}

}  // namespace dravik::broker
