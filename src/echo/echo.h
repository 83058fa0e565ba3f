// The echo service: hands a request's text back, so a caller can see that its credentials and the
// route work end to end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logger/logger.h"
#include "request/context.h"

namespace dravik::echo {

class Service {
 public:
  explicit Service(std::shared_ptr<logger::Logger> log);

  // Gives the message back; never fails.
  errors::Result<std::string> Echo(const request::Context& ctx, std::string_view msg) const;

 private:
  std::shared_ptr<logger::Logger> log_;
};

// A missing logger becomes the null logger.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log);

}  // namespace dravik::echo
