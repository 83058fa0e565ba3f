// The e-mail route's view of its service, and the factory that builds one for each request; tests
// put another function in the factory's place.
#pragma once

#include <functional>
#include <memory>

#include "email/message.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class EmailService {
 public:
  virtual ~EmailService() = default;
  // A null message is refused by the service, after its permission check.
  virtual errors::Result<email::Response> SendEmail(const request::Context& ctx, email::Message* msg) = 0;
};
using EmailServiceFactory = std::function<std::shared_ptr<EmailService>(Server&)>;
extern EmailServiceFactory getEmailService;

}  // namespace dravik::server
