// The broker link over librabbitmq. The library's connection is not safe for concurrent use, so
// every call into it holds the link's lock; one pump task per link reads incoming frames (returned
// messages, deliveries, closes from the broker) and keeps heartbeats flowing, taking the lock only
// for short non-blocking reads.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mq/amqp.h"

namespace dravik::mq {

// Code 0 marks failures that carry no AMQP reply code, such as library errors or a cancelled
// context; their reason stands alone. With a code, notOpen() reads "Exception (504) Reason:
// channel/connection is not open".
std::string AMQPError::Text() const {
  if (Code == 0) return Reason;
  return fmt::format("Exception ({}) Reason: {}", Code, Reason);
}

namespace {

using namespace std::chrono_literals;

// A link uses a single channel, so each channel-level request goes out under this number;
// connection-level closes are answered on channel 0.
constexpr amqp_channel_t channelID = 1;
constexpr int heartbeatSeconds = 10;
constexpr int frameMax = 131072;
// A broker that stays silent this long in a dial or a request/reply exchange is treated as gone,
// which also bounds how long closing a link can take.
constexpr timeval dialTimeout{30, 0};
constexpr timeval rpcTimeout{10, 0};
// The longest the pump sleeps when no data comes in. It also sets how soon an idle pump notices a
// stop request or a closed connection.
constexpr std::chrono::milliseconds pumpInterval{100};
constexpr std::size_t deliveryBacklog = 64;

// Borrows the text without copying, so the text must outlive the library call that uses it. The
// const_cast is there because amqp_bytes_t has a non-const pointer; the requests built here only
// read through it.
amqp_bytes_t bytes(std::string_view text) { return amqp_bytes_t{text.size(), const_cast<char*>(text.data())}; }

// Copies, because decoded frames live in the connection's buffers and are gone once
// amqp_maybe_release_buffers has freed them.
std::string text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

AMQPError notOpen() { return AMQPError{504, "channel/connection is not open"}; }

// A property holds a meaningful value only when its flag is set. The others are skipped and keep
// the defaults of Properties.
Properties copyProperties(const amqp_basic_properties_t& p) {
  Properties out;
  if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) out.ContentType = text(p.content_type);
  if (p._flags & AMQP_BASIC_CONTENT_ENCODING_FLAG) out.ContentEncoding = text(p.content_encoding);
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) out.DeliveryMode = p.delivery_mode;
  if (p._flags & AMQP_BASIC_PRIORITY_FLAG) out.Priority = p.priority;
  if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) out.CorrelationID = text(p.correlation_id);
  if (p._flags & AMQP_BASIC_REPLY_TO_FLAG) out.ReplyTo = text(p.reply_to);
  if (p._flags & AMQP_BASIC_EXPIRATION_FLAG) out.Expiration = text(p.expiration);
  if (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) out.MessageID = text(p.message_id);
  if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) out.Timestamp = p.timestamp;
  if (p._flags & AMQP_BASIC_TYPE_FLAG) out.Type = text(p.type);
  if (p._flags & AMQP_BASIC_USER_ID_FLAG) out.UserID = text(p.user_id);
  if (p._flags & AMQP_BASIC_APP_ID_FLAG) out.AppID = text(p.app_id);
  return out;
}

// A message whose method frame has arrived and whose header and body frames are being collected.
struct PendingContent {
  // One of returned and delivery is set as soon as the method frame is handled. props() and body()
  // rely on that: without a return they dereference delivery unchecked.
  std::optional<Return> returned;
  std::optional<AMQPDelivery> delivery;
  // The full length announced by the header frame; the content is complete once the collected body
  // reaches it.
  std::uint64_t bodySize = 0;
  bool haveHeader = false;

  Properties& props() { return returned ? returned->Properties : delivery->Properties; }
  std::string& body() { return returned ? returned->Body : delivery->Body; }
};

class LinkCore;

// Acknowledges through the link while it exists; deliveries must not keep a link alive.
class LinkAcker final : public Acknowledger {
 public:
  explicit LinkAcker(std::weak_ptr<LinkCore> core) : core_(std::move(core)) {}
  AMQPStatus Ack(std::uint64_t deliveryTag, bool multiple) override;
  AMQPStatus Reject(std::uint64_t deliveryTag, bool requeue) override;

 private:
  std::weak_ptr<LinkCore> core_;
};

class LinkCore : public std::enable_shared_from_this<LinkCore> {
 public:
  explicit LinkCore(amqp_connection_state_t conn) : conn_(conn) {}

  // The pump must be joined before the connection is destroyed, because it reads conn_ and holds
  // only a raw pointer to this object. A link whose dial failed has no pump yet, hence the
  // joinable test.
  ~LinkCore() {
    closeQueues();
    if (pump_.joinable()) {
      pump_.request_stop();
      pump_.join();
    }
    amqp_destroy_connection(conn_);
  }

  // Call once, after the object is owned by a shared_ptr: weak_from_this() would be empty in the
  // constructor. The acker is set before the thread starts because the pump puts it into each
  // delivery without setting it itself.
  void StartPump() {
    acker_ = std::make_shared<LinkAcker>(weak_from_this());
    pump_ = std::jthread([this](std::stop_token stop) { pump(stop); });
  }

  // Read without the lock, so asking never waits for a running request. The answer can be outdated
  // at once, which is why the calls that talk to the broker test the flags again under io_.
  bool ConnectionClosed() const { return !connOpen_; }
  bool ChannelClosed() const { return !chanOpen_; }

  AMQPStatus CloseChannel() {
    std::lock_guard lock(io_);
    if (!connOpen_ || !chanOpen_) return std::unexpected(notOpen());
    // The channel counts as closed whatever the broker answers, so a second call returns the
    // not-open error instead of sending another close.
    auto status = checkReplyLocked(amqp_channel_close(conn_, channelID, AMQP_REPLY_SUCCESS));
    chanOpen_ = false;
    endQueuesLocked();
    return status;
  }

  AMQPStatus CloseConnection() {
    std::lock_guard lock(io_);
    if (!connOpen_) return std::unexpected(notOpen());
    // Closing the connection ends its channel too, so both flags drop. The library's connection
    // object itself stays allocated until the destructor, which keeps conn_ valid for a pump that
    // is still finishing its round.
    auto status = checkReplyLocked(amqp_connection_close(conn_, AMQP_REPLY_SUCCESS));
    connOpen_ = false;
    chanOpen_ = false;
    endQueuesLocked();
    return status;
  }

  AMQPStatus ExchangeDeclare(std::string_view name, std::string_view kind, bool durable, bool autoDelete,
                             bool internal, bool noWait) {
    std::lock_guard lock(io_);
    if (!connOpen_ || !chanOpen_) return std::unexpected(notOpen());
    amqp_exchange_declare_t req{.ticket = 0, .exchange = bytes(name), .type = bytes(kind), .passive = 0,
                                .durable = durable, .auto_delete = autoDelete, .internal = internal,
                                .nowait = noWait, .arguments = amqp_empty_table};
    return requestLocked(AMQP_EXCHANGE_DECLARE_METHOD, AMQP_EXCHANGE_DECLARE_OK_METHOD, req);
  }

  AMQPResult<std::string> QueueDeclare(std::string_view name, bool durable, bool autoDelete, bool exclusive,
                                       bool noWait) {
    std::lock_guard lock(io_);
    if (!connOpen_ || !chanOpen_) return std::unexpected(notOpen());
    amqp_queue_declare_t req{.ticket = 0, .queue = bytes(name), .passive = 0, .durable = durable,
                             .exclusive = exclusive, .auto_delete = autoDelete, .nowait = noWait,
                             .arguments = amqp_empty_table};
    void* answer = nullptr;
    // The broker picks the name when a queue is declared with an empty one, so the name is taken
    // from the answer. With noWait there is no answer and the caller's own name is returned.
    auto status = requestLocked(AMQP_QUEUE_DECLARE_METHOD, AMQP_QUEUE_DECLARE_OK_METHOD, req, &answer);
    if (!status) return std::unexpected(status.error());
    if (noWait) return std::string(name);
    const auto* ok = static_cast<const amqp_queue_declare_ok_t*>(answer);
    // Copied before the buffers are released below, since the answer points into them.
    std::string declared = ok != nullptr ? text(ok->queue) : std::string(name);
    amqp_maybe_release_buffers(conn_);
    return declared;
  }

  AMQPStatus QueueBind(std::string_view name, std::string_view key, std::string_view exchange, bool noWait) {
    std::lock_guard lock(io_);
    if (!connOpen_ || !chanOpen_) return std::unexpected(notOpen());
    amqp_queue_bind_t req{.ticket = 0, .queue = bytes(name), .exchange = bytes(exchange), .routing_key = bytes(key),
                          .nowait = noWait, .arguments = amqp_empty_table};
    return requestLocked(AMQP_QUEUE_BIND_METHOD, AMQP_QUEUE_BIND_OK_METHOD, req);
  }

  AMQPResult<std::shared_ptr<DeliveryQueue>> Consume(std::string_view queue, std::string_view consumer, bool autoAck,
                                                     bool exclusive, bool noLocal, bool noWait) {
    std::lock_guard lock(io_);
    if (!connOpen_ || !chanOpen_) return std::unexpected(notOpen());
    // The new queue replaces the old one only after the broker has accepted the consumer; a
    // refusal that leaves the channel open also leaves the earlier queue in place. Deliveries that
    // arrive right behind the answer are not lost: the pump needs io_ to handle them, and by then
    // deliveries_ is set.
    auto deliveries = std::make_shared<DeliveryQueue>(deliveryBacklog);
    amqp_basic_consume_t req{.ticket = 0, .queue = bytes(queue), .consumer_tag = bytes(consumer),
                             .no_local = noLocal, .no_ack = autoAck, .exclusive = exclusive, .nowait = noWait,
                             .arguments = amqp_empty_table};
    if (auto status = requestLocked(AMQP_BASIC_CONSUME_METHOD, AMQP_BASIC_CONSUME_OK_METHOD, req); !status) {
      return std::unexpected(status.error());
    }
    if (!noWait) amqp_maybe_release_buffers(conn_);
    // A link feeds one delivery queue at a time, so readers of the previous one are told that it
    // has ended.
    if (deliveries_) deliveries_->Close();
    deliveries_ = deliveries;
    return deliveries;
  }

  void NotifyReturn(std::shared_ptr<ReturnQueue> returns) {
    std::lock_guard lock(io_);
    // On a channel that has already ended nothing would close this queue later, so it is closed at
    // once and its reader does not wait for returns that cannot come.
    if (!chanOpen_) {
      returns->Close();
      return;
    }
    if (returns_) returns_->Close();
    returns_ = std::move(returns);
  }

  AMQPStatus Publish(const request::Context& ctx, std::string_view exchange, std::string_view key, bool mandatory,
                     bool immediate, const Publishing& msg) {
    // The context is looked at once, before the lock is taken. A cancellation after this point
    // does not interrupt the publish.
    if (ctx.Done()) {
      return std::unexpected(
          AMQPError{0, ctx.Err() == request::ContextErr::Canceled ? "context canceled" : "context deadline exceeded"});
    }
    std::lock_guard lock(io_);
    if (!connOpen_ || !chanOpen_) return std::unexpected(notOpen());
    amqp_basic_properties_t props{};
    // The library sends only properties whose flag is set, so an empty content type is left off
    // the message instead of being sent as an empty string.
    if (!msg.ContentType.empty()) {
      props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
      props.content_type = bytes(msg.ContentType);
    }
    // Success means the message was handed to the connection, not that it reached a queue. A
    // mandatory message that cannot be routed comes back later as a return, which the pump passes
    // to returns_.
    int rc = amqp_basic_publish(conn_, channelID, bytes(exchange), bytes(key), mandatory, immediate, &props,
                                bytes(msg.Body));
    if (rc != AMQP_STATUS_OK) return std::unexpected(libraryFailureLocked(rc));
    return {};
  }

  // The flag means "multiple" for an acknowledgement and "requeue" for a rejection. The broker
  // answers neither, so success only means the frame was sent; an invalid tag shows up later as a
  // channel close.
  AMQPStatus AckOrReject(std::uint64_t tag, bool ack, bool flag) {
    std::lock_guard lock(io_);
    if (!connOpen_ || !chanOpen_) return std::unexpected(notOpen());
    int rc = ack ? amqp_basic_ack(conn_, channelID, tag, flag) : amqp_basic_reject(conn_, channelID, tag, flag);
    if (rc != AMQP_STATUS_OK) return std::unexpected(libraryFailureLocked(rc));
    return {};
  }

 private:
  AMQPStatus sendLocked(amqp_method_number_t method, void* req) {
    int rc = amqp_send_method(conn_, channelID, method, req);
    if (rc != AMQP_STATUS_OK) return std::unexpected(libraryFailureLocked(rc));
    return {};
  }

  // Sends the request. With its nowait flag the broker answers nothing; otherwise the call waits for
  // the answer of the ok method and hands it over decoded, valid until the connection's buffers are
  // released.
  template <class Request>
  AMQPStatus requestLocked(amqp_method_number_t method, amqp_method_number_t okMethod, Request& req,
                           void** answer = nullptr) {
    if (req.nowait) return sendLocked(method, &req);
    // The result is null when the request failed, so the reply fetched below decides on success.
    // It must be fetched before any other request, since the library keeps the reply of the latest
    // one only.
    void* decoded = amqp_simple_rpc_decoded(conn_, channelID, method, okMethod, &req);
    if (answer != nullptr) *answer = decoded;
    return checkReplyLocked(amqp_get_rpc_reply(conn_));
  }

  // Changes only the flags and the queues. The socket is released with the connection in the
  // destructor, so this can be called while the pump still uses its descriptor.
  void markClosedLocked() {
    connOpen_ = false;
    chanOpen_ = false;
    endQueuesLocked();
  }

  // A failure of the library on the socket leaves the connection unusable.
  AMQPError libraryFailureLocked(int rc) {
    // A time-out counts as fatal too: an answer arriving late could otherwise be taken for the
    // answer to the next request. Codes outside this list leave the link open and fail only the
    // current call.
    if (rc == AMQP_STATUS_SOCKET_ERROR || rc == AMQP_STATUS_CONNECTION_CLOSED || rc == AMQP_STATUS_TIMEOUT ||
        rc == AMQP_STATUS_HEARTBEAT_TIMEOUT || rc == AMQP_STATUS_SOCKET_CLOSED || rc == AMQP_STATUS_BAD_AMQP_DATA ||
        rc == AMQP_STATUS_UNEXPECTED_STATE) {
      markClosedLocked();
    }
    return AMQPError{0, amqp_error_string2(rc)};
  }

  // Turns a reply into a status and brings the flags in line with it. When the broker closed the
  // channel or the connection, the close must be answered with its close-ok, and the reason is
  // copied out first because it lies in the library's buffers.
  AMQPStatus checkReplyLocked(const amqp_rpc_reply_t& reply) {
    switch (reply.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return {};
      case AMQP_RESPONSE_NONE:
        return std::unexpected(AMQPError{0, "missing reply from the broker"});
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return std::unexpected(libraryFailureLocked(reply.library_error));
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        break;
    }
    if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
      AMQPError err{m->reply_code, text(m->reply_text)};
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      markClosedLocked();
      return std::unexpected(err);
    }
    // Only the channel ends here. Declaring a queue with settings that differ from the existing
    // one, for example, gives code 406: the channel then reports closed while the connection still
    // reports open.
    if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
      AMQPError err{m->reply_code, text(m->reply_text)};
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, channelID, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      chanOpen_ = false;
      endQueuesLocked();
      return std::unexpected(err);
    }
    return std::unexpected(AMQPError{0, "unexpected reply from the broker"});
  }

  // The queues close when the channel ends; the tasks reading them learn of the end that way.
  void endQueuesLocked() {
    if (returns_) returns_->Close();
    if (deliveries_) deliveries_->Close();
  }

  void closeQueues() {
    std::lock_guard lock(io_);
    endQueuesLocked();
  }

  // Rebuilds messages from frames: a method frame starts pending_, a header frame gives properties
  // and length, body frames add the content. With a frame limit of 131072, of which 8 bytes are
  // framing, a body of 200000 bytes comes as 131064 and 68936. Finished messages go into the two
  // vectors, not the queues, because the lock is held here.
  void handleFrameLocked(const amqp_frame_t& frame, std::vector<Return>& returns,
                         std::vector<AMQPDelivery>& deliveries) {
    if (frame.frame_type == AMQP_FRAME_METHOD) {
      const amqp_method_t& method = frame.payload.method;
      switch (method.id) {
        case AMQP_BASIC_RETURN_METHOD: {
          const auto* m = static_cast<const amqp_basic_return_t*>(method.decoded);
          // Starting afresh drops whatever an unfinished message had collected.
          pending_ = PendingContent{};
          pending_->returned = Return{m->reply_code, text(m->reply_text), text(m->exchange), text(m->routing_key), {}, {}};
          return;
        }
        case AMQP_BASIC_DELIVER_METHOD: {
          const auto* m = static_cast<const amqp_basic_deliver_t*>(method.decoded);
          pending_ = PendingContent{};
          pending_->delivery = AMQPDelivery{acker_,           text(m->consumer_tag), m->delivery_tag, m->redelivered != 0,
                                            text(m->exchange), text(m->routing_key),  {},              {}};
          return;
        }
        case AMQP_BASIC_CANCEL_METHOD:
          // The broker ended the consumer (its queue went away): no more deliveries will come.
          if (deliveries_) deliveries_->Close();
          return;
        // This close answers no request, so no caller is there to take an error. Readers see their
        // queues end, and later calls get the not-open error.
        case AMQP_CHANNEL_CLOSE_METHOD: {
          amqp_channel_close_ok_t ok{};
          amqp_send_method(conn_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          chanOpen_ = false;
          endQueuesLocked();
          return;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          connOpen_ = false;
          chanOpen_ = false;
          endQueuesLocked();
          return;
        }
        default:
          return;
      }
    }
    // Heartbeats, and content frames with no method frame before them, have nothing to attach to.
    if (!pending_) return;
    if (frame.frame_type == AMQP_FRAME_HEADER) {
      // Without decoded properties the defaults stay in place.
      if (const auto* p = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded)) {
        pending_->props() = copyProperties(*p);
      }
      pending_->bodySize = frame.payload.properties.body_size;
      pending_->haveHeader = true;
    } else if (frame.frame_type == AMQP_FRAME_BODY && pending_->haveHeader) {
      pending_->body().append(static_cast<const char*>(frame.payload.body_fragment.bytes),
                              frame.payload.body_fragment.len);
    } else {
      return;
    }
    // Tested after the header as well as after each body frame, because a message with an empty
    // body has no body frames: 0 >= 0 completes it right away.
    if (pending_->haveHeader && pending_->body().size() >= pending_->bodySize) {
      if (pending_->returned) returns.push_back(std::move(*pending_->returned));
      if (pending_->delivery) deliveries.push_back(std::move(*pending_->delivery));
      pending_.reset();
    }
  }

  // Each round waits for data without the lock, reads frames under it, then hands the messages
  // over without it. The loop ends on a stop request or once the connection is closed.
  void pump(std::stop_token stop) {
    int fd = -1;
    {
      std::lock_guard lock(io_);
      fd = amqp_get_sockfd(conn_);
    }
    while (!stop.stop_requested()) {
      if (!connOpen_) break;
      // The result of the poll is not used, since a round is needed even when nothing arrived:
      // frames may already wait inside the library, set aside while a request waited for its
      // answer, and the library sends due heartbeats from its frame read.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(pumpInterval.count()));

      std::vector<Return> returned;
      std::vector<AMQPDelivery> delivered;
      // Copies of the shared pointers keep the queues alive after the lock is dropped, even if
      // Consume or NotifyReturn replaces them meanwhile.
      std::shared_ptr<ReturnQueue> returnsTo;
      std::shared_ptr<DeliveryQueue> deliveriesTo;
      {
        std::lock_guard lock(io_);
        if (!connOpen_) break;
        // A bounded number of frames per round lets publishers in between.
        for (int i = 0; i < 256; ++i) {
          amqp_frame_t frame;
          timeval zero{0, 0};
          int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
          // Here a time-out only means that no complete frame is waiting, so it ends the round and
          // not the link.
          if (rc == AMQP_STATUS_TIMEOUT) break;
          if (rc != AMQP_STATUS_OK) {
            // Whatever broke the read, the connection cannot be trusted any more.
            markClosedLocked();
            break;
          }
          handleFrameLocked(frame, returned, delivered);
        }
        // Everything needed from the frames has been copied into the vectors or pending_ by now,
        // so their memory can go.
        amqp_maybe_release_buffers(conn_);
        returnsTo = returns_;
        deliveriesTo = deliveries_;
      }
      // Handing over waits for the readers, so it happens without the lock.
      for (Return& r : returned) {
        if (returnsTo) returnsTo->Push(std::move(r));
      }
      for (AMQPDelivery& d : delivered) {
        if (deliveriesTo) deliveriesTo->Push(std::move(d));
      }
    }
    // Reached on each way out of the loop, so readers are not left waiting on a link that nobody
    // reads any more.
    closeQueues();
  }

  // Guards conn_, returns_, deliveries_ and pending_ once the pump runs. Methods ending in
  // "Locked" expect the caller to hold it; it is not recursive, so they must not call the public
  // methods that take it.
  std::mutex io_;
  amqp_connection_state_t conn_;
  // Written under io_ but atomic, because the closed queries and the pump's loop test read them
  // without the lock.
  std::atomic<bool> connOpen_{true};
  std::atomic<bool> chanOpen_{true};
  std::shared_ptr<ReturnQueue> returns_;
  std::shared_ptr<DeliveryQueue> deliveries_;
  // Kept between rounds, since the frames of one message can be spread over several of them.
  std::optional<PendingContent> pending_;
  std::shared_ptr<LinkAcker> acker_;
  std::jthread pump_;
};

AMQPStatus LinkAcker::Ack(std::uint64_t deliveryTag, bool multiple) {
  // The temporary shared_ptr keeps the core alive for the length of the call. Once the link's
  // handles are gone the lock fails, and a late acknowledgement gets the same error as on a closed
  // channel.
  auto core = core_.lock();
  if (!core) return std::unexpected(notOpen());
  return core->AckOrReject(deliveryTag, true, multiple);
}

AMQPStatus LinkAcker::Reject(std::uint64_t deliveryTag, bool requeue) {
  auto core = core_.lock();
  if (!core) return std::unexpected(notOpen());
  return core->AckOrReject(deliveryTag, false, requeue);
}

// A thin handle on the core it shares with LinkChannel. The core, and with it the pump and the
// socket, lives until both handles are gone; Close ends the traffic earlier.
class LinkConnection final : public amqpConnection {
 public:
  explicit LinkConnection(std::shared_ptr<LinkCore> core) : core_(std::move(core)) {}
  AMQPStatus Close() override { return core_->CloseConnection(); }
  bool IsClosed() const override { return core_->ConnectionClosed(); }

 private:
  std::shared_ptr<LinkCore> core_;
};

// Forwards each call to the shared core, which does the locking and the open checks. Closing this
// handle ends the channel but leaves the connection open.
class LinkChannel final : public amqpChannel {
 public:
  explicit LinkChannel(std::shared_ptr<LinkCore> core) : core_(std::move(core)) {}
  AMQPStatus Close() override { return core_->CloseChannel(); }
  AMQPResult<std::shared_ptr<DeliveryQueue>> Consume(std::string_view queue, std::string_view consumer, bool autoAck,
                                                     bool exclusive, bool noLocal, bool noWait) override {
    return core_->Consume(queue, consumer, autoAck, exclusive, noLocal, noWait);
  }
  AMQPStatus ExchangeDeclare(std::string_view name, std::string_view kind, bool durable, bool autoDelete,
                             bool internal, bool noWait) override {
    return core_->ExchangeDeclare(name, kind, durable, autoDelete, internal, noWait);
  }
  bool IsClosed() const override { return core_->ChannelClosed(); }
  void NotifyReturn(std::shared_ptr<ReturnQueue> returns) override { core_->NotifyReturn(std::move(returns)); }
  AMQPStatus PublishWithContext(const request::Context& ctx, std::string_view exchange, std::string_view key,
                                bool mandatory, bool immediate, const Publishing& msg) override {
    return core_->Publish(ctx, exchange, key, mandatory, immediate, msg);
  }
  AMQPStatus QueueBind(std::string_view name, std::string_view key, std::string_view exchange, bool noWait) override {
    return core_->QueueBind(name, key, exchange, noWait);
  }
  AMQPResult<std::string> QueueDeclare(std::string_view name, bool durable, bool autoDelete, bool exclusive,
                                       bool noWait) override {
    return core_->QueueDeclare(name, durable, autoDelete, exclusive, noWait);
  }

 private:
  std::shared_ptr<LinkCore> core_;
};

// Covers the same replies as checkReplyLocked but only produces text. It is used while dialling,
// where a failure drops the whole core, so there are no flags or queues to update.
std::string replyText(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "missing reply from the broker";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
    return AMQPError{m->reply_code, text(m->reply_text)}.Text();
  }
  if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
    return AMQPError{m->reply_code, text(m->reply_text)}.Text();
  }
  return "unexpected reply from the broker";
}

// The default argument is evaluated where the function is called, so the error points at the dial
// step that failed and not at this helper.
errors::Error connectError(std::string reason, std::source_location where = std::source_location::current()) {
  return errors::WrapForeign(errors::Foreign{std::move(reason), {}}, errors::ErrMQ, "unable to connect to message queue",
                             where);
}

}  // namespace

errors::Result<Link> DialChannel(const std::string& url) {
  return DialChannelWithin(url, std::chrono::seconds(dialTimeout.tv_sec));
}

errors::Result<Link> DialChannelWithin(const std::string& url, std::chrono::milliseconds limit) {
  // The parser writes into its input and points into it; the texts it gives may hold the password,
  // so none of them reaches an error.
  std::string buffer = url;
  // After parsing, the pointers in info aim into buffer, so buffer must stay alive and unchanged
  // until the login is done.
  amqp_connection_info info{};
  amqp_default_connection_info(&info);
  if (int rc = amqp_parse_url(buffer.data(), &info); rc != AMQP_STATUS_OK) {
    return std::unexpected(connectError(fmt::format("invalid broker URL: {}", amqp_error_string2(rc))));
  }

  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) return std::unexpected(connectError("out of memory"));
  // From here the core owns the connection, and the socket created below belongs to that
  // connection. Each early return therefore frees both through the core's destructor.
  auto core = std::make_shared<LinkCore>(conn);

  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr) return std::unexpected(connectError("unable to create a socket"));
  // One deadline for the whole dial: a broker slow at every step (one still starting up) must not
  // make the dial take the limit once per step and outlive the caller's own deadline. Each step
  // gets what is left, at most its usual bound; with nothing left it fails as its own time-out would.
  // Past an hour the steps' own bounds end the dial first; the cap keeps the sums below from overflowing.
  const std::chrono::milliseconds capped = std::min<std::chrono::milliseconds>(limit, std::chrono::hours(1));
  const auto deadline = std::chrono::steady_clock::now() + capped;
  // Takes microseconds and splits them for timeval: with a usual bound of 10 s, 2500000 becomes
  // {2, 500000} and 12500000 is cut to {10, 0}.
  const auto atMost = [](std::int64_t us, const timeval& usual) {
    us = std::min<std::int64_t>(us, std::int64_t{usual.tv_sec} * 1000000);
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  };
  // Measured anew at each call: with a limit of 5 s and a connect that took 4.2 s, the login gets
  // about 0.8 s instead of its usual bound.
  const auto left = [deadline, &atMost](const timeval& usual) -> std::optional<timeval> {
    const auto rest =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (rest <= 0) return std::nullopt;
    return atMost(rest, usual);
  };
  const char* const timedOut = amqp_error_string2(AMQP_STATUS_TIMEOUT);
  // Of the parsed parts only the host and port are named here.
  const auto dialFailed = [&info](const char* reason) {
    return connectError(fmt::format("dial tcp {}:{}: {}", info.host, info.port, reason));
  };
  const auto channelFailed = [](std::string reason) {
    return errors::WrapForeign(errors::Foreign{std::move(reason), {}}, errors::ErrMQ,
                               "unable to open message queue channel");
  };

  auto dial = left(dialTimeout);
  if (!dial) return std::unexpected(dialFailed(timedOut));
  if (int rc = amqp_socket_open_noblock(socket, info.host, info.port, &*dial); rc != AMQP_STATUS_OK) {
    return std::unexpected(dialFailed(amqp_error_string2(rc)));
  }
  auto rpc = left(rpcTimeout);
  // The login's own wait (the library's default of 12 s) is bounded the same way.
  auto handshake = left(timeval{12, 0});
  if (!rpc || !handshake) return std::unexpected(connectError(timedOut));
  amqp_set_rpc_timeout(conn, &*rpc);
  amqp_set_handshake_timeout(conn, &*handshake);
  // The library's login always asks for the locale "en_US".
  amqp_rpc_reply_t login = amqp_login(conn, info.vhost, 0, frameMax, heartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                                      info.user, info.password);
  // A broker that refuses the login with a connection close shows up here with its code and text,
  // through replyText.
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return std::unexpected(connectError(replyText(login)));

  // The login has used up part of the time, so the bound for opening the channel is worked out
  // again.
  rpc = left(rpcTimeout);
  if (!rpc) return std::unexpected(channelFailed(timedOut));
  amqp_set_rpc_timeout(conn, &*rpc);
  // The return value is not needed, because the reply fetched next tells success from failure and
  // carries the reason.
  amqp_channel_open(conn, channelID);
  amqp_rpc_reply_t opened = amqp_get_rpc_reply(conn);
  if (opened.reply_type != AMQP_RESPONSE_NORMAL) return std::unexpected(channelFailed(replyText(opened)));
  // Later calls on the link are bounded by the caller's limit, not by what the dial left of it.
  timeval later = atMost(std::max<std::int64_t>(capped.count(), 1) * 1000, rpcTimeout);
  amqp_set_rpc_timeout(conn, &later);
  amqp_maybe_release_buffers(conn);

  // Started last, because the steps above use the connection without io_ and a running pump would
  // read their answers away.
  core->StartPump();
  return Link{std::make_shared<LinkConnection>(core), std::make_shared<LinkChannel>(core)};
}

}  // namespace dravik::mq
