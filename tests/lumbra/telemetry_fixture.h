// A Telemetry bundle whose tracer keeps every finished span and whose statistics store the suites
// read back by metric name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qorvantallhist/histogram.h"
#include "request/context.h"
#include "stats/stats.h"
#include "stats/telemetry.h"
#include "stats/tracer/tracer.h"

namespace dravik::lumbra::testing {

// Lets a suite examine in memory what code under test reports through a Telemetry. SpanLog builds
// a tracer whose listener copies the span of each finish event into a list guarded by a mutex, and
// Telemetered reads counters and latency sample counts back from the Stats it created. The
// listener points back at its SpanLog, so the log has to outlive the tracer's use.
class SpanLog {
 public:
  std::shared_ptr<tracer::Tracer> NewTracer() {
    struct noRecorder final : tracer::SpanRecorder {
      void Close() override {}
      void RecordSpan(std::shared_ptr<tracer::Span>) override {}
    };
    tracer::Options opts = tracer::DefaultOptions();
    // The recorder drops what it is given; spans are collected through the event listener below
    // instead.
    opts.Recorder = std::make_shared<noRecorder>();
    opts.NewSpanEventListener = [this] {
      return [this](const tracer::SpanEvent& event) {
        // Other kinds of event pass through unrecorded. The lock covers spans that finish on
        // different threads.
        if (const auto* fin = std::get_if<tracer::EventFinish>(&event)) {
          std::lock_guard lock(mu_);
          finished_.push_back(fin->Raw);
        }
      };
    };
    return tracer::NewWithOptions(opts);
  }
  // Returns a copy, so a test can walk the spans while others are still finishing.
  std::vector<tracer::RawSpan> Finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  // Filters the copy from Finished, so the lock is not held during the search and the order of
  // finishing is kept.
  std::vector<tracer::RawSpan> Named(std::string_view operation) const {
    std::vector<tracer::RawSpan> out;
    for (auto& s : Finished())
      if (s.Operation == operation) out.push_back(s);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<tracer::RawSpan> finished_;
};

// The two placeholders keep a missing tag apart from one that holds a number or another type, so a
// failed comparison shows which it was.
inline std::string TagText(const tracer::RawSpan& span, const std::string& key) {
  auto it = span.Tags.find(key);
  if (it == span.Tags.end()) return "<absent>";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "<not text>";
}

struct Telemetered {
  // Must stay above tel: members are initialised in order of declaration, and tel's initialiser
  // calls spans.NewTracer().
  SpanLog spans;
  std::shared_ptr<stats::Telemetry> tel =
      std::make_shared<stats::Telemetry>("web1", std::make_shared<stats::Stats>(), spans.NewTracer(), nullptr, nullptr);

  // A counter of kind "lumbra" of the operation, with its cluster tag and, when given, "in".
  std::uint64_t Counter(std::string_view metric, std::string_view op, std::string_view cluster,
                        std::string_view in = {}, std::string_view units = {}) const {
    stats::ExtraTags extra{{"tolvar_cluster_id", std::string(cluster)}};
    if (!in.empty()) extra.emplace("in", std::string(in));
    auto v = tel->Stats->Get(tel->MetricData(request::Context(), metric, "lumbra", op, units, extra));
    // A metric that was not recorded reads as 0, and so does one that is not a counter, so an
    // expected 0 covers both.
    if (!v) return 0;
    const auto* n = std::get_if<std::uint64_t>(&*v);
    return n ? *n : 0;
  }
  std::uint64_t LatencySamples(std::string_view op, std::string_view cluster) const {
    auto v = tel->Stats->Get(tel->MetricData(request::Context(), "latency", "lumbra", op, "",
                                             {{"tolvar_cluster_id", std::string(cluster)}}));
    if (!v) return 0;
    const auto* h = std::get_if<std::shared_ptr<qorvantallhist::Histogram>>(&*v);
    return h ? (*h)->Count() : 0;
  }
};

}  // namespace dravik::lumbra::testing
