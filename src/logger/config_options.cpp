/*
 * Gathers the logging settings from the configuration getters into one Options record, which New
 * without arguments passes on to the New that takes options.
 */
#include "config/keys_service.h"
#include "logger/log.h"

namespace dravik::logger {

Options ConfigOptions() {
  Options options;
  options.Level = config::LogLevel();
  options.Name = config::LogName();
  options.File = config::LogFile();
  options.SizeMiB = config::LogSize();
  options.Workers = config::LogWorkers();
  options.Channel = config::LogChannel();
  return options;
}

std::shared_ptr<Log> New() { return New(ConfigOptions()); }

}  // namespace dravik::logger
