// Logs "request processed" at debug level with a service operation's fields when the operation
// ends, however it ends. The logger, context and fields must outlive the object.
#pragma once

#include "logger/logger.h"
#include "request/context.h"

namespace dravik::logger {

class RequestProcessed {
 public:
  RequestProcessed(Logger& log, const request::Context& ctx, const Data& data) : log_(log), ctx_(ctx), data_(data) {}
  ~RequestProcessed() { log_.Write(ctx_, LvlDebug, ErrorArg(), &data_, "request processed"); }
  RequestProcessed(const RequestProcessed&) = delete;
  RequestProcessed& operator=(const RequestProcessed&) = delete;

 private:
  Logger& log_;
  const request::Context& ctx_;
  const Data& data_;
};

}  // namespace dravik::logger
