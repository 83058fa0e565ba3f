/*
 * Saves metrics text to a file and later brings back the names in it, without their values. A load
 * creates a blank record for each name of a known type and lists the ones it made in
 * RestoredNames. StaleNameCleanup takes that list, waits on its own thread, then removes the
 * records that hold zero, no bins or no text, so names that nothing uses do not linger. Writing
 * goes through a temporary file that replaces the target in one rename, so a reader opening the
 * path gets either the old content or the new.
 */
#include "stats/stats_file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace dravik::stats {

namespace {

constexpr std::string_view kReadFailed = "unable to read metrics stats data file";
constexpr std::string_view kDecodeFailed = "unable to decode metrics stats data file";
constexpr std::string_view kWriteFailed = "unable to write metrics stats to data file";

// Call it right after the failing call, since any later system call may overwrite errno.
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// Reads the whole file; a missing file gives no content and no error.
errors::Result<std::optional<std::string>> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(errors::Wrap(lastError(), errors::ErrStats, std::string(kReadFailed)));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may set errno itself.
      const auto ec = lastError();
      ::close(fd);
      return std::unexpected(errors::Wrap(ec, errors::ErrStats, std::string(kReadFailed)));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

// Gives parse errors and malformed records the same code and message, with the particular cause as
// the wrapped error.
errors::Error decodeFailure(std::string detail) {
  return errors::WrapForeign(errors::Foreign{std::move(detail), {}}, errors::ErrStats, std::string(kDecodeFailed));
}

// The name's one-letter type, or an error when the record is not a metric record. Records that
// are null, or whose type is missing, yield an empty type and are skipped.
errors::Result<std::string> typeOf(const std::string& name, const json::Value& record) {
  if (record.is_null()) return std::string();
  if (!record.is_object()) return std::unexpected(decodeFailure("metric " + name + " is not an object"));
  std::string type;
  if (auto it = record.find("_type"); it != record.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(decodeFailure("metric " + name + ": _type is not a string"));
    type = it->get<std::string>();
  }
  // The timestamp is only checked, not kept: 12 passes, while -1, 1.5 or "12" fails the whole
  // load.
  if (auto it = record.find("_ts"); it != record.end() && !it->is_null() && !it->is_number_unsigned()) {
    return std::unexpected(decodeFailure("metric " + name + ": _ts is not an unsigned integer"));
  }
  return type;
}

// Owns one descriptor and closes it on every early return; a negative value means there is nothing
// to close.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor the caller now answers for.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A write may take fewer bytes than asked: if 60 of 100 are accepted, the view shrinks to the last
// 40 and the loop goes on.
errors::Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::Wrap(lastError(), errors::ErrStats, std::string(kWriteFailed)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

errors::Result<RestoredNames> LoadStatsFile(Stats& store, const std::string& path) {
  RestoredNames restored;
  auto content = readWhole(path);
  if (!content) return std::unexpected(content.error());
  // A missing file and an empty one both count as nothing to restore, not as a failure.
  if (!content->has_value() || (*content)->empty()) return restored;

  auto doc = json::Read(**content);
  if (!doc) return std::unexpected(decodeFailure(doc.error().message));
  if (doc->is_null()) return restored;
  if (!doc->is_object()) return std::unexpected(decodeFailure("the file does not hold a JSON object"));

  // Decode every record before creating anything, so a bad record further on leaves no trace.
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& [name, record] : doc->items()) {
    auto type = typeOf(name, record);
    if (!type) return std::unexpected(type.error());
    named.emplace_back(name, std::move(*type));
  }
  for (const auto& [name, type] : named) {
    // A missing type gives an empty string and is skipped here. A name already in the store keeps
    // its record and stays off the restored lists, so cleanup leaves it alone.
    if (type.size() != 1 || store.Get(name).has_value()) continue;
    // Five integer letters all become counters and both histogram letters a histogram; a name with
    // any other letter is dropped without an error.
    switch (type[0]) {
      case 'I':
      case 'L':
      case 'i':
      case 'l':
      case 'n':
        store.Set(name, 0);
        restored.counters.push_back(name);
        break;
      case 'H':
      case 'h':
        store.NewHistogram(name);
        restored.histograms.push_back(name);
        break;
      case 's':
        store.SetText(name, "");
        restored.texts.push_back(name);
        break;
      default:
        break;
    }
  }
  return restored;
}

errors::Status WriteStatsFile(const std::string& path, std::string_view bytes) {
  // Placed beside the target because rename cannot cross file systems. mkostemp fills in the X
  // characters in place, so temp then holds the real name.
  std::string temp = path + ".tmp-XXXXXX";
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errors::Wrap(lastError(), errors::ErrStats, std::string(kWriteFailed)));

  // Callers pass lastError() as the argument, so the cause is captured before unlink can change
  // errno.
  auto fail = [&temp](std::error_code ec) -> errors::Status {
    ::unlink(temp.c_str());
    return std::unexpected(errors::Wrap(ec, errors::ErrStats, std::string(kWriteFailed)));
  };

  // mkostemp makes the file private; give it the mode the file has, or 0644 for a new one.
  mode_t mode = 0644;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  // Unlike a mode given to open, fchmod is not narrowed by the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(lastError());

  // The error already carries the write message, so it is returned as it is instead of being
  // wrapped again by fail.
  if (auto written = writeAll(fd.get(), bytes); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Flushed before the rename, so that a crash does not leave the final name pointing at content
  // that never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(lastError());
  // Closed by hand because a late write error may show up only here, and the destructor would
  // ignore it.
  if (::close(fd.release()) != 0) return fail(lastError());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(lastError());
  return {};
}

// Each test checks the kind as well as the value, since a name may have been replaced by another
// kind after the load. RemoveIf merges buffered writes first, so a counter restored at 0 with a
// pending Add of 3 is seen as 3 and stays.
void ClearStaleNames(Stats& store, const RestoredNames& names) {
  for (const auto& name : names.counters) {
    store.RemoveIf(name, [](const Metric& record) {
      const auto* counter = std::get_if<std::uint64_t>(&record.Value);
      return counter != nullptr && *counter == 0;
    });
  }
  for (const auto& name : names.histograms) {
    store.RemoveIf(name, [](const Metric& record) {
      const auto* h = std::get_if<std::shared_ptr<qorvantallhist::Histogram>>(&record.Value);
      return h != nullptr && *h && (*h)->BinCount() == 0;
    });
  }
  for (const auto& name : names.texts) {
    store.RemoveIf(name, [](const Metric& record) {
      const auto* text = std::get_if<std::string>(&record.Value);
      return text != nullptr && text->empty();
    });
  }
}

StaleNameCleanup::StaleNameCleanup(std::shared_ptr<Stats> store, RestoredNames names,
                                   std::chrono::nanoseconds clearOld)
    : task_([this, store = std::move(store), names = std::move(names), clearOld](std::stop_token stop) mutable {
        run(std::move(stop), std::move(store), std::move(names), clearOld);
      }) {}

// The stop request cuts the wait short and the names are then left in place; joining keeps the
// members alive until the thread is done with them. After Wait the thread is no longer joinable
// and nothing is left to do.
StaleNameCleanup::~StaleNameCleanup() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void StaleNameCleanup::Wait() {
  // Requests no stop, so it blocks until the full delay has passed and the cleanup has run.
  if (task_.joinable()) task_.join();
}

void StaleNameCleanup::run(std::stop_token stop, std::shared_ptr<Stats> store, RestoredNames names,
                           std::chrono::nanoseconds clearOld) {
  // A zero or negative delay turns the cleanup off rather than running it at once.
  if (clearOld <= std::chrono::nanoseconds::zero() || !store) return;
  {
    std::unique_lock lock(mutex_);
    // Ends at the time or at a stop request, whichever comes first.
    wake_.wait_for(lock, stop, clearOld, [] { return false; });
    // The predicate is always false, so the wait's result cannot tell a timeout from a stop; the
    // token can.
    if (stop.stop_requested()) return;
  }
  ClearStaleNames(*store, names);
}

}  // namespace dravik::stats
