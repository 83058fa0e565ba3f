// The query-result cache the ZELK and PromQL queries share: the lookup that waits while another
// request runs the same query, the running marker, and the background writer that stores a slow
// run's outcome. The records, keys and log texts are the caller's.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"
#include "request/context.h"

namespace dravik::lumbra {

// The warnings of one operation's cache steps.
struct CacheTexts {
  std::string deleteUndecodable;
  std::string encodeRunning;
  std::string setRunning;
  std::string encodeResult;
  std::string setResult;
  std::string deleteRunning;
};

// The four cache settings, read once per call.
struct CacheSettings {
  std::int32_t expiration = -1;  // negative: nothing is written
  std::chrono::nanoseconds runningWait{0};
  std::int32_t runningExpiration = 16;  // negative: no marker
  std::chrono::nanoseconds minExecution{0};

  static CacheSettings Read();
  bool Writing() const { return expiration >= 0; }
  bool Marking() const { return Writing() && runningExpiration >= 0; }
};

// A value under this size is stored; a longer one is not.
inline constexpr std::size_t kMaxCachedRecord = 1048576;

// The background writers still running; Close waits for them.
class Writers {
 public:
  void Add();
  void Done();
  // True when none is left before the time is up.
  bool Wait(std::chrono::nanoseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

// One query's place in the cache.
struct CacheSite {
  std::shared_ptr<cache::MemcacheClient> mc;
  std::shared_ptr<logger::Logger> log;
  // "procedure", "query" and the like, on every warning. Built only when a warning is written:
  // a warm entry answers without ever needing it. It may read the caller's records, so Keep
  // makes it stand on its own before the site outlives the call.
  std::function<logger::Data()> data;
  const CacheTexts* texts = nullptr;
  CacheSettings settings;  // read once the entry is known to be missing
  std::string key;

  void Warn(const request::Context& ctx, const errors::Error& err, const std::string& message) const;
  void Keep();
};

// The members of a stored outcome, {"response": ..., "error": ..., "running": bool}, in the
// order they stand: null ones are skipped, unknown ones ignored; the response and error values
// are handed over to be moved from. Gives "running"; none for a null document.
errors::Result<bool> readStoredOutcome(std::string_view text,
                                       const std::function<errors::Status(json::Value&)>& response,
                                       const std::function<errors::Status(json::Value&)>& error);

// Finished entries decoded lately, by the text they were read from. A warm entry is read far more
// often than it is written, and one text always decodes to one record, so a text met again skips
// the JSON reader; a rewritten entry has another text and is read anew. Bounded: a few slots,
// chosen by key, each holding one text of limited size.
template <class Entry>
class DecodedEntries {
 public:
  std::shared_ptr<const Entry> Find(std::string_view key, std::string_view text) const {
    const Slot& s = slot(key);
    std::shared_lock lock(s.mu);
    return s.entry && s.text == text ? s.entry : nullptr;
  }
  void Keep(std::string_view key, std::string text, std::shared_ptr<const Entry> entry) {
    if (text.size() > kMaxText) return;
    Slot& s = slot(key);
    std::unique_lock lock(s.mu);
    std::swap(s.text, text);
    std::swap(s.entry, entry);
    lock.unlock();  // the replaced record is freed outside the lock
  }

 private:
  static constexpr std::size_t kSlots = 32;
  static constexpr std::size_t kMaxText = 131072;
  struct Slot {
    mutable std::shared_mutex mu;
    std::string text;
    std::shared_ptr<const Entry> entry;
  };
  const Slot& slot(std::string_view key) const { return slots_[std::hash<std::string_view>{}(key) % kSlots]; }
  Slot& slot(std::string_view key) { return slots_[std::hash<std::string_view>{}(key) % kSlots]; }
  std::array<Slot, kSlots> slots_;
};

// Reads the key until it holds no marker: the finished entry, or none on a miss, a failure (an
// ended context among them) or an entry that does not decode, which is deleted.
template <class Entry>
std::shared_ptr<const Entry> lookupFinished(const request::Context& ctx, const CacheSite& site,
                                            DecodedEntries<Entry>& decoded) {
  while (true) {
    auto item = site.mc->Get(ctx, site.key);
    if (!item) return nullptr;
    if (auto known = decoded.Find(site.key, item->Value)) return known;
    auto entry = Entry::Decode(item->Value);
    if (!entry) {
      if (auto st = site.mc->Delete(ctx, site.key); !st) site.Warn(ctx, st.error(), site.texts->deleteUndecodable);
      return nullptr;
    }
    if (!entry->Running) {
      auto finished = std::make_shared<const Entry>(std::move(*entry));
      decoded.Keep(site.key, std::move(item->Value), finished);
      return finished;
    }
    if (!ctx.Sleep(CacheSettings::Read().runningWait)) return nullptr;
  }
}

// Writes the running marker, when markers are on.
void markRunning(const request::Context& ctx, const CacheSite& site);

// Stores the run's outcome from a task of its own when the run took longer than the minimum and
// its record is short enough; otherwise, or when the run was cancelled by its caller, deletes the
// key so that no marker holds other requests back. The task works under the copied values of the
// request's context, without its deadline.
void startWriter(const request::Context& ctx, CacheSite site, std::shared_ptr<Writers> writers,
                 std::chrono::nanoseconds runTime, bool cancelled, std::function<errors::Result<std::string>()> encode);

}  // namespace dravik::lumbra
