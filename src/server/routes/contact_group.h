// The contact group routes' view of their service, and the factory that builds one for each
// request; tests put another function in the factory's place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "contact_group/contact_group.h"
#include "contact_group/service.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class ContactGroupService {
 public:
  virtual ~ContactGroupService() = default;
  virtual errors::Result<std::int64_t> DeleteContactGroup(const request::Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<contact_group::ContactGroup> GetContactGroupByID(const request::Context& ctx,
                                                                          std::int32_t id) = 0;
  virtual errors::Result<contact_group::ContactGroupList> GetContactGroups(const request::Context& ctx,
                                                                           std::string_view rawQuery) = 0;
  virtual errors::Result<contact_group::ContactGroup> SaveContactGroup(const request::Context& ctx,
                                                                       contact_group::ContactGroup& group) = 0;
};
using ContactGroupServiceFactory = std::function<std::shared_ptr<ContactGroupService>(Server&)>;
extern ContactGroupServiceFactory getContactGroupService;

}  // namespace dravik::server
