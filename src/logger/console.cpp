/*
 * Sends a message to the logger, then formats it a second time for standard error.
 */
#include "logger/console.h"

namespace dravik::logger {

void WriteWithConsole(Log& log, unsigned level, std::string message) {
  log.Write(request::Context(), level, {}, nullptr, message);
  // A level that is not enabled stays off standard error too.
  if (!log.Enabled(level) || IsStderr(log.Out().get())) return;
  const Entry entry = NewEntry(level, log.Type(), log.Service(), std::move(message), {}, nullptr, false);
  (void)Stderr()->Write(entry.String() + "\n");
}

}  // namespace dravik::logger
