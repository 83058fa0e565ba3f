// The account's sample rate: how many metric samples per minute reach the service for the
// caller's account over a time range, computed by a fixed ZELK query over the ingestion counters
// in the time-series database and answered in the DF4 form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/lumbra.h"
#include "data/df4_result.h"
#include "data/zelk.h"
#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"
#include "request/context.h"
#include "request/context_keys.h"

namespace dravik::account {

// The request's parameters.
struct ZELKQuery : data::ZELKParameters {
  std::string MetricClass{};        // "metric_class", left out when empty: "M", "H" or "all"

  json::Value ToJSON() const;
};

// Where the defaults of a range come from: the current time and the time zone whose calendar day
// the default range spans (empty: the server's own zone).
struct SampleRateClock {
  std::function<std::chrono::system_clock::time_point()> Now{};
  std::string Zone{};
};

// The parameters of a raw URL query, with the defaults applied; "InvalidValue" for a bad value.
errors::Result<ZELKQuery> parseZELKQuery(std::string_view rawQuery, const SampleRateClock& clock = {});

// The query that runs, for the account and the metric class ("M", "H" or "all").
std::string SampleRateQueryText(std::int32_t accountID, std::string_view metricClass);

// The service's own account, under which the sample-rate query runs; 1 when the setting is absent
// or not a positive 32-bit number.
inline constexpr std::string_view KeySampleRateAccountID = "qorvanta/service/api/service_account_id";
inline constexpr std::int32_t kDefaultSampleRateAccountID = 1;
std::int32_t SampleRateAccountID();

// Whether the user may act on the account with the permission (the account service's check).
using PermissionCheck = std::function<errors::Status(const request::Context& ctx, request::Permissions perm,
                                                     std::int32_t accountID, std::int32_t userID)>;

// What the sample rate runs with; the account service hands over its own.
struct SampleRateDeps {
  std::shared_ptr<Lumbra> Gateway{};  // none: the sample rate is unavailable
  std::shared_ptr<logger::Logger> Log{};
  PermissionCheck CheckPermissions{};
  SampleRateClock Clock{};
  std::int32_t ServiceAccountID = 0;  // 0: the setting
};

// The sample rate of the caller's account for the raw URL query; none when the database answered
// nothing.
errors::Result<std::optional<data::DF4Result>> GetSampleRate(const request::Context& ctx, std::string_view rawQuery,
                                                       const SampleRateDeps& deps);

// The route's answer: an empty array without a result, else the DF4 form when the format is
// empty or "DF4" in any letter case, and the DF1 form for any other format.
errors::Result<json::Value> SampleRateAnswer(const std::optional<data::DF4Result>& result, std::string_view format);

}  // namespace dravik::account
