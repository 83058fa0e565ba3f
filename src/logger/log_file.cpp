/*
 * Appends log lines to a size-limited file and turns full or hour-old files into backups. Write
 * opens the file on demand, rotates for size and then for time, and only then appends. A rotation
 * closes the descriptor, and newFile moves the old file aside through cycleFiles, which also trims
 * the backups, before it creates the next one. The descriptor, the length and the next due time
 * are guarded by the mutex that Write and Close take; the private steps rely on their caller for
 * it.
 */
#include "logger/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace dravik::logger {

// The text form comes from newFile when moving the old file aside fails; Write turns either form
// into a wrapped record through wrapFailure.
struct LogFile::Failure {
  // An error record, or the text of a plain error.
  std::variant<errors::Error, std::string> cause;
};

namespace {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kHour = 3600;

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t unixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Reads errno as it stands, so call it before any other system call can overwrite the value.
std::error_code lastError() { return {errno, std::generic_category()}; }

// The default argument is evaluated at the call, so the record carries the place of the failing
// step and not of this helper.
errors::Error wrapErrno(std::string message, std::source_location where = std::source_location::current()) {
  return errors::Wrap(lastError(), errors::ErrLog, std::move(message), where);
}

SysTime modificationTime(const struct stat& st) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Whether a directory entry's name is the log's own backup: the file's name, a dot and digits.
bool isOwnBackup(std::string_view entry, std::string_view base) {
  // Decides what trimBackups may delete. For base "app.log", "app.log.1700000000" matches, while
  // "app.log." has no digits and "app.log.1.gz" has other characters after the dot.
  if (entry.size() <= base.size() + 1 || !entry.starts_with(base) || entry[base.size()] != '.') return false;
  std::string_view digits = entry.substr(base.size() + 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t limitBytes(std::int64_t sizeMiB) {
  // A limit that is not positive would refuse every line; the built-in 100 MiB stands for it.
  if (sizeMiB <= 0) sizeMiB = 100;
  // The product would overflow here, so the limit is capped at the largest value; a normal 500
  // gives 524288000 bytes.
  if (sizeMiB > std::numeric_limits<std::int64_t>::max() / kMiB) return std::numeric_limits<std::int64_t>::max();
  return sizeMiB * kMiB;
}

}  // namespace

namespace {

errors::Error wrapFailure(const std::variant<errors::Error, std::string>& cause, std::string message,
                          std::source_location where = std::source_location::current()) {
  if (const auto* record = std::get_if<errors::Error>(&cause)) {
    return errors::Wrap(*record, errors::ErrLog, std::move(message), where);
  }
  return errors::WrapForeign(errors::Foreign{std::get<std::string>(cause), {}}, errors::ErrLog, std::move(message),
                             where);
}

}  // namespace

// Integer division drops the part of the hour already gone: made at 10:25 UTC, the file is first
// due at 11:00.
LogFile::LogFile(std::string path, std::int64_t sizeMiB, Clock clock)
    : name_(std::move(path)), size_(limitBytes(sizeMiB)), clock_(std::move(clock)) {
  // The first hourly rotation falls due at the next full hour.
  next_ = unixSeconds(now()) / kHour * kHour + kHour;
}

// Takes no lock, since no other thread may still use an object being destroyed; a close error has
// nowhere to go.
LogFile::~LogFile() { (void)close(); }

std::shared_ptr<LogFile> NewLogFile(std::string path, std::int64_t sizeMiB, LogFile::Clock clock) {
  return std::make_shared<LogFile>(std::move(path), sizeMiB, std::move(clock));
}

std::chrono::system_clock::time_point LogFile::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

errors::Result<std::size_t> LogFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const auto pending = static_cast<std::int64_t>(bytes.size());
  // Checked before the file is opened or rotated, because even an empty file could not hold these
  // bytes.
  if (pending > size_) {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, "unable to write, value exceeds maximum log file size"));
  }
  if (fd_ < 0) {
    if (auto opened = openFile(pending); !opened) {
      return std::unexpected(wrapFailure(opened.error().cause, "unable to open log file"));
    }
  }
  // Filling the limit exactly is allowed: with a limit of 1000 and a length of 900, 100 bytes
  // still fit and 101 rotate first.
  if (pending + length_ > size_) {
    if (auto rotated = rotate(); !rotated) {
      return std::unexpected(wrapFailure(rotated.error().cause, "unable to rotate log file"));
    }
  }
  const std::int64_t seconds = unixSeconds(now());
  if (seconds >= next_) {
    if (auto rotated = rotate(); !rotated) {
      return std::unexpected(wrapFailure(rotated.error().cause, "unable to rotate log file"));
    }
    // Later due times count from this write, not from the full hour: a rotation at 11:07 makes the
    // next due at 12:07. A failed rotation returns before this, so the next write tries again.
    next_ = seconds + kHour;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The bytes written before the failure are in the file, so they must count toward its size.
      length_ += static_cast<std::int64_t>(done);
      return std::unexpected(wrapErrno("unable to write to log file"));
    }
    done += static_cast<std::size_t>(n);
  }
  length_ += static_cast<std::int64_t>(done);
  return done;
}

errors::Status LogFile::Close() {
  std::lock_guard lock(mu_);
  return close();
}

std::string LogFile::JSON() const {
  json::Value v = json::Value::object();
  if (!name_.empty()) v["file"] = name_;
  if (size_ != 0) v["size"] = size_;
  return json::Write(v);
}

LogFile::StepResult<> LogFile::openFile(std::int64_t pending) {
  struct stat st {};
  if (::stat(name_.c_str(), &st) != 0) {
    if (errno == ENOENT) return newFile();
    return std::unexpected(Failure{wrapErrno("unable to retrieve log file information")});
  }
  // No descriptor is open at this point, so rotate's close does nothing and newFile moves the
  // existing file aside.
  if (static_cast<std::int64_t>(st.st_size) + pending >= size_) return rotate();
  int fd = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that exists but cannot be opened for appending is turned into a backup, and a fresh one
  // takes its name.
  if (fd < 0) return newFile();
  fd_ = fd;
  length_ = static_cast<std::int64_t>(st.st_size);
  return {};
}

LogFile::StepResult<> LogFile::newFile() {
  const fs::path dir = fs::path(name_).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Failure{errors::Wrap(ec, errors::ErrLog, "unable to create log directory")});
  }
  struct stat st {};
  if (::stat(name_.c_str(), &st) == 0) {
    if (auto cycled = cycleFiles(); !cycled) {
      return std::unexpected(Failure{"can't rename log file: " + cycled.error().Text()});
    }
  }
  int fd = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Failure{wrapErrno("unable to create new log file")});
  fd_ = fd;
  length_ = 0;
  return {};
}

// If newFile fails after the close, no descriptor is held and the next Write starts again from
// openFile.
LogFile::StepResult<> LogFile::rotate() {
  if (auto closed = close(); !closed) return std::unexpected(Failure{closed.error()});
  return newFile();
}

errors::Status LogFile::close() {
  if (fd_ < 0) return {};
  // Cleared before the system calls, so a failure cannot lead to a second close of a number the
  // system may have given out again.
  const int fd = std::exchange(fd_, -1);
  // A file that cannot be synchronised (a device or pipe) has nothing to flush.
  const bool flushed = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
  // Saved now because the close below may change errno. The descriptor is closed even when the
  // flush failed, and a close error is the one reported.
  const std::error_code flushError = lastError();
  if (::close(fd) != 0) return std::unexpected(wrapErrno("unable to close log file"));
  if (!flushed) return std::unexpected(errors::Wrap(flushError, errors::ErrLog, "unable to flush log file"));
  return {};
}

errors::Status LogFile::cycleFiles() {
  const SysTime moment = now();
  const std::string backup = name_ + "." + std::to_string(unixSeconds(moment));
  struct stat st {};
  // Two rotations in the same second want the same name, and a rename would replace the earlier
  // backup. That one first moves to a nanosecond suffix, which still counts as a backup because it
  // is all digits.
  if (::stat(backup.c_str(), &st) == 0) {
    const std::string older = name_ + "." + std::to_string(unixNanos(moment));
    if (::rename(backup.c_str(), older.c_str()) != 0) {
      return std::unexpected(wrapErrno("unable to rename existing backup log file"));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(wrapErrno("unable to stat existing backup log file"));
  }
  if (::rename(name_.c_str(), backup.c_str()) != 0) return std::unexpected(wrapErrno("unable to backup log file"));
  return trimBackups(moment);
}

errors::Status LogFile::trimBackups(SysTime now) {
  const fs::path path(name_);
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string base = path.filename().string();
  // Each pass lists the directory afresh and removes at most one file. With a limit of 100 MiB and
  // backups of 60, 30 and 20, oldest first, the total of 110 costs the oldest; the next pass finds
  // 50 and stops.
  for (;;) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string entry = it->path().filename().string();
      if (entry == base || isOwnBackup(entry, base)) names.push_back(std::move(entry));
    }
    if (ec) return std::unexpected(errors::Wrap(ec, errors::ErrLog, "unable to list backup log file"));
    std::sort(names.begin(), names.end());

    std::int64_t total = 0;
    std::optional<std::string> oldest;
    SysTime oldestTime{};
    for (const std::string& entry : names) {
      const std::string full = (dir / entry).string();
      struct stat st {};
      if (::stat(full.c_str(), &st) != 0) {
        return std::unexpected(wrapErrno("unable to get info about backup log file"));
      }
      if (S_ISDIR(st.st_mode)) continue;
      total += static_cast<std::int64_t>(st.st_size);
      const SysTime modified = modificationTime(st);
      // The current file counts toward the total but is not a candidate, and neither is a backup
      // modified later than the clock's present moment.
      if (entry != base && modified <= now && (!oldest || modified <= oldestTime)) {
        oldest = full;
        oldestTime = modified;
      }
    }
    // Without a candidate the trim succeeds even above the limit, which also ends the loop.
    if (total <= size_ || !oldest) return {};
    if (::unlink(oldest->c_str()) != 0) return std::unexpected(wrapErrno("unable to remove backup log file"));
  }
}

}  // namespace dravik::logger
