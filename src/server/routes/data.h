// The data routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class DataService {
 public:
  virtual ~DataService() = default;
};
using DataServiceFactory = std::function<std::shared_ptr<DataService>(Server&)>;
extern DataServiceFactory getDataService;

}  // namespace dravik::server
