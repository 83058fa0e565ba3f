// The AMQP client of the services that publish to a broker: one connection and channel, one
// declared exchange and queue bound by a key, and publishing with that key as routing key.
// Consuming the queue with a bounded number of delivery workers is offered as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/errors.h"
#include "json/json.h"
#include "mq/amqp.h"
#include "request/context.h"

namespace dravik::logger {
class Logger;
}
namespace dravik::stats {
class Telemetry;
}

namespace dravik::mq {

struct Config {
  std::string Host;      // host, optionally ":port"
  std::string User;      // never serialised
  std::string Password;  // never serialised
  std::uint64_t MaxWorkers = 0;  // 0 becomes 1
  std::chrono::nanoseconds Timeout{0};  // one delivery's handling; bounds the waits of Close and Reconnect
  std::chrono::nanoseconds ReconnectDelay{0};
  std::string Exchange;
  std::string ExchangeType;
  std::string Queue;  // empty: the broker names it
  bool Durable = false;
  bool AutoDelete = false;
  bool Internal = false;
  bool Exclusive = false;
  bool NoWait = false;
  std::string BindingKey;  // also the routing key of every publish
  getChannelFunc getChannel;  // empty: DialChannel

  // The form callers log: no user, no password, durations in nanoseconds.
  json::Value ToJSON() const;
};

struct Message {
  bool Mandatory = false;
  bool Immediate = false;
  std::string ContentType;
  std::string Body;  // bytes

  // Field names as keys, the body in base64.
  json::Value ToJSON() const;
};

using Delivery = AMQPDelivery;

struct SubOptions {
  std::string ConsumerTag;
  bool NoAck = false;
  bool NoLocal = false;
  bool Requeue = false;  // whether a delivery whose handling failed goes back to the queue
  std::function<errors::Status(const request::Context&, const Delivery&)> Handler;
  // Gets failures of handling, acknowledging and reconnecting; the delivery is null for the last.
  std::function<void(const request::Context&, const Delivery*, const errors::Error&)> ErrorHandler;

  json::Value ToJSON() const;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Unroutable messages do not fail here; the return listener logs them.
  errors::Status Pub(const request::Context& ctx, const Message& msg);
  // Stops the listeners, closes channel and connection and waits, at most Timeout + 1 s, for the
  // delivery workers. A closed client refuses everything from then on.
  errors::Status Close();
  errors::Status Sub(const request::Context& ctx, std::shared_ptr<const SubOptions> opts);
  // Replaces channel and connection after the delivery queue closed, until it works or ctx ends.
  // It holds the write lock throughout, so the error handler it reports to must not use the client.
  void Reconnect(const request::Context& ctx);

  std::uint64_t Workers() const;
  // Takes a worker slot when fewer than max are running.
  bool AddWorker(std::uint64_t max);
  void EndWorker();

  std::string Host() const;

 private:
  friend errors::Result<std::shared_ptr<Client>> NewClient(Config cfg, std::shared_ptr<logger::Logger> log,
                                                           std::shared_ptr<stats::Telemetry> tel);
  Client(Config cfg, std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel, std::string cstr);

  void startReturnListener();
  void returnListener(std::stop_token stop, std::shared_ptr<ReturnQueue> returns);
  errors::Status consumeLocked(const request::Context& ctx);
  void dispatch(std::stop_token stop, request::Context ctx, std::shared_ptr<DeliveryQueue> deliveries);
  void work(request::Context ctx, std::shared_ptr<const SubOptions> opts, Delivery delivery);
  static void reportError(const SubOptions* options, const request::Context& ctx, const Delivery* delivery,
                          const errors::Error& err);
  void closeLink();

  mutable std::shared_mutex mu;
  std::shared_ptr<logger::Logger> log;
  std::shared_ptr<stats::Telemetry> tel;
  std::shared_ptr<amqpConnection> conn;
  std::shared_ptr<amqpChannel> chn;
  bool rec = false;
  std::uint64_t workers = 0;
  mutable std::mutex workerLock;
  std::string cstr;
  std::string queue;
  Config cfg;
  std::shared_ptr<const SubOptions> opts;
  request::CancelFunc subCancel;
  std::function<void()> pubCancel;
  std::shared_ptr<ReturnQueue> returns;
  std::shared_ptr<DeliveryQueue> deliveries;
  std::mutex taskLock;  // guards dispatchTask
  std::jthread returnTask;
  std::jthread dispatchTask;
  // Tasks replaced by newer ones; declared last so they are joined first.
  std::vector<std::jthread> retiredTasks;
};

// A connected client with exchange, queue and binding in place. A missing logger is the null
// logger; without telemetry nothing is counted or traced.
errors::Result<std::shared_ptr<Client>> NewClient(Config cfg, std::shared_ptr<logger::Logger> log,
                                                  std::shared_ptr<stats::Telemetry> tel);

// The broker URL with user and password, or the reason it cannot be made; the error never holds
// the password.
errors::Result<std::string> BrokerURL(const Config& cfg);

}  // namespace dravik::mq
