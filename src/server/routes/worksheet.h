// The worksheet routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class WorksheetService {
 public:
  virtual ~WorksheetService() = default;
};
using WorksheetServiceFactory = std::function<std::shared_ptr<WorksheetService>(Server&)>;
extern WorksheetServiceFactory getWorksheetService;

}  // namespace dravik::server
