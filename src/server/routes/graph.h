// The graph routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class GraphService {
 public:
  virtual ~GraphService() = default;
};
using GraphServiceFactory = std::function<std::shared_ptr<GraphService>(Server&)>;
extern GraphServiceFactory getGraphService;

}  // namespace dravik::server
