#include "logger/logger.h"

#include <exception>

namespace dravik::logger {

void Logger::emitFormatted(const request::Context& ctx, unsigned level, ErrorArg err, const Data* data,
                           fmt::string_view format, fmt::format_args args, bool publish) {
  std::string message;
  try {
    message = fmt::vformat(format, args);
  } catch (const std::exception& ex) {
    // An operand that cannot be written (a null text pointer) must not cost the line.
    message = fmt::format("{} %!(BADFORMAT {})", std::string_view(format.data(), format.size()), ex.what());
  }
  Emit(ctx, level, err, data, std::move(message), publish);
}

}  // namespace dravik::logger
