#include "stats/stats.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "json/json.h"

namespace dravik::stats {

namespace {

std::uint64_t wallClockSeconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// What one thread counted and recorded since the last merge. Its owner and the merging thread
// both take its lock; only a merge makes the owner wait.
struct ThreadBuffer {
  struct Count {
    std::uint64_t Sum = 0;
    std::uint64_t Timestamp = 0;  // of the newest count
  };
  struct Recording {
    std::unique_ptr<qorvantallhist::Histogram> Values;
    std::uint64_t Timestamp = 0;  // of the newest recording
  };
  std::mutex mu;
  std::unordered_map<std::string, Count, NameHash, std::equal_to<>> counts;
  std::unordered_map<std::string, Recording, NameHash, std::equal_to<>> recordings;
};

}  // namespace

struct PendingWrites {
  std::mutex mu;  // guards buffers; taken after the store's lock
  std::vector<std::shared_ptr<ThreadBuffer>> buffers;
};

namespace {

// The calling thread's buffer for the store's pending writes, made on its first write there. A
// thread keeps one per store it writes to; entries of stores that are gone are let go when the
// thread next needs a new one.
ThreadBuffer& bufferOf(const std::shared_ptr<PendingWrites>& pending) {
  struct Entry {
    const PendingWrites* key;
    std::weak_ptr<PendingWrites> owner;  // tells a store apart from a later one at the same address
    std::shared_ptr<ThreadBuffer> buffer;
  };
  thread_local std::vector<Entry> entries;
  for (const Entry& entry : entries)
    if (entry.key == pending.get() && !entry.owner.expired()) return *entry.buffer;
  std::erase_if(entries, [](const Entry& entry) { return entry.owner.expired(); });
  auto buffer = std::make_shared<ThreadBuffer>();
  {
    std::lock_guard lock(pending->mu);
    pending->buffers.push_back(buffer);
  }
  entries.push_back({pending.get(), pending, buffer});
  return *buffer;
}

}  // namespace

Stats::Stats() : Stats(wallClockSeconds) {}

Stats::Stats(NowFunc now)
    : now_(now ? std::move(now) : NowFunc(wallClockSeconds)), pending_(std::make_shared<PendingWrites>()) {}

// Applies what the threads buffered, counts before recordings: a name both counted and recorded
// ends as the counter, as it would have written one by one (a count replaces a histogram, a
// recording leaves a counter alone).
void Stats::mergePendingLocked() const {
  std::vector<std::shared_ptr<ThreadBuffer>> buffers;
  {
    std::lock_guard lock(pending_->mu);
    // A buffer no thread holds any more is merged one last time and forgotten.
    std::erase_if(pending_->buffers, [&](const std::shared_ptr<ThreadBuffer>& buffer) {
      buffers.push_back(buffer);
      return buffer.use_count() == 2;
    });
    if (buffers.empty()) return;
  }
  for (const auto& buffer : buffers) {
    decltype(buffer->counts) counts;
    decltype(buffer->recordings) recordings;
    {
      std::lock_guard lock(buffer->mu);
      counts.swap(buffer->counts);
      recordings.swap(buffer->recordings);
    }
    for (auto& [name, count] : counts) {
      auto it = m.find(name);
      if (it == m.end()) {
        m.emplace(name, Metric{std::string(kTypeCounter), count.Timestamp, count.Sum});
      } else if (auto* old = std::get_if<std::uint64_t>(&it->second.Value)) {
        *old += count.Sum;  // wraps on overflow
        it->second.Timestamp = std::max(it->second.Timestamp, count.Timestamp);
      } else {
        it->second = Metric{std::string(kTypeCounter), count.Timestamp, count.Sum};
      }
    }
    for (auto& [name, recording] : recordings) {
      auto it = m.find(name);
      if (it == m.end()) {
        m.emplace(name, Metric{std::string(kTypeHistogram), recording.Timestamp,
                               std::shared_ptr<qorvantallhist::Histogram>(std::move(recording.Values))});
        continue;
      }
      auto* h = std::get_if<std::shared_ptr<qorvantallhist::Histogram>>(&it->second.Value);
      if (h == nullptr) continue;
      (*h)->Merge(*recording.Values);
      it->second.Timestamp = std::max(it->second.Timestamp, recording.Timestamp);
    }
  }
}

void Stats::put(std::string_view name, Metric record) {
  auto it = m.find(name);
  if (it == m.end()) {
    m.emplace(std::string(name), std::move(record));
  } else {
    it->second = std::move(record);
  }
}

std::optional<MetricValue> Stats::Get(std::string_view name) const {
  std::unique_lock lock(mutex_);
  mergePendingLocked();
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  if (const auto* h = std::get_if<std::shared_ptr<qorvantallhist::Histogram>>(&it->second.Value)) {
    return MetricValue(std::shared_ptr<qorvantallhist::Histogram>((*h)->Copy()));
  }
  return it->second.Value;
}

void Stats::Remove(std::string_view name) {
  std::unique_lock lock(mutex_);
  mergePendingLocked();
  if (auto it = m.find(name); it != m.end()) m.erase(it);
}

bool Stats::RemoveIf(std::string_view name, const std::function<bool(const Metric&)>& test) {
  std::unique_lock lock(mutex_);
  mergePendingLocked();
  auto it = m.find(name);
  if (it == m.end() || !test(it->second)) return false;
  m.erase(it);
  return true;
}

void Stats::Add(std::string_view name, std::uint64_t n) {
  const std::uint64_t now = now_();
  ThreadBuffer& buffer = bufferOf(pending_);
  std::lock_guard lock(buffer.mu);
  auto it = buffer.counts.find(name);
  if (it == buffer.counts.end()) it = buffer.counts.emplace(std::string(name), ThreadBuffer::Count{}).first;
  it->second.Sum += n;  // wraps on overflow
  it->second.Timestamp = now;
}

void Stats::Increment(std::string_view name) { Add(name, 1); }

void Stats::Set(std::string_view name, std::uint64_t n) {
  std::unique_lock lock(mutex_);
  mergePendingLocked();
  put(name, Metric{std::string(kTypeCounter), now_(), n});
}

void Stats::SetText(std::string_view name, std::string text) {
  std::unique_lock lock(mutex_);
  mergePendingLocked();
  put(name, Metric{std::string(kTypeText), now_(), std::move(text)});
}

void Stats::NewHistogram(std::string_view name) {
  std::unique_lock lock(mutex_);
  mergePendingLocked();
  put(name, Metric{std::string(kTypeHistogram), now_(), std::shared_ptr<qorvantallhist::Histogram>(qorvantallhist::New())});
}

namespace {

// Records into the calling thread's histogram of the name, made on its first recording there.
template <class Record>
void recordPending(ThreadBuffer& buffer, std::string_view name, std::uint64_t now, Record&& recordInto) {
  std::lock_guard lock(buffer.mu);
  auto it = buffer.recordings.find(name);
  if (it == buffer.recordings.end())
    it = buffer.recordings.emplace(std::string(name), ThreadBuffer::Recording{qorvantallhist::New(), 0}).first;
  it->second.Timestamp = now;
  recordInto(*it->second.Values);
}

}  // namespace

void Stats::RecordDuration(std::string_view name, std::chrono::nanoseconds d) {
  recordPending(bufferOf(pending_), name, now_(),
                [d](qorvantallhist::Histogram& h) { h.RecordIntScales(d.count(), -9, 1); });
}

void Stats::RecordValue(std::string_view name, double v) {
  recordPending(bufferOf(pending_), name, now_(), [v](qorvantallhist::Histogram& h) { h.RecordValues(1, v); });
}

errors::Result<std::string> Stats::JSONMetrics() const {
  std::unique_lock lock(mutex_);
  mergePendingLocked();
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
