// The file output of a logger: appends lines to one file, rotates it when a write would pass the
// size limit or when an hour has passed, keeps the rotated files as backups named after the
// rotation's Unix seconds, and deletes the oldest backups while they are larger than the limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logger/write_closer.h"

namespace dravik::logger {

class LogFile final : public WriteCloser {
 public:
  // The wall clock that decides the hourly rotation, backup names and which backups are old
  // enough to delete. Empty means the system clock.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Touches no file: the first Write opens or creates it.
  LogFile(std::string path, std::int64_t sizeMiB, Clock clock = {});
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends the bytes whole, rotating first when needed. A write longer than the size limit is
  // refused as "InvalidValue" and leaves the file as it was.
  errors::Result<std::size_t> Write(std::string_view bytes) override;
  // Flushes and closes the current file; a later Write opens it again.
  errors::Status Close() override;

  const std::string& Name() const { return name_; }
  // The limit in bytes for one file and for all backups together.
  std::int64_t Size() const { return size_; }
  // {"file": ..., "size": ...}, each left out when empty.
  std::string JSON() const;

 private:
  // A failure of a step below: an error record, or a plain error known only by its text, which a
  // caller wraps as an outside failure.
  struct Failure;
  template <class T = void>
  using StepResult = std::expected<T, Failure>;

  StepResult<> openFile(std::int64_t pending);
  StepResult<> newFile();
  StepResult<> rotate();
  errors::Status close();
  errors::Status cycleFiles();
  errors::Status trimBackups(std::chrono::system_clock::time_point now);
  std::chrono::system_clock::time_point now() const;

  mutable std::mutex mu_;
  int fd_ = -1;
  const std::string name_;
  const std::int64_t size_;
  std::int64_t length_ = 0;
  std::int64_t next_ = 0;
  Clock clock_;
};

// Makes a log file of the given limit in MiB (100 when 0).
std::shared_ptr<LogFile> NewLogFile(std::string path, std::int64_t sizeMiB, LogFile::Clock clock = {});

}  // namespace dravik::logger
