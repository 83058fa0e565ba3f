// The stats file: the store's JSON form written on every export, so that the next run of the
// process knows which metric names existed. At start only the names come back, as empty metrics;
// those still empty after the clear-old time are removed by a one-time cleanup task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "stats/stats.h"

namespace dravik::stats {

// The names that loading created again, by kind.
struct RestoredNames {
  std::vector<std::string> counters;
  std::vector<std::string> histograms;
  std::vector<std::string> texts;

  bool Empty() const { return counters.empty() && histograms.empty() && texts.empty(); }
};

// Creates every name of the file that the store lacks, empty, by its one-letter type: "I", "L",
// "i", "l", "n" a counter of 0, "H", "h" an empty histogram, "s" an empty text; other types are
// skipped. A missing or empty file restores nothing. Failures are "Stats" errors: "unable to read
// metrics stats data file" or "unable to decode metrics stats data file".
errors::Result<RestoredNames> LoadStatsFile(Stats& store, const std::string& path);

// Replaces the file's content by the bytes: written to a temporary file beside it, flushed and
// renamed into place, so a reader never sees half a file. A new file gets mode 0644, an existing
// one keeps its mode. Failure: "Stats" "unable to write metrics stats to data file". Callers
// serialise their writes.
errors::Status WriteStatsFile(const std::string& path, std::string_view bytes);

// Removes each restored name that still holds what loading put there: a counter of 0, a
// histogram without bins, an empty text. Anything else is left as it is.
void ClearStaleNames(Stats& store, const RestoredNames& names);

// The one-time cleanup task: waits clearOld once, then clears the stale names. A clearOld of zero
// or less does nothing. Destroying the task stops its wait and skips the cleanup.
class StaleNameCleanup {
 public:
  StaleNameCleanup(std::shared_ptr<Stats> store, RestoredNames names, std::chrono::nanoseconds clearOld);
  StaleNameCleanup(const StaleNameCleanup&) = delete;
  StaleNameCleanup& operator=(const StaleNameCleanup&) = delete;
  ~StaleNameCleanup();

  // Blocks until the task has ended.
  void Wait();

 private:
  void run(std::stop_token stop, std::shared_ptr<Stats> store, RestoredNames names,
           std::chrono::nanoseconds clearOld);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread task_;
};

}  // namespace dravik::stats
