// The contact group routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class ContactGroupService {
 public:
  virtual ~ContactGroupService() = default;
};
using ContactGroupServiceFactory = std::function<std::shared_ptr<ContactGroupService>(Server&)>;
extern ContactGroupServiceFactory getContactGroupService;

}  // namespace dravik::server
