// The parameters of a sample-rate request, the query text that runs, and the setting naming the
// service's own account.
#include <stdexcept>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/sample_rate.h"
#include "config/store.h"
#include "toolkit/ascii_text.h"
#include "toolkit/checked_time.h"
#include "toolkit/time_zone.h"
#include "toolkit/url_query.h"

namespace dravik::account {
namespace {

// Turns a raw query string into a complete set of sample-rate parameters and builds the search
// text for one account. Parsing lower-cases each parameter name and hands it to apply, which
// offers it to the shared ZELK handling first and looks at metric_class only when that gives no
// answer. An empty value list changes nothing, and other names pass without error. Defaults are
// filled in after the loop, with the end settled before the start because the start is derived
// from it.
errors::Status apply(ZELKQuery& q, const std::string& name, const std::vector<std::string>& values) {
  if (values.empty()) return {};
  if (auto st = data::applyZELKParameter(q, name, values)) return *st;
  if (name == "metric_class") {
    const std::string cls = toolkit::ToLowerASCII(values.front());
    if (cls == "m") {
      q.MetricClass = "M";
    } else if (cls == "h") {
      q.MetricClass = "H";
    } else if (cls == "all") {
      q.MetricClass = "all";
    } else {
      return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid query metric_class value"));
    }
  }
  return {};
}

// The same wall-clock time one calendar day earlier in the zone.
errors::Result<std::int64_t> dayBefore(std::int64_t end, const std::string& zoneName) {
  // The calendar arithmetic below counts days in 32 bits; an end far beyond the clock's range
  // (about the years 1677 to 2262) would overflow it, so it is refused.
  if (!toolkit::UnixTime(end)) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid query end value"));
  try {
    const date::time_zone* zone = zoneName.empty() ? toolkit::CurrentZone() : toolkit::LocateZone(zoneName);
    // The day is subtracted in local time, so the gap is not fixed at 86400 seconds: when the
    // clocks went forward in between, the start lies 82800 seconds before the end, and when they
    // went back, 90000.
    const auto local = zone->to_local(date::sys_seconds{std::chrono::seconds{end}});
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd{day};
    const auto earlier = date::local_days{ymd} - date::days{1} + (local - day);
    // The earlier wall-clock time may occur twice or not at all around a clock change. Naming a
    // choice keeps to_sys from throwing there: a repeated time gives its first occurrence.
    return zone->to_sys(earlier, date::choose::earliest).time_since_epoch().count();
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrap(e, errors::ErrServer, "unable to read the server time zone"));
  }
}

}  // namespace

json::Value ZELKQuery::ToJSON() const {
  json::Value out = json::Value::object();
  AddJSON(out);
  if (!MetricClass.empty()) out["metric_class"] = MetricClass;
  return out;
}

errors::Result<ZELKQuery> parseZELKQuery(std::string_view rawQuery, const SampleRateClock& clock) {
  auto values = toolkit::ParseQuery(rawQuery);
  if (!values) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{values.error().message, {}}, errors::ErrInvalidValue,
                                               "invalid query " + std::string(rawQuery)));
  }
  ZELKQuery q;
  for (const auto& [name, list] : *values) {
    if (auto st = apply(q, toolkit::ToLowerASCII(name), list); !st) return std::unexpected(st.error());
  }
  if (q.Period == 0) q.Period = 60;
  if (q.End == 0) {
    const auto now = clock.Now ? clock.Now() : std::chrono::system_clock::now();
    // Steps back a minute, then down to a whole minute: a clock at 1000 gives 940, and the next
    // line takes off 40 to reach 900. Adding 60 before the second remainder keeps this rounding
    // downward for negative seconds too.
    const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() - 60;
    q.End = seconds - ((seconds % 60) + 60) % 60;
  }
  // Zero stands for "not given", and a start after the end is replaced, not refused. A start equal
  // to the end is kept.
  if (q.Start == 0 || q.Start > q.End) {
    auto start = dayBefore(q.End, clock.Zone);
    if (!start) return std::unexpected(start.error());
    q.Start = *start;
  }
  if (q.MetricClass.empty()) q.MetricClass = "all";
  return q;
}

std::string SampleRateQueryText(std::int32_t accountID, std::string_view metricClass) {
  std::string condition = "not(tavo-message-type:*)";
  // Only the exact capitals that apply stores select a type; "all" and other values keep the
  // negated condition.
  if (metricClass == "H" || metricClass == "M") condition = "tavo-message-type:" + std::string(metricClass);
  return fmt::format(
      "find:counter(\"ingress_traffic\", \"and(units:messages,qorvanta-account-id:{},{},tavo-module:raw_ingestor)\", "
      "limit=300) | group_by:sum(\"qorvanta-account-id\") | each:mul(60)",
      accountID, condition);
}

std::int32_t SampleRateAccountID() {
  if (!config::GetValue(KeySampleRateAccountID)) return kDefaultSampleRateAccountID;
  const std::int64_t id = config::GetInt64(KeySampleRateAccountID);
  // The range is checked before narrowing, so 2147483648 yields the default and does not wrap to a
  // negative ID.
  return id > 0 && id <= INT32_MAX ? static_cast<std::int32_t>(id) : kDefaultSampleRateAccountID;
}

}  // namespace dravik::account
