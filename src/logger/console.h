// Failures that end the process must reach the terminal that started it, not only the log file.
#pragma once

#include <string>

#include "logger/log.h"

namespace dravik::logger {

// Writes the message at the level to the logger and, unless the logger's output already is
// standard error, writes the same line to standard error at once.
void WriteWithConsole(Log& log, unsigned level, std::string message);

}  // namespace dravik::logger
