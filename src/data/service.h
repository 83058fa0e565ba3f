// The data service: an account's metric data through the time-series gateway, built anew for
// every request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "data/data_query.h"
#include "data/df4_result.h"
#include "data/fetch.h"
#include "data/lumbra.h"
#include "data/promql.h"
#include "data/zelk.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::cache {
class MemcacheClient;
}
namespace dravik::logger {
class Logger;
}
namespace dravik::stats {
class Telemetry;
}

namespace dravik::data {

// The gateway's result-cache keys of a request's query for the account, as the service will ask for
// them; none when the query does not parse. A caller reads the entry ahead with them.
std::optional<std::string> ZELKResultKey(std::string_view rawQuery, std::int32_t accountID,
                                         std::chrono::system_clock::time_point now);
// The same from the query string as readZELKQuery read it.
std::string ZELKResultKey(const ZELKQuery& read, std::int32_t accountID, std::chrono::system_clock::time_point now);
std::string PromQLInstantResultKey(PromQLInstantQuery q, std::int32_t accountID,
                                   std::chrono::system_clock::time_point now);

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Service {
 public:
  Service(std::shared_ptr<logger::Logger> log, std::shared_ptr<Lumbra> gateway,
          std::shared_ptr<cache::MemcacheClient> cache);

  // The result, none when the gateway had none. cached tells whether the gateway took its answer
  // (a failure too) from its result cache. read: the query string as readZELKQuery read it, when
  // the caller did already (it is not read again).
  errors::Result<std::optional<DF4Result>> GetZELK(const request::Context& ctx, std::string_view rawQuery, bool& cached,
                                                   std::optional<ZELKQuery> read = std::nullopt);

  // One metric's stored data, the check named by its id or its UUID.
  errors::Result<Result> GetData(const request::Context& ctx, std::int32_t checkID, std::string_view metric,
                                 std::string_view rawQuery);
  errors::Result<Result> GetDataByUUID(const request::Context& ctx, std::string_view checkUUID,
                                       std::string_view metric, std::string_view rawQuery);
  errors::Result<Result> getData(const request::Context& ctx, Query q, const NumericFormat& format);
  // The check's id once the check is known to be the account's; "NotFound" otherwise.
  errors::Result<std::int32_t> verifyCheckAccount(const request::Context& ctx, std::string_view checkUUID,
                                                  std::int32_t accountID);

  // A DF4 fetch once every stream's check is known to be the account's; none when the database
  // answered nothing.
  errors::Result<std::optional<DF4Result>> FetchData(const request::Context& ctx, const FetchQuery& q);
  // The fetch as graph series; none without a result.
  errors::Result<std::optional<std::vector<GraphResult>>> FetchDataGraph(const request::Context& ctx,
                                                                         const FetchQuery& q);
  // PromQL-compatible queries. The record is stamped with the caller's account and, for the
  // instant and range queries, the default times; a missing record is refused.
  PromQLAnswer GetPromQLInstantQuery(const request::Context& ctx, PromQLInstantQuery* query);
  PromQLAnswer GetPromQLRangeQuery(const request::Context& ctx, PromQLRangeQuery* query);
  PromQLAnswer GetPromQLSeriesQuery(const request::Context& ctx, PromQLSeriesQuery* query);
  PromQLAnswer GetPromQLLabelQuery(const request::Context& ctx, PromQLLabelQuery* query);
  PromQLAnswer GetPromQLLabelValuesQuery(const request::Context& ctx, std::string_view label, PromQLLabelQuery* query);
  PromQLAnswer GetPromQLMetadataQuery(const request::Context& ctx, PromQLMetadataQuery* query);

  void SetClock(Clock clock) { clock_ = std::move(clock); }

 private:
  std::chrono::system_clock::time_point now() const;
  // The account of a caller allowed to read, once the service has a gateway.
  errors::Result<std::int32_t> readerAccount(const request::Context& ctx) const;
  errors::Result<Result> getNumericData(const request::Context& ctx, const Query& q, const NumericFormat& format);
  errors::Result<Result> getHistogramData(const request::Context& ctx, const Query& q);
  errors::Result<Result> getTextData(const request::Context& ctx, const Query& q);

  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<Lumbra> lumbra_;
  std::shared_ptr<cache::MemcacheClient> cache_;
  Clock clock_{};
};

// No service without a gateway view; the telemetry bundle is not kept.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<Lumbra> gateway,
                                    std::shared_ptr<cache::MemcacheClient> cache,
                                    std::shared_ptr<stats::Telemetry> tel = nullptr);

}  // namespace dravik::data
