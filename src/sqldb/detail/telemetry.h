// The client span, error counter and latency histogram of every SQL operation.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "errors/errors.h"
#include "request/context.h"

namespace dravik::stats {
class Telemetry;
}

namespace dravik::sqldb::detail {

// Ends a statement's span with its outcome (null for success) and records its statistics. It
// acts once: a second call does nothing, so a failing Scan followed by a failing Close ends the
// span one time.
class SpanFinisher {
 public:
  SpanFinisher() = default;
  explicit SpanFinisher(std::function<void(const errors::Error*)> finish) : finish_(std::move(finish)) {}
  SpanFinisher(SpanFinisher&&) noexcept = default;
  SpanFinisher& operator=(SpanFinisher&&) noexcept = default;
  SpanFinisher(const SpanFinisher&) = delete;
  SpanFinisher& operator=(const SpanFinisher&) = delete;

  void operator()(const errors::Error* outcome) {
    if (!finish_) return;
    auto finish = std::move(finish_);
    finish_ = nullptr;
    finish(outcome);
  }
  void operator()(const errors::Status& outcome) { (*this)(outcome ? nullptr : &outcome.error()); }
  bool Pending() const { return static_cast<bool>(finish_); }

 private:
  std::function<void(const errors::Error*)> finish_;
};

// Starts the span (child of the context's span) with the database tags and the statement text
// (never its arguments), and gives the context that carries it. Without telemetry the context
// is returned unchanged and the finisher does nothing.
std::pair<request::Context, SpanFinisher> startDBSpan(const request::Context& ctx,
                                                      const std::shared_ptr<stats::Telemetry>& tel,
                                                      std::string_view name, std::string_view database,
                                                      std::string_view user, std::string_view statement);

}  // namespace dravik::sqldb::detail
