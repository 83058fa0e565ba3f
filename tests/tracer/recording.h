// A span recorder that keeps what it is given, for tests.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "stats/tracer/span.h"
#include "stats/tracer/tracer.h"

namespace dravik::tracer::testing {

class InMemoryRecorder final : public SpanRecorder {
 public:
  void Close() override {}
  void RecordSpan(std::shared_ptr<Span> s) override {
    std::lock_guard lock(mu_);
    spans_.push_back(std::move(s));
  }
  std::vector<std::shared_ptr<Span>> Spans() const {
    std::lock_guard lock(mu_);
    return spans_;
  }
  // Recorded spans hold their tracer, which holds this recorder: tests clear it to break the cycle.
  void Clear() {
    std::lock_guard lock(mu_);
    spans_.clear();
  }
  // The recorded data of the i-th recorded span.
  RawSpan Raw(std::size_t i) const { return std::dynamic_pointer_cast<span>(Spans().at(i))->Raw(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Span>> spans_;
};

}  // namespace dravik::tracer::testing
