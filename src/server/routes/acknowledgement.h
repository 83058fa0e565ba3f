// The acknowledgement routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class AcknowledgementService {
 public:
  virtual ~AcknowledgementService() = default;
};
using AcknowledgementServiceFactory = std::function<std::shared_ptr<AcknowledgementService>(Server&)>;
extern AcknowledgementServiceFactory getAcknowledgementService;

}  // namespace dravik::server
