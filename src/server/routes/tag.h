// The tag routes' view of their service, and the factory that builds one for each request; tests
// put another function in the factory's place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "errors/errors.h"
#include "request/context.h"
#include "tag/tag.h"

namespace dravik::server {

class Server;

class TagService {
 public:
  virtual ~TagService() = default;
  virtual errors::Result<std::int64_t> DeleteTag(const request::Context& ctx, std::string_view tag) = 0;
  virtual errors::Result<tag::Tags> GetTags(const request::Context& ctx, std::string_view rawQuery) = 0;
};
using TagServiceFactory = std::function<std::shared_ptr<TagService>(Server&)>;
extern TagServiceFactory getTagService;

}  // namespace dravik::server
