// The span recorder of the process: finished spans wait on a bounded queue until worker tasks
// convert them to span records, encode them with the binary protocol and publish them to the brisq
// exchange "logging" under "zipkin.thrift." and the hexadecimal trace id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "stats/tracer/tracer.h"
#include "toolkit/bounded_queue.h"

namespace dravik::logger {
class Logger;
}

namespace dravik::tracer {

// Where encoded spans leave the process; the brisq publisher implements it and may be called from
// every worker at once.
class BRISQPublisher {
 public:
  virtual ~BRISQPublisher() = default;
  virtual errors::Status Pub(const request::Context& ctx, std::string_view exchange, std::string_view route,
                             std::string_view payload) = 0;
};

// Capacity of the span queue.
inline constexpr std::size_t RecChanLen = 2048;
// How long a worker woken by a span waits for more before it publishes what is queued.
inline constexpr std::chrono::milliseconds RecGatherTime{20};
// Queued spans that end the wait early: a busy server fills the queue within the gather time,
// and an I/O thread that finds it full drops its span.
inline constexpr std::size_t RecGatherBacklog = RecChanLen / 4;
// Queued spans at which a second worker is woken while the first still gathers or publishes.
inline constexpr std::size_t RecWakeBacklog = RecChanLen / 2;
// More worker tasks than this would only cost threads; a larger setting is read as this.
inline constexpr std::size_t MaxRecorderWorkers = 1024;

inline constexpr std::string_view SpanExchange = "logging";
inline constexpr std::string_view SpanRoutePrefix = "zipkin.thrift.";

class BRISQRecorder final : public SpanRecorder {
 public:
  using Queue = toolkit::BoundedQueue<std::shared_ptr<Span>>;

  // Starts the workers. An absent logger logs to the null logger; without a publisher spans are
  // converted, encoded and dropped. With no workers, recorded spans are dropped at once, since
  // nothing would take them off the queue.
  BRISQRecorder(std::shared_ptr<logger::Logger> log, std::shared_ptr<BRISQPublisher> publisher, std::size_t workers);
  ~BRISQRecorder() override;

  BRISQRecorder(const BRISQRecorder&) = delete;
  BRISQRecorder& operator=(const BRISQRecorder&) = delete;

  // Queues the span, waiting while the queue is full; after Close the span is dropped. A thread
  // that must not wait (toolkit::ThreadMustNotWait: an I/O thread serving many connections)
  // drops the span when the queue is full and counts it; a worker logs the count.
  void RecordSpan(std::shared_ptr<Span> span) override;
  // Spans dropped so far because the queue was full.
  std::uint64_t Dropped() const { return drops_->Dropped.load(std::memory_order_relaxed); }

  // The spans dropped for a full queue, and how many of them a worker has logged.
  struct Drops {
    std::atomic<std::uint64_t> Dropped{0};
    std::atomic<std::uint64_t> Logged{0};
  };
  // Refuses further spans, lets the workers publish what is queued, and joins them. A second
  // Close does nothing.
  void Close() override;

 private:
  mutable std::shared_mutex mu_;  // guards the queue reference, the tasks and their cancels
  std::shared_ptr<Queue> queue_;  // absent after Close
  std::shared_ptr<Drops> drops_ = std::make_shared<Drops>();
  std::vector<std::jthread> workers_;
  std::vector<request::CancelFunc> cancels_;
};

// The recorder with "qorvanta/service/api/trace/workers" worker tasks.
std::shared_ptr<BRISQRecorder> NewBRISQRecorder(std::shared_ptr<logger::Logger> log,
                                                std::shared_ptr<BRISQPublisher> publisher);

}  // namespace dravik::tracer
