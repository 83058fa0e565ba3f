// The parameters of a sample-rate request, the query text that runs, and the setting naming the
// service's own account.
#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/sample_rate.h"
#include "config/store.h"
#include "toolkit/url_query.h"

namespace dravik::account {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A base-10 signed 64-bit number with an optional sign; the failure names the text as the number
// parser does.
std::expected<std::int64_t, std::string> parseInt64(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.starts_with('+') || (text.starts_with('+') && digits.starts_with('-'))) digits = {};
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [at, ec] = std::from_chars(digits.data(), end, value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(fmt::format("parsing \"{}\": value out of range", text));
  if (digits.empty() || ec != std::errc() || at != end) {
    return std::unexpected(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  return value;
}

// Sets the field from the first value; an empty value leaves it.
errors::Status applyNumber(const std::vector<std::string>& values, std::int64_t& field, std::string_view name) {
  const std::string_view text = trim(values.front());
  if (text.empty()) return {};
  auto parsed = parseInt64(text);
  if (!parsed) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{parsed.error(), {}}, errors::ErrInvalidValue,
                                               fmt::format("invalid query {} value", name)));
  }
  field = *parsed;
  return {};
}

errors::Status apply(ZELKQuery& q, const std::string& name, const std::vector<std::string>& values) {
  if (values.empty()) return {};
  const std::string& first = values.front();
  if (name == "q" || name == "query") {
    std::string joined;
    for (const auto& v : values) {
      if (!joined.empty() || &v != &values.front()) joined += ' ';
      joined += v;
    }
    q.Query = std::move(joined);
  } else if (name == "start") {
    return applyNumber(values, q.Start, "start");
  } else if (name == "end") {
    return applyNumber(values, q.End, "end");
  } else if (name == "period") {
    return applyNumber(values, q.Period, "period");
  } else if (name == "_timeout") {
    return applyNumber(values, q.Timeout, "_timeout");
  } else if (name == "min_prefill") {
    return applyNumber(values, q.MinPrefill, "min_prefill");
  } else if (name == "_debug") {
    return applyNumber(values, q.Debug, "_debug");
  } else if (name == "explain") {
    q.Explain = first == "1" || lower(first) == "true";
  } else if (name == "metric_class") {
    const std::string cls = lower(first);
    if (cls == "m") {
      q.MetricClass = "M";
    } else if (cls == "h") {
      q.MetricClass = "H";
    } else if (cls == "all") {
      q.MetricClass = "all";
    } else {
      return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid query metric_class value"));
    }
  } else if (name == "ignore_duration_limits") {
    q.IgnoreDurationLimits = !(first == "0" || lower(first) == "false");
  }
  return {};
}

// The same wall-clock time one calendar day earlier in the zone.
errors::Result<std::int64_t> dayBefore(std::int64_t end, const std::string& zoneName) {
  try {
    const date::time_zone* zone = zoneName.empty() ? date::current_zone() : date::locate_zone(zoneName);
    const auto local = zone->to_local(date::sys_seconds{std::chrono::seconds{end}});
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd{day};
    const auto earlier = date::local_days{ymd} - date::days{1} + (local - day);
    return zone->to_sys(earlier, date::choose::earliest).time_since_epoch().count();
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrap(e, errors::ErrServer, "unable to read the server time zone"));
  }
}

}  // namespace

json::Value ZELKQuery::ToJSON() const {
  json::Value out = json::Value::object();
  out["query"] = Query;
  out["start"] = Start;
  out["end"] = End;
  out["period"] = Period;
  if (Timeout != 0) out["timeout"] = Timeout;
  if (MinPrefill != 0) out["min_prefill"] = MinPrefill;
  if (IgnoreDurationLimits) out["ignore_duration_limits"] = true;
  if (Debug != 0) out["debug"] = Debug;
  if (Explain) out["explain"] = true;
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
    if (auto st = apply(q, lower(name), list); !st) return std::unexpected(st.error());
  }
  if (q.Period == 0) q.Period = 60;
  if (q.End == 0) {
    const auto now = clock.Now ? clock.Now() : std::chrono::system_clock::now();
    const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() - 60;
    q.End = seconds - ((seconds % 60) + 60) % 60;
  }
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
  if (metricClass == "H" || metricClass == "M") condition = "tavo-message-type:" + std::string(metricClass);
  return fmt::format(
      "find:counter(\"ingress_traffic\", \"and(units:messages,qorvanta-account-id:{},{},tavo-module:raw_ingestor)\", "
      "limit=300) | group_by:sum(\"qorvanta-account-id\") | each:mul(60)",
      accountID, condition);
}

std::int32_t SampleRateAccountID() {
  if (!config::GetValue(KeySampleRateAccountID)) return kDefaultSampleRateAccountID;
  const std::int64_t id = config::GetInt64(KeySampleRateAccountID);
  return id > 0 && id <= INT32_MAX ? static_cast<std::int32_t>(id) : kDefaultSampleRateAccountID;
}

}  // namespace dravik::account
