// What the message-queue client needs of an AMQP 0-9-1 connection and channel. The broker link
// over librabbitmq implements both; tests can put their own behind the connection factory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.h"
#include "request/context.h"
#include "toolkit/bounded_queue.h"

namespace dravik::mq {

// A failure as the broker or the client library tells it; the code is the AMQP reply code when the
// broker gave one, else 0.
struct AMQPError {
  int Code = 0;
  std::string Reason;
  std::string Text() const;
};

template <class T>
using AMQPResult = std::expected<T, AMQPError>;
using AMQPStatus = std::expected<void, AMQPError>;

// The message properties the client sets or reports.
struct Properties {
  std::string ContentType;
  std::string ContentEncoding;
  std::uint8_t DeliveryMode = 0;
  std::uint8_t Priority = 0;
  std::string CorrelationID;
  std::string ReplyTo;
  std::string Expiration;
  std::string MessageID;
  std::uint64_t Timestamp = 0;
  std::string Type;
  std::string UserID;
  std::string AppID;
};

struct Publishing {
  std::string ContentType;
  std::string Body;  // bytes
};

// A published message the broker could not route and handed back.
struct Return {
  std::uint16_t ReplyCode = 0;
  std::string ReplyText;
  std::string Exchange;
  std::string RoutingKey;
  dravik::mq::Properties Properties;
  std::string Body;  // bytes
};

// Acknowledges or rejects deliveries of the channel they came from.
class Acknowledger {
 public:
  virtual ~Acknowledger() = default;
  virtual AMQPStatus Ack(std::uint64_t deliveryTag, bool multiple) = 0;
  virtual AMQPStatus Reject(std::uint64_t deliveryTag, bool requeue) = 0;
};

// One message received from a queue.
struct AMQPDelivery {
  std::shared_ptr<dravik::mq::Acknowledger> Acknowledger;
  std::string ConsumerTag;
  std::uint64_t DeliveryTag = 0;
  bool Redelivered = false;
  std::string Exchange;
  std::string RoutingKey;
  dravik::mq::Properties Properties;
  std::string Body;  // bytes
};

using ReturnQueue = toolkit::BoundedQueue<Return>;
using DeliveryQueue = toolkit::BoundedQueue<AMQPDelivery>;

class amqpConnection {
 public:
  virtual ~amqpConnection() = default;
  virtual AMQPStatus Close() = 0;
  virtual bool IsClosed() const = 0;
};

class amqpChannel {
 public:
  virtual ~amqpChannel() = default;
  virtual AMQPStatus Close() = 0;
  // Deliveries of the queue arrive in the returned queue, which closes when the channel ends.
  virtual AMQPResult<std::shared_ptr<DeliveryQueue>> Consume(std::string_view queue, std::string_view consumer,
                                                             bool autoAck, bool exclusive, bool noLocal,
                                                             bool noWait) = 0;
  virtual AMQPStatus ExchangeDeclare(std::string_view name, std::string_view kind, bool durable, bool autoDelete,
                                     bool internal, bool noWait) = 0;
  virtual bool IsClosed() const = 0;
  // Returned messages go into the queue, which closes when the channel ends.
  virtual void NotifyReturn(std::shared_ptr<ReturnQueue> returns) = 0;
  virtual AMQPStatus PublishWithContext(const request::Context& ctx, std::string_view exchange, std::string_view key,
                                        bool mandatory, bool immediate, const Publishing& msg) = 0;
  virtual AMQPStatus QueueBind(std::string_view name, std::string_view key, std::string_view exchange,
                               bool noWait) = 0;
  // The queue's name as the broker gave it (a broker-made name when the requested one is empty).
  virtual AMQPResult<std::string> QueueDeclare(std::string_view name, bool durable, bool autoDelete, bool exclusive,
                                               bool noWait) = 0;
};

struct Link {
  std::shared_ptr<amqpConnection> Connection;
  std::shared_ptr<amqpChannel> Channel;
};

// Given the broker URL, a connection with one open channel.
using getChannelFunc = std::function<errors::Result<Link>(const std::string& url)>;

// The factory over librabbitmq: heartbeat 10 s, locale "en_US", no TLS.
errors::Result<Link> DialChannel(const std::string& url);
// The same with the whole dial (connect, login, channel open) bounded by the limit, each step also
// by its usual bound (30 s to connect, 10 s per call), for a caller that must answer by a deadline.
// Later calls on the link are bounded by the limit as well.
errors::Result<Link> DialChannelWithin(const std::string& url, std::chrono::milliseconds limit);
// DialChannelWithin bounded by what is left of the context (30 s when it has no deadline), for a
// client made while a request waits; the context must outlive the function's use.
getChannelFunc DialChannelBy(const request::Context& ctx);

}  // namespace dravik::mq
