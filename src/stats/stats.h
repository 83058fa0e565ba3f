// The process-wide store of named metrics: unsigned counters, texts and log-linear histograms.
// Names are full metric names with stream tags (see Telemetry::Metric). The store never fails
// and never refuses a name: writing creates it, and a name holding another kind of record is
// replaced by counter, text and new-histogram writes and left alone by recordings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "errors/errors.h"
#include "qorvantallhist/histogram.h"

namespace dravik::stats {

struct PendingWrites;  // stats.cpp

// A counter, a text, or a histogram.
using MetricValue = std::variant<std::uint64_t, std::string, std::shared_ptr<qorvantallhist::Histogram>>;

inline constexpr std::string_view kTypeCounter = "L";
inline constexpr std::string_view kTypeText = "s";
inline constexpr std::string_view kTypeHistogram = "H";

struct Metric {
  std::string Type;             // "_type": "L" counter, "s" text, "H" histogram
  std::uint64_t Timestamp = 0;  // "_ts", omitted when 0: Unix seconds of the last write
  MetricValue Value;            // "_value"
};

class Stats {
 public:
  // Whole seconds since the Unix epoch.
  using NowFunc = std::function<std::uint64_t()>;

  Stats();
  explicit Stats(NowFunc now);
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // The record's value; a histogram comes back as a copy, so the caller reads it without racing
  // recordings.
  std::optional<MetricValue> Get(std::string_view name) const;
  void Remove(std::string_view name);
  // Removes the name when its record satisfies the test, in one step under the lock, so no
  // write can slip in between the test and the removal. Tells whether it removed it.
  bool RemoveIf(std::string_view name, const std::function<bool(const Metric&)>& test);
  void Add(std::string_view name, std::uint64_t n);
  void Increment(std::string_view name);
  void Set(std::string_view name, std::uint64_t n);
  void SetText(std::string_view name, std::string text);
  void NewHistogram(std::string_view name);
  // Counted in seconds. A missing name gets a histogram first; a counter or text is left alone.
  void RecordDuration(std::string_view name, std::chrono::nanoseconds d);
  void RecordValue(std::string_view name, double v);

  // One JSON object: names in ascending byte order, each {"_type", "_ts" (omitted when 0),
  // "_value"}, a histogram's value being the base64 text of its binary form.
  errors::Result<std::string> JSONMetrics() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Metric, NameHash, std::equal_to<>>;

  // Puts a fresh record under the name.
  void put(std::string_view name, Metric record);
  void mergePendingLocked() const;

  NowFunc now_;
  mutable std::shared_mutex mutex_;
  mutable Map m;
  // Counts and recordings wait in buffers of the threads that made them until any other use of
  // the store merges them in: the request path then never contends for mutex_.
  std::shared_ptr<PendingWrites> pending_;
};

}  // namespace dravik::stats
