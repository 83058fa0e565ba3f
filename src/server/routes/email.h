// The e-mail routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class EmailService {
 public:
  virtual ~EmailService() = default;
};
using EmailServiceFactory = std::function<std::shared_ptr<EmailService>(Server&)>;
extern EmailServiceFactory getEmailService;

}  // namespace dravik::server
