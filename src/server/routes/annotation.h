// The annotation routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class AnnotationService {
 public:
  virtual ~AnnotationService() = default;
};
using AnnotationServiceFactory = std::function<std::shared_ptr<AnnotationService>(Server&)>;
extern AnnotationServiceFactory getAnnotationService;

}  // namespace dravik::server
