// Where a logger's lines go: a sink that takes whole lines and can be closed. Standard error, a
// log file and the discard writer of the null logger are the three kinds.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "errors/errors.h"

namespace dravik::logger {

class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  // Writes all the bytes in one go; the number written, or why it failed.
  virtual errors::Result<std::size_t> Write(std::string_view bytes) = 0;
  virtual errors::Status Close() = 0;
};

// Throws away everything; closing it does nothing.
class DiscardCloser final : public WriteCloser {
 public:
  errors::Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
  errors::Status Close() override { return {}; }
};

// The process's standard error. Each line goes out in a single write so that lines of several
// writer tasks never mix inside a line. Closing it leaves the descriptor open.
class StderrWriter final : public WriteCloser {
 public:
  errors::Result<std::size_t> Write(std::string_view bytes) override;
  errors::Status Close() override { return {}; }
};

// The writers hold no state, so each logger gets its own: nothing here outlives or depends on
// the order in which static objects are destroyed at exit, when loggers still close.
std::shared_ptr<WriteCloser> Stderr();
std::shared_ptr<WriteCloser> Discard();
bool IsStderr(const WriteCloser* out);
bool IsDiscard(const WriteCloser* out);

}  // namespace dravik::logger
