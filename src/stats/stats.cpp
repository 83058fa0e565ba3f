#include "stats/stats.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "json/json.h"

namespace dravik::stats {

namespace {

std::uint64_t wallClockSeconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

const std::uint64_t* counterOf(const Metric& record) { return std::get_if<std::uint64_t>(&record.Value); }

}  // namespace

Stats::Stats() : Stats(wallClockSeconds) {}

Stats::Stats(NowFunc now) : now_(now ? std::move(now) : NowFunc(wallClockSeconds)) {}

void Stats::put(std::string_view name, Metric record) {
  auto it = m.find(name);
  if (it == m.end()) {
    m.emplace(std::string(name), std::move(record));
  } else {
    it->second = std::move(record);
  }
}

std::optional<MetricValue> Stats::Get(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  if (const auto* h = std::get_if<std::shared_ptr<qorvantallhist::Histogram>>(&it->second.Value)) {
    return MetricValue(std::shared_ptr<qorvantallhist::Histogram>((*h)->Copy()));
  }
  return it->second.Value;
}

void Stats::Remove(std::string_view name) {
  std::unique_lock lock(mutex_);
  if (auto it = m.find(name); it != m.end()) m.erase(it);
}

bool Stats::RemoveIf(std::string_view name, const std::function<bool(const Metric&)>& test) {
  std::unique_lock lock(mutex_);
  auto it = m.find(name);
  if (it == m.end() || !test(it->second)) return false;
  m.erase(it);
  return true;
}

void Stats::Add(std::string_view name, std::uint64_t n) {
  std::unique_lock lock(mutex_);
  std::uint64_t value = n;
  if (auto it = m.find(name); it != m.end()) {
    if (const auto* old = counterOf(it->second)) value = *old + n;  // wraps on overflow
  }
  put(name, Metric{std::string(kTypeCounter), now_(), value});
}

void Stats::Increment(std::string_view name) {
  std::unique_lock lock(mutex_);
  std::uint64_t value = 1;
  if (auto it = m.find(name); it != m.end()) {
    if (const auto* old = counterOf(it->second)) value = *old + 1;  // wraps on overflow
  }
  put(name, Metric{std::string(kTypeCounter), now_(), value});
}

void Stats::Set(std::string_view name, std::uint64_t n) {
  std::unique_lock lock(mutex_);
  put(name, Metric{std::string(kTypeCounter), now_(), n});
}

void Stats::SetText(std::string_view name, std::string text) {
  std::unique_lock lock(mutex_);
  put(name, Metric{std::string(kTypeText), now_(), std::move(text)});
}

void Stats::NewHistogram(std::string_view name) {
  std::unique_lock lock(mutex_);
  put(name, Metric{std::string(kTypeHistogram), now_(), std::shared_ptr<qorvantallhist::Histogram>(qorvantallhist::New())});
}

template <class Record>
void Stats::record(std::string_view name, Record&& recordInto) {
  std::unique_lock lock(mutex_);
  auto it = m.find(name);
  if (it == m.end()) {
    it = m.emplace(std::string(name), Metric{std::string(kTypeHistogram), 0,
                                             std::shared_ptr<qorvantallhist::Histogram>(qorvantallhist::New())})
             .first;
  }
  auto* h = std::get_if<std::shared_ptr<qorvantallhist::Histogram>>(&it->second.Value);
  if (h == nullptr) return;
  it->second.Timestamp = now_();
  recordInto(**h);
}

void Stats::RecordDuration(std::string_view name, std::chrono::nanoseconds d) {
  record(name, [d](qorvantallhist::Histogram& h) { h.RecordIntScales(d.count(), -9, 1); });
}

void Stats::RecordValue(std::string_view name, double v) {
  record(name, [v](qorvantallhist::Histogram& h) { h.RecordValues(1, v); });
}

errors::Result<std::string> Stats::JSONMetrics() const {
  std::shared_lock lock(mutex_);
  std::vector<const Map::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& entry : m) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  std::string out = "{";
  for (const auto* entry : entries) {
    const Metric& record = entry->second;
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, entry->first);
    out += ":{\"_type\":";
    json::AppendQuoted(out, record.Type);
    if (record.Timestamp != 0) fmt::format_to(std::back_inserter(out), ",\"_ts\":{}", record.Timestamp);
    out += ",\"_value\":";
    if (const auto* counter = std::get_if<std::uint64_t>(&record.Value)) {
      fmt::format_to(std::back_inserter(out), "{}", *counter);
    } else if (const auto* text = std::get_if<std::string>(&record.Value)) {
      json::AppendQuoted(out, *text);
    } else {
      const auto& h = std::get<std::shared_ptr<qorvantallhist::Histogram>>(record.Value);
      // Recording needs the store's exclusive lock, so the histogram holds still while it is read.
      auto encoded = h->MarshalJSON();
      if (!encoded) {
        return std::unexpected(errors::New(errors::ErrStats, fmt::format("json marshal: {}: {}", entry->first,
                                                                         encoded.error().message)));
      }
      out += *encoded;
    }
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace dravik::stats
