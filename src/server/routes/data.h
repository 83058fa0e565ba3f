// The data routes' view of their service (ZELK queries and metric data), and the factory that
// builds one for each request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "data/df4_result.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class DataService {
 public:
  virtual ~DataService() = default;
  // cached: the gateway took its answer (a failure too) from its result cache.
  virtual errors::Result<std::optional<data::DF4Result>> GetZELK(const request::Context& ctx,
                                                                  std::string_view rawQuery, bool& cached) = 0;
};
using DataServiceFactory = std::function<std::shared_ptr<DataService>(Server&)>;
extern DataServiceFactory getDataService;

}  // namespace dravik::server
