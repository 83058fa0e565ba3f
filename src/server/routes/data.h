// The data routes' view of their service (ZELK queries and metric data), and the factory that
// builds one for each request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/data_query.h"
#include "data/df4_result.h"
#include "data/fetch.h"
#include "data/promql.h"
#include "data/zelk.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::data {
class Service;
}
namespace dravik::cache {
class ReadAhead;
}

namespace dravik::server {

class Server;
class Request;

class DataService {
 public:
  virtual ~DataService() = default;
  virtual errors::Result<std::optional<data::DF4Result>> FetchData(const request::Context& ctx,
                                                                    const data::FetchQuery& q) = 0;
  virtual errors::Result<std::optional<std::vector<data::GraphResult>>> FetchDataGraph(const request::Context& ctx,
                                                                                       const data::FetchQuery& q) = 0;
  // cached: the gateway took its answer (a failure too) from its result cache. read: the query
  // string as the route read it already, if it did.
  virtual errors::Result<std::optional<data::DF4Result>> GetZELK(const request::Context& ctx,
                                                                  std::string_view rawQuery, bool& cached,
                                                                  std::optional<data::ZELKQuery> read) = 0;
  virtual errors::Result<data::Result> GetData(const request::Context& ctx, std::int32_t checkID,
                                               std::string_view metric, std::string_view rawQuery) = 0;
  virtual errors::Result<data::Result> GetDataByUUID(const request::Context& ctx, std::string_view checkUUID,
                                                     std::string_view metric, std::string_view rawQuery) = 0;

  // PromQL-compatible queries: the envelope, the cached flag and the failure (the routes answer a
  // PromQLError in its own form).
  virtual data::PromQLAnswer GetPromQLInstantQuery(const request::Context& ctx, data::PromQLInstantQuery* q) = 0;
  virtual data::PromQLAnswer GetPromQLRangeQuery(const request::Context& ctx, data::PromQLRangeQuery* q) = 0;
  virtual data::PromQLAnswer GetPromQLSeriesQuery(const request::Context& ctx, data::PromQLSeriesQuery* q) = 0;
  virtual data::PromQLAnswer GetPromQLLabelQuery(const request::Context& ctx, data::PromQLLabelQuery* q) = 0;
  virtual data::PromQLAnswer GetPromQLLabelValuesQuery(const request::Context& ctx, std::string_view label,
                                                       data::PromQLLabelQuery* q) = 0;
  virtual data::PromQLAnswer GetPromQLMetadataQuery(const request::Context& ctx, data::PromQLMetadataQuery* q) = 0;
};
using DataServiceFactory = std::function<std::shared_ptr<DataService>(Server&)>;
extern DataServiceFactory getDataService;
// The route's result-cache entry offered to the authentication stage's read of the account's cluster,
// so that both take one round trip: the stage knows the account, the route the key. Withdrawn when
// the route is done; until then the key function may read the request.
class ResultReadAhead {
 public:
  ResultReadAhead(Request& r, std::function<std::optional<std::string>(std::int32_t accountID)> keyOf);
  ~ResultReadAhead();
  ResultReadAhead(const ResultReadAhead&) = delete;
  ResultReadAhead& operator=(const ResultReadAhead&) = delete;

 private:
  std::shared_ptr<cache::ReadAhead> ahead_;
};

// The routes' view of a data service, as the factory hands it out.
std::shared_ptr<DataService> adaptDataService(std::shared_ptr<data::Service> svc);

}  // namespace dravik::server
