// The data service's view of the time-series gateway. The server's gateway object implements it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "lumbra/promql.h"
#include "lumbra/records.h"
#include "lumbra/zelk.h"
#include "request/context.h"

namespace dravik::data {

// Every method but the destructor is pure virtual, so an implementation must define all of them,
// including those the service does not call. Queries come in as pointers to records the caller
// owns, and texts as views, so an implementation that works on after returning needs its own
// copies.
class Lumbra {
 public:
  virtual ~Lumbra() = default;
  // The account travels beside the query here, whereas the PromQL records carry it inside as
  // AccountID. The service has already matched each stream's check to this account, and the record
  // it passes is a local that ends with its request.
  virtual errors::Result<lumbra::DF4Response> FetchData(const request::Context& ctx, std::int32_t accountID,
                                                        const lumbra::FetchQuery* query) = 0;
  virtual errors::Result<tolvarkit::FindTagsResult> FindTags(const request::Context& ctx, std::int32_t accountID,
                                                             std::string_view query,
                                                             const tolvarkit::FindTagsOptions& options) = 0;
  // The answer's response may still be in the hands of the gateway's cache writer: callers only
  // read it.
  virtual lumbra::ZELKAnswer GetZELKQuery(const request::Context& ctx, const lumbra::ZELKQuery* query) = 0;
  // No account is passed, so whose check this is has to be settled before the call. The same holds
  // for the histogram, rollup and text reads below.
  virtual errors::Result<std::vector<std::string>> GetCheckTags(const request::Context& ctx,
                                                                std::string_view checkUUID) = 0;
  virtual errors::Result<std::vector<lumbra::HistogramValue>> GetHistogramData(
      const request::Context& ctx, std::string_view checkUUID, std::string_view metric,
      std::chrono::nanoseconds period, lumbra::ValueTime start, lumbra::ValueTime end) = 0;
  virtual errors::Result<std::vector<lumbra::RollupAllValue>> GetRollupAllData(
      const request::Context& ctx, std::string_view checkUUID, std::string_view metric,
      std::chrono::nanoseconds period, lumbra::ValueTime start, lumbra::ValueTime end) = 0;
  // Part of the view; the service itself never calls it.
  virtual errors::Result<std::vector<lumbra::RollupValue>> GetRollupData(
      const request::Context& ctx, std::string_view checkUUID, std::string_view metric,
      std::chrono::nanoseconds period, lumbra::ValueTime start, lumbra::ValueTime end,
      std::string_view dataType) = 0;
  // Unlike the histogram and rollup reads, this one takes no period.
  virtual errors::Result<std::vector<lumbra::TextValue>> GetTextData(const request::Context& ctx,
                                                                     std::string_view checkUUID,
                                                                     std::string_view metric, lumbra::ValueTime start,
                                                                     lumbra::ValueTime end) = 0;
  // PromQL-compatible queries through the result cache; the answers are shared the same way.
  virtual lumbra::PromQLAnswer GetPromQLInstantQuery(const request::Context& ctx,
                                                     const lumbra::PromQLInstantQuery* query) = 0;
  // The service has filled an empty Start, End or Step before this call, just as it fills an empty
  // Time for the instant query.
  virtual lumbra::PromQLAnswer GetPromQLRangeQuery(const request::Context& ctx, const lumbra::PromQLRangeQuery* query) = 0;
  virtual lumbra::PromQLAnswer GetPromQLSeriesQuery(const request::Context& ctx,
                                                    const lumbra::PromQLSeriesQuery* query) = 0;
  virtual lumbra::PromQLAnswer GetPromQLLabelQuery(const request::Context& ctx, const lumbra::PromQLLabelQuery* query) = 0;
  // The service refuses an empty label before it gets here. The label is a view of the service's
  // own string, which lasts until the call returns.
  virtual lumbra::PromQLAnswer GetPromQLLabelValuesQuery(const request::Context& ctx, std::string_view label,
                                                         const lumbra::PromQLLabelQuery* query) = 0;
  virtual lumbra::PromQLAnswer GetPromQLMetadataQuery(const request::Context& ctx,
                                                      const lumbra::PromQLMetadataQuery* query) = 0;
};

}  // namespace dravik::data
