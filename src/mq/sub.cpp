// Consuming the declared queue. Nothing in the service subscribes today; the half is kept small.

#include <chrono>
#include <thread>

#include "mq/detail/mq_errors.h"
#include "mq/detail/telemetry.h"
#include "mq/mq.h"
#include "request/context_keys.h"
#include "toolkit/uuid.h"

namespace dravik::mq {
namespace {

using namespace std::chrono_literals;

// Dispatch waits on the queue in slices of this length, so it notices a stop request or an ended
// context even when no delivery arrives.
constexpr auto dispatchPoll = 100ms;

using detail::mqError;
using detail::wrapAMQP;

std::string newTraceID() { return toolkit::NewUUID(); }

}  // namespace

// Installs the new options and starts consuming under the write lock, then starts a dispatch
// thread after releasing it. The dispatch runs on a context derived from the caller's, so it ends
// when that context does.
errors::Status Client::Sub(const request::Context& ctx, std::shared_ptr<const SubOptions> options) {
  if (!options) return std::unexpected(mqError("invalid subscribe options"));
  auto [subCtx, cancel] = ctx.WithCancel();
  request::CancelFunc previous;
  std::shared_ptr<DeliveryQueue> queue;
  {
    std::unique_lock lock(mu);
    previous = std::exchange(subCancel, cancel);
    opts = options;
    if (!chn) return std::unexpected(mqError("message queue client has not been initialized"));
    if (rec) return std::unexpected(mqError("unable to subscribe: client close in progress"));
    auto consumed = consumeLocked(subCtx);
    if (!consumed) return consumed;
    queue = deliveries;
  }
  // An earlier subscription's dispatch ends with its context.
  if (previous) previous();

  std::lock_guard tasks(taskLock);
  if (dispatchTask.joinable()) {
    dispatchTask.request_stop();
    // Assigning over a joinable jthread would join it here, so the old one is moved aside and Sub
    // need not wait for it.
    retiredTasks.push_back(std::move(dispatchTask));
  }
  dispatchTask = std::jthread(
      [this, subCtx, queue](std::stop_token stop) { dispatch(stop, subCtx, queue); });
  return {};
}

// Called with the write lock held.
errors::Status Client::consumeLocked(const request::Context& ctx) {
  // Both chn and opts are dereferenced unchecked, so the caller must have set them.
  auto consumed = chn->Consume(queue, opts->ConsumerTag, opts->NoAck, cfg.Exclusive, opts->NoLocal, cfg.NoWait);
  if (!consumed) {
    detail::Increment(tel.get(), ctx, "mq_errors", "sub");
    return std::unexpected(wrapAMQP(consumed.error(), "unable to consume queue"));
  }
  detail::Increment(tel.get(), ctx, "mq_subs", "sub");
  deliveries = *consumed;
  return {};
}

// Takes deliveries on one thread and hands each to a detached worker thread once a slot is free.
// When the queue closes, it reconnects and goes on with the new queue and the current options.
void Client::dispatch(std::stop_token stop, request::Context ctx, std::shared_ptr<DeliveryQueue> queue) {
  std::shared_ptr<const SubOptions> options;
  {
    std::shared_lock lock(mu);
    options = opts;
  }
  if (!queue || !options || !options->Handler) return;

  while (!stop.stop_requested() && !ctx.Done()) {
    auto next = queue->PopFor(dispatchPoll);
    if (!next) {
      // An empty result means either a timed-out wait or a closed queue, and just the latter calls
      // for a reconnect.
      if (!queue->Closed()) continue;
      {
        std::shared_lock lock(mu);
        if (rec) return;
      }
      Reconnect(ctx);
      std::shared_lock lock(mu);
      // Reconnect returns no result, so its outcome is read from deliveries: a missing queue or
      // the same pointer as before means no new one was obtained, for example because ctx ended
      // during the retries.
      if (rec || !deliveries || deliveries == queue) return;
      queue = deliveries;
      options = opts;
      continue;
    }

    detail::Increment(tel.get(), ctx, "mq_dels", "sub");
    // With MaxWorkers 4 and four workers busy, a fifth delivery waits here in 1 ms steps until a
    // slot is free.
    while (!AddWorker(cfg.MaxWorkers)) {
      if (stop.stop_requested() || ctx.Done()) return;
      std::this_thread::sleep_for(1ms);
    }
    // The worker holds the client; the dispatch task never does, so the client's end is never
    // run on this task, which the client joins.
    auto self = weak_from_this().lock();
    if (!self) {
      // The slot was taken above and no worker will start to give it back.
      EndWorker();
      return;
    }
    std::thread([self = std::move(self), ctx, options, delivery = std::move(*next)]() mutable {
      self->work(ctx, options, std::move(delivery));
    }).detach();
  }
}

void Client::work(request::Context ctx, std::shared_ptr<const SubOptions> options, Delivery delivery) {
  // Declared first and so destroyed last: the slot stays taken until the delivery is answered and
  // the other locals are gone.
  struct Slot {
    Client* client;
    ~Slot() { client->EndWorker(); }
  } slot{this};

  auto [limited, cancel] = ctx.WithTimeout(cfg.Timeout);
  const request::Context handlerCtx = limited.WithValue<std::string>(request::CtxKeyTraceID, newTraceID());
  // The span only times the handling; the handler's context does not carry it.
  auto [spanCtx, finish] = startMQSpan(handlerCtx, tel.get(), "sub", cfg.Host);

  errors::Status handled;
  // A standard exception becomes a failed status, so it takes the same report and reject path as
  // an error the handler returns.
  try {
    handled = options->Handler(handlerCtx, delivery);
  } catch (const std::exception& e) {
    handled = std::unexpected(errors::Wrap(e, errors::ErrMQ, "delivery handler failed"));
  }
  finish();

  if (!handled) {
    reportError(options.get(), handlerCtx, &delivery, handled.error());
    if (!options->NoAck && delivery.Acknowledger) {
      if (auto rejected = delivery.Acknowledger->Reject(delivery.DeliveryTag, options->Requeue); !rejected) {
        reportError(options.get(), handlerCtx, &delivery, wrapAMQP(rejected.error(), "unable to reject delivery"));
      }
    }
  } else if (!options->NoAck && delivery.Acknowledger) {
    if (auto acked = delivery.Acknowledger->Ack(delivery.DeliveryTag, false); !acked) {
      reportError(options.get(), handlerCtx, &delivery, wrapAMQP(acked.error(), "unable to acknowledge delivery"));
    }
  }
  cancel();
}

void Client::reportError(const SubOptions* options, const request::Context& ctx, const Delivery* delivery,
                         const errors::Error& err) {
  if (options && options->ErrorHandler) options->ErrorHandler(ctx, delivery, err);
}

// Works in two phases: it first gives running workers up to Timeout to finish without holding the
// write lock, then takes the lock, drops the old link and dials until one works.
void Client::Reconnect(const request::Context& ctx) {
  {
    std::shared_lock lock(mu);
    if (rec || cstr.empty()) return;
  }
  const auto waitUntil = std::chrono::steady_clock::now() + cfg.Timeout;
  while (Workers() > 0 && std::chrono::steady_clock::now() < waitUntil) {
    if (ctx.Done()) return;
    std::this_thread::sleep_for(1ms);
  }

  std::unique_lock lock(mu);
  // Checked again because mu was free during the wait and rec may have been set meanwhile.
  if (rec) return;
  {
    std::lock_guard workersLock(workerLock);
    workers = 0;
  }
  closeLink();

  while (!ctx.Done()) {
    auto link = cfg.getChannel(cstr);
    if (link) {
      conn = link->Connection;
      chn = link->Channel;
      returns = std::make_shared<ReturnQueue>(1);
      chn->NotifyReturn(returns);
      startReturnListener();
      // Without a subscription there is nothing to consume, so a working link is enough.
      if (!opts) break;
      auto consumed = consumeLocked(ctx);
      if (consumed) break;
      // The dial worked but consuming failed, so the link is dropped and the next round starts
      // from a new dial.
      closeLink();
      reportError(opts.get(), ctx, nullptr, consumed.error());
    } else {
      reportError(opts.get(), ctx, nullptr, link.error());
    }
    // The sleep ends early when ctx is cancelled, and the loop condition then stops the retries.
    ctx.Sleep(cfg.ReconnectDelay);
  }
}

}  // namespace dravik::mq
