// The metric service's view of the time-series gateway: the tag search on the cluster of the
// request's account. The server's gateway object implements it.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/errors.h"
#include "request/context.h"
#include "tolvarkit/tags.h"

namespace dravik::metric {

class Lumbra {
 public:
  virtual ~Lumbra() = default;
  virtual void Close() = 0;
  // The account's metrics matching the tag query; failures as the gateway reports them.
  virtual errors::Result<tolvarkit::FindTagsResult> FindTags(const request::Context& ctx, std::int32_t accountID,
                                                             std::string_view query,
                                                             const tolvarkit::FindTagsOptions& options) = 0;
};

}  // namespace dravik::metric
