#include "stats/tracer/recorder.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/keys_service.h"
#include "logger/log.h"
#include "logger/logger.h"
#include "stats/tracer/detail/hex.h"
#include "stats/tracer/span.h"
#include "stats/tracer/zipkin.h"
#include "stats/tracer/zipkincore/codec.h"
#include "toolkit/no_wait_thread.h"
#include "toolkit/thread_role.h"

namespace dravik::tracer {

namespace {

// What a log entry shows of a span: enough to find it, never its tags or logs.
json::Value spanData(const span& s) {
  const SpanContext ctx = s.Context();
  json::Value data = json::Value::object();
  data["operation"] = s.Operation();
  data["trace_id"] = detail::FormatHexID(ctx.TraceID);
  data["span_id"] = detail::FormatHexID(ctx.SpanID);
  data["parent_span_id"] = detail::FormatHexID(ctx.ParentSpanID);
  return data;
}

void publishOne(const request::Context& ctx, const std::shared_ptr<Span>& item, BRISQPublisher* publisher,
                logger::Logger& log) {
  const auto* own = dynamic_cast<const span*>(item.get());
  if (!own) {
    const auto err = errors::New(errors::ErrTrace, "attempt to record invalid span type");
    const logger::Data data{{"span", json::Value()}};
    log.Write(ctx, logger::LvlWarn, err, &data, "invalid span type");
    return;
  }
  const auto record = BuildZipkinThrift(item);
  auto encoded = record ? zipkincore::Encode(*record)
                        : errors::Result<std::string>(std::unexpected(
                              errors::New(errors::ErrTrace, "unable to convert span")));
  if (!encoded) {
    const logger::Data data{{"span", spanData(*own)}};
    log.Write(ctx, logger::LvlWarn, encoded.error(), &data, "unable to write thrift encoding");
    return;
  }
  if (!publisher) return;
  const std::string route = std::string(SpanRoutePrefix) + detail::FormatHexID(record->trace_id);
  if (auto st = publisher->Pub(ctx, SpanExchange, route, *encoded); !st) {
    const logger::Data data{{"span", spanData(*own)}};
    log.Write(ctx, logger::LvlError, st.error(), &data, "unable to publish span to brisq");
  }
}

// Logs the spans dropped since the last report; of workers reporting at once, each logs a share
// of its own and none a drop another already logged.
void reportDrops(const request::Context& ctx, BRISQRecorder::Drops& drops, logger::Logger& log) {
  const std::uint64_t dropped = drops.Dropped.load(std::memory_order_relaxed);
  std::uint64_t logged = drops.Logged.load(std::memory_order_relaxed);
  while (dropped > logged && !drops.Logged.compare_exchange_weak(logged, dropped, std::memory_order_relaxed)) {
  }
  if (dropped <= logged) return;
  const auto err = errors::New(errors::ErrTrace, fmt::format("span queue full, {} spans dropped", dropped - logged));
  const logger::Data data{{"dropped", dropped - logged}};
  log.Write(ctx, logger::LvlWarn, err, &data, "span queue full");
}

// The body of one worker task. It holds the queue, the publisher and the logger itself, so it
// never touches the recorder, which may be gone before the task ends. It ends once the queue is
// closed and drained. Woken by a span, it gathers for RecGatherTime (or until RecGatherBacklog
// spans wait) and then takes everything queued at once: spans finished meanwhile wake no other
// worker unless RecWakeBacklog of them wait, so a busy server wakes a worker some fifty times a
// second instead of once for every finished span, and the producers' lock is taken once per batch
// on this side.
void Worker(const request::Context& ctx, const std::shared_ptr<BRISQRecorder::Queue>& queue,
            const std::shared_ptr<BRISQPublisher>& publisher, const std::shared_ptr<logger::Logger>& log,
            const std::shared_ptr<BRISQRecorder::Drops>& drops) {
  toolkit::SetThreadRole("span-publisher", toolkit::ThreadRole::Batch);
  while (auto item = queue->Pop()) {
    queue->GatherFor(RecGatherBacklog, RecGatherTime);
    auto rest = queue->TakeAll();
    publishOne(ctx, *item, publisher.get(), *log);
    item.reset();
    for (auto& span : rest) {
      publishOne(ctx, span, publisher.get(), *log);
      span.reset();
    }
    reportDrops(ctx, *drops, *log);
  }
}

}  // namespace

BRISQRecorder::BRISQRecorder(std::shared_ptr<logger::Logger> log, std::shared_ptr<BRISQPublisher> publisher,
                             std::size_t workers) {
  if (!log) log = logger::NullLog();
  workers = std::min(workers, MaxRecorderWorkers);
  if (workers == 0) return;

  auto queue = std::make_shared<Queue>(RecChanLen, RecWakeBacklog);
  for (std::size_t i = 0; i < workers; ++i) {
    // Each worker publishes under a context of its own, made from the background context, so it
    // carries no request values.
    auto [ctx, cancel] = request::Context::Background().WithCancel();
    try {
      workers_.emplace_back(
          [ctx = ctx, queue, publisher, log, drops = drops_] { Worker(ctx, queue, publisher, log, drops); });
    } catch (const std::system_error& e) {
      log->Write(request::Context(), logger::LvlError, errors::Wrap(e, errors::ErrTrace, "unable to start span worker"),
                 nullptr, "unable to start span worker");
      break;
    }
    cancels_.push_back(std::move(cancel));
  }
  if (!workers_.empty()) queue_ = std::move(queue);
}

BRISQRecorder::~BRISQRecorder() { Close(); }

void BRISQRecorder::RecordSpan(std::shared_ptr<Span> span) {
  std::shared_ptr<Queue> queue;
  {
    std::shared_lock lock(mu_);
    queue = queue_;
  }
  // Closed, or no workers to take it: the span is dropped. A Close that runs meanwhile closes
  // the queue, which also ends a wait for room.
  if (!queue) return;
  if (!toolkit::ThreadMustNotWait()) {
    queue->Push(std::move(span));
  } else if (!queue->TryPush(std::move(span)) && !queue->Closed()) {
    drops_->Dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void BRISQRecorder::Close() {
  std::shared_ptr<Queue> queue;
  std::vector<std::jthread> workers;
  std::vector<request::CancelFunc> cancels;
  {
    std::unique_lock lock(mu_);
    queue = std::move(queue_);
    workers = std::move(workers_);
    cancels = std::move(cancels_);
  }
  if (queue) queue->Close();
  for (auto& worker : workers) {
    // The last reference to the recorder can be dropped on a worker (through the last span it
    // held); that worker cannot join itself and ends on its own once the queue is drained.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }
  for (auto& cancel : cancels) cancel();
}

std::shared_ptr<BRISQRecorder> NewBRISQRecorder(std::shared_ptr<logger::Logger> log,
                                                std::shared_ptr<BRISQPublisher> publisher) {
  const auto workers = std::min<std::uint64_t>(config::TraceWorkers(), MaxRecorderWorkers);
  return std::make_shared<BRISQRecorder>(std::move(log), std::move(publisher), static_cast<std::size_t>(workers));
}

}  // namespace dravik::tracer
