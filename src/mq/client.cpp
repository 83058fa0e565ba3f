/*
 * Keeps one broker connection and channel, publishes messages over it, logs messages the broker
 * hands back, and counts workers so that closing can wait for them. NewClient dials, starts the
 * return listener, and declares and binds the queue before anyone gets the client. The mutex mu
 * guards the link: publishing and return logging share it, while setup and closing hold it alone.
 * The worker count has its own lock, so workers can finish while Close waits without holding mu.
 */
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "logger/log.h"
#include "logger/logger.h"
#include "mq/detail/mq_errors.h"
#include "mq/detail/telemetry.h"
#include "mq/mq.h"

namespace dravik::mq {
namespace {

using namespace std::chrono_literals;

// How often the return listener looks at its stop request while no message comes back.
constexpr auto listenerPoll = 100ms;

using detail::mqError;
using detail::wrapAMQP;

json::Value returnJSON(const Return& r) {
  json::Value out = json::Value::object();
  out["ReplyCode"] = r.ReplyCode;
  out["ReplyText"] = r.ReplyText;
  out["Exchange"] = r.Exchange;
  out["RoutingKey"] = r.RoutingKey;
  out["ContentType"] = r.Properties.ContentType;
  out["ContentEncoding"] = r.Properties.ContentEncoding;
  out["DeliveryMode"] = r.Properties.DeliveryMode;
  out["Priority"] = r.Properties.Priority;
  out["CorrelationId"] = r.Properties.CorrelationID;
  out["ReplyTo"] = r.Properties.ReplyTo;
  out["Expiration"] = r.Properties.Expiration;
  out["MessageId"] = r.Properties.MessageID;
  out["Timestamp"] = r.Properties.Timestamp;
  out["Type"] = r.Properties.Type;
  out["UserId"] = r.Properties.UserID;
  out["AppId"] = r.Properties.AppID;
  // Goes through a temporary Message so that a returned body is rendered in the same way as the
  // body of any other message.
  out["Body"] = Message{false, false, "", r.Body}.ToJSON()["Body"];
  return out;
}

}  // namespace

Client::Client(Config cfg, std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel, std::string cstr)
    : log(std::move(log)), tel(std::move(tel)), cstr(std::move(cstr)), cfg(std::move(cfg)) {}

// Only asks the tasks to stop. The listener threads are joined afterwards, when the jthread
// members are destroyed, and an idle listener notices the request within about one poll interval.
Client::~Client() {
  // Tasks still running end here; the link closes its socket when the last reference goes.
  if (subCancel) subCancel();
  // Still empty if the dial in NewClient failed, since only startReturnListener sets it.
  if (pubCancel) pubCancel();
}

// Fills in defaults, opens the link, and sets up exchange, queue and binding in that order,
// because the binding refers to the other two. A caller gets either a fully bound client or an
// error.
errors::Result<std::shared_ptr<Client>> NewClient(Config cfg, std::shared_ptr<logger::Logger> log,
                                                  std::shared_ptr<stats::Telemetry> tel) {
  if (!log) log = logger::NullLog();
  if (!cfg.getChannel) cfg.getChannel = DialChannel;
  // A limit of 0 would make AddWorker refuse every worker.
  if (cfg.MaxWorkers == 0) cfg.MaxWorkers = 1;

  auto url = BrokerURL(cfg);
  if (!url) return std::unexpected(url.error());

  std::shared_ptr<Client> client(new Client(std::move(cfg), std::move(log), std::move(tel), std::move(*url)));
  auto link = client->cfg.getChannel(client->cstr);
  if (!link) return std::unexpected(link.error());

  // Held until the function returns. It is declared after client, so on failure it is released
  // before the client is destroyed; the listener may be waiting for this lock and could not be
  // joined otherwise.
  std::unique_lock lock(client->mu);
  client->conn = link->Connection;
  client->chn = link->Channel;
  // Each channel needs a new queue, since the queue closes when its channel ends.
  client->returns = std::make_shared<ReturnQueue>(1);
  client->chn->NotifyReturn(client->returns);
  client->startReturnListener();

  // A client that cannot declare or bind is given to nobody, so it closes what it opened.
  auto fail = [&](errors::Error err) -> errors::Result<std::shared_ptr<Client>> {
    client->closeLink();
    return std::unexpected(std::move(err));
  };
  const Config& c = client->cfg;
  if (auto declared = client->chn->ExchangeDeclare(c.Exchange, c.ExchangeType, c.Durable, c.AutoDelete, c.Internal,
                                                   c.NoWait);
      !declared) {
    return fail(wrapAMQP(declared.error(), "unable to declare exchange"));
  }
  auto queue = client->chn->QueueDeclare(c.Queue, c.Durable, c.AutoDelete, c.Exclusive, c.NoWait);
  if (!queue) return fail(wrapAMQP(queue.error(), "unable to declare queue"));
  // The broker picks the name when the configured one is empty, so the binding below must use this
  // name and not the one in the config.
  client->queue = *queue;
  if (auto bound = client->chn->QueueBind(client->queue, c.BindingKey, c.Exchange, c.NoWait); !bound) {
    return fail(wrapAMQP(bound.error(), "unable to bind to queue"));
  }
  return client;
}

// Takes no lock, as NewClient already holds it. Close failures are ignored because the caller is
// already reporting the error that led here.
void Client::closeLink() {
  if (pubCancel) pubCancel();
  if (chn && !chn->IsClosed()) (void)chn->Close();
  if (conn && !conn->IsClosed()) (void)conn->Close();
}

// Called with the write lock held.
void Client::startReturnListener() {
  // Any previous listener has lost its queue with its channel and ends on its own; it is joined
  // when the client goes, never under the lock it may be waiting for.
  std::jthread previous = std::move(returnTask);
  if (previous.joinable()) previous.request_stop();
  // The listener gets its own reference to the queue, so it keeps reading the queue it started
  // with even after returns is replaced.
  returnTask = std::jthread([this, queue = returns](std::stop_token stop) { returnListener(stop, queue); });
  // Holds a copy of the stop source, not the thread, so it works without touching returnTask.
  pubCancel = [task = returnTask.get_stop_source()]() mutable { task.request_stop(); };
  if (previous.joinable()) {
    // Kept for later, because letting previous go out of scope would join it here, while the
    // listener may be waiting for the lock that this caller holds.
    std::lock_guard tasks(taskLock);
    retiredTasks.push_back(std::move(previous));
  }
}

void Client::returnListener(std::stop_token stop, std::shared_ptr<ReturnQueue> queue) {
  while (!stop.stop_requested()) {
    auto returned = queue->PopFor(listenerPoll);
    if (!returned) {
      // An empty result is either a poll timeout or a closed queue; only the closed queue ends the
      // listener.
      if (queue->Closed()) return;
      continue;
    }
    logger::Data data{
        {"procedure", "pub"},
        {"return", returnJSON(*returned)},
        {"return_body", returned->Body},
    };
    // Taken only for the log call and not during the wait, so an idle listener never holds up a
    // writer.
    std::shared_lock lock(mu);
    log->Write(request::Context(), logger::LvlError, {}, &data, "unable to publish message to AMQP queue");
  }
}

// The shared lock lets several publishes run at once while keeping Close from closing the channel
// under them. Success means that the channel accepted the message; one that cannot be routed may
// still come back later through the return listener.
errors::Status Client::Pub(const request::Context& ctx, const Message& msg) {
  std::shared_lock lock(mu);
  if (!chn) return std::unexpected(mqError("message queue client has not been initialized"));
  if (rec) return std::unexpected(mqError("unable to publish: client close in progress"));

  auto [spanCtx, finish] = startMQSpan(ctx, tel.get(), "pub", cfg.Host);
  auto published = chn->PublishWithContext(spanCtx, cfg.Exchange, cfg.BindingKey, msg.Mandatory, msg.Immediate,
                                           Publishing{msg.ContentType, msg.Body});
  if (!published) {
    detail::Increment(tel.get(), ctx, "mq_errors", "pub");
    finish();
    return std::unexpected(wrapAMQP(published.error(), "unable to publish to message queue"));
  }
  detail::Increment(tel.get(), ctx, "mq_pubs", "pub");
  finish();
  return {};
}

// Works in two stages: it closes the link under the lock, then waits for the workers without it.
// The rec flag is not cleared here, so later calls to Pub or Close are refused.
errors::Status Client::Close() {
  std::optional<errors::Error> closeErr;
  {
    std::unique_lock lock(mu);
    if (rec) return std::unexpected(mqError("unable to close client: close or reconnect in progress"));
    rec = true;
    if (subCancel) subCancel();
    if (pubCancel) pubCancel();

    std::vector<errors::ErrorRef> failures;
    // A failure to close the channel is noted and the connection is still closed, so both errors
    // can be reported.
    if (chn && !chn->IsClosed()) {
      if (auto closed = chn->Close(); !closed) {
        failures.push_back(std::make_shared<const errors::Error>(wrapAMQP(closed.error(), "unable to close channel")));
      }
    }
    if (conn && !conn->IsClosed()) {
      if (auto closed = conn->Close(); !closed) {
        failures.push_back(
            std::make_shared<const errors::Error>(wrapAMQP(closed.error(), "unable to close connection")));
      }
    }
    if (!failures.empty()) {
      closeErr = mqError("errors while closing client");
      closeErr->Errors = std::move(failures);
    }
  }

  // Workers finish their deliveries without the lock; a worker stuck past its own time limit
  // does not hold the close up for longer than a second more.
  std::optional<errors::Error> waitErr;
  // Counted from the end of the link shutdown: with a Timeout of 5 s, the wait gives up after
  // about 6 s.
  const auto limit = std::chrono::steady_clock::now() + cfg.Timeout + 1s;
  for (;;) {
    const std::uint64_t running = Workers();
    if (running == 0) break;
    if (std::chrono::steady_clock::now() >= limit) {
      waitErr = mqError(fmt::format("timeout waiting for {} workers to complete", running));
      break;
    }
    std::this_thread::sleep_for(1ms);
  }

  std::unique_lock lock(mu);
  if (!closeErr && !waitErr) return {};
  // Joins the outcomes of both stages, so a link failure does not hide workers that are still
  // running.
  errors::Error out = mqError("errors while closing client");
  if (closeErr) out.Errors.push_back(std::make_shared<const errors::Error>(std::move(*closeErr)));
  if (waitErr) out.Errors.push_back(std::make_shared<const errors::Error>(std::move(*waitErr)));
  return std::unexpected(std::move(out));
}

std::uint64_t Client::Workers() const {
  std::lock_guard lock(workerLock);
  return workers;
}

// Test and increment happen under one lock, so two callers cannot both take the last place. With
// max 4 and 4 running it gives false. Each true must be matched by one EndWorker, or Close waits
// until its limit.
bool Client::AddWorker(std::uint64_t max) {
  std::lock_guard lock(workerLock);
  if (workers >= max) return false;
  ++workers;
  return true;
}

// The count is unsigned, so going below zero would wrap to a huge number, and AddWorker would then
// refuse everyone.
void Client::EndWorker() {
  std::lock_guard lock(workerLock);
  // A reconnection resets the count while old workers may still be finishing.
  if (workers > 0) --workers;
}

std::string Client::Host() const {
  std::shared_lock lock(mu);
  return cfg.Host;
}

}  // namespace dravik::mq
