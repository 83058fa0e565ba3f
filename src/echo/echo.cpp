/*
 * Returns the caller's text unchanged as a successful result and, at debug level, writes it to the
 * log.
 */
#include "echo/echo.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "logger/log.h"

namespace dravik::echo {

Service::Service(std::shared_ptr<logger::Logger> log)
    : log_(log ? std::move(log) : std::shared_ptr<logger::Logger>(logger::NullLog())) {}

errors::Result<std::string> Service::Echo(const request::Context& ctx, std::string_view msg) const {
  std::string answer(msg);
  // Checked first so that the log data, which copies the text, is built at debug level only.
  if (log_->Enabled(logger::LvlDebug)) {
    const logger::Data data{{"procedure", "Echo"}, {"msg", answer}};
    log_->Write(ctx, logger::LvlDebug, {}, &data, "request processed");
  }
  return answer;
}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log) {
  return std::make_shared<Service>(std::move(log));
}

}  // namespace dravik::echo
