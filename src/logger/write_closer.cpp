/*
 * Writes log bytes to standard error, and makes the stderr and discard sinks or tells them apart
 * behind their base pointer.
 */
#include "logger/write_closer.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace dravik::logger {

errors::Result<std::size_t> StderrWriter::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The call may take fewer bytes than offered: if 60 of 100 go out, done is 60 and the next
    // round sends the last 40.
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::Wrap(std::error_code(errno, std::generic_category()), errors::ErrLog,
                                          "unable to write to standard error"));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::shared_ptr<WriteCloser> Stderr() { return std::make_shared<StderrWriter>(); }

std::shared_ptr<WriteCloser> Discard() { return std::make_shared<DiscardCloser>(); }

// A null pointer gives false.
bool IsStderr(const WriteCloser* out) { return dynamic_cast<const StderrWriter*>(out) != nullptr; }

bool IsDiscard(const WriteCloser* out) { return dynamic_cast<const DiscardCloser*>(out) != nullptr; }

}  // namespace dravik::logger
