/*
 * Turns fetched statistics pages into one account's summed counters. A page is decoded and its
 * records checked for shape, then its counters are filtered by name and account and added to an
 * aggregate that the caller passes in again for each page, and at the end the aggregate is written
 * as JSON. Nothing here locks the aggregate, so pages must be added one at a time. Faults are
 * reported as "Stats" errors, with the underlying cause wrapped inside where there is one.
 */
#include "server/health/stats.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvarkit/metric_name.h"
#include "toolkit/parse_number.h"

namespace dravik::server {
namespace {

errors::Error statsError(std::string message, std::string cause = {}) {
  if (cause.empty()) return errors::New(errors::ErrStats, std::move(message));
  return errors::WrapForeign({std::move(cause), {}}, errors::ErrStats, std::move(message));
}

// A record must be null or an object whose "_type" is a text and whose "_ts" is a whole number
// of zero or more, as the statistics JSON writes them.
bool wellFormedRecord(const json::Value& record) {
  // "_value" is not looked at here. It is judged only when a counter is really summed, so an odd
  // value in an unrelated metric does not fail the page.
  if (record.is_null()) return true;
  if (!record.is_object()) return false;
  if (auto t = record.find("_type"); t != record.end() && !t->is_string() && !t->is_null()) return false;
  if (auto ts = record.find("_ts"); ts != record.end() && !ts->is_null() && !ts->is_number_unsigned()) {
    return ts->is_number_integer() && ts->get<std::int64_t>() >= 0;
  }
  return true;
}

// category:value; the category alone for an empty value, the value alone for an empty category,
// nothing when both are empty.
void appendTag(std::string& out, bool& first, const tolvarkit::Tag& tag) {
  if (tag.Category.empty() && tag.Value.empty()) return;
  // The comma depends on what was written before, not on the tag's position: a skipped tag leaves
  // first alone, so no stray comma appears.
  if (!first) out += ',';
  first = false;
  if (tag.Category.empty()) {
    out += tag.Value;
  } else if (tag.Value.empty()) {
    out += tag.Category;
  } else {
    out += tag.Category;
    out += ':';
    out += tag.Value;
  }
}

}  // namespace

errors::Result<StatsPage> decodeStatsPage(std::string_view body) {
  constexpr std::string_view kMessage = "unable to decode metrics stats data response";
  auto doc = json::Read(body);
  if (!doc) return std::unexpected(statsError(std::string(kMessage), doc.error().message));
  if (!doc->is_object()) {
    return std::unexpected(statsError(std::string(kMessage), "statistics data is not a JSON object"));
  }
  StatsPage page;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!wellFormedRecord(it.value())) {
      return std::unexpected(statsError(std::string(kMessage), "invalid metric record for " + it.key()));
    }
    // The record is moved out of the document, so it has to be checked before this line.
    page[it.key()] = std::move(it.value());
  }
  return page;
}

errors::Result<std::uint64_t> getMetricValue(const json::Value& record) {
  if (record.is_null()) return std::unexpected(statsError("invalid null metric value"));
  auto found = record.find("_value");
  if (found == record.end() || found->is_null()) return std::unexpected(statsError("invalid null metric value"));
  const json::Value& value = *found;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return std::unexpected(statsError("invalid metric value in stats data"));
    return static_cast<std::uint64_t>(n);
  }
  if (value.is_number_float()) {
    // Written as a negated comparison so that NaN is refused along with negative numbers. 3.9
    // counts as 3, and -0.5 is an error.
    const double f = value.get<double>();
    // The integer part must fit the counter; 2^64 itself does not.
    if (!(f >= 0) || f >= 18446744073709551616.0) {
      return std::unexpected(statsError("invalid metric value in stats data"));
    }
    return static_cast<std::uint64_t>(std::trunc(f));
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The 32-bit type sets the limit for texts: "4294967296" is out of range. The whole text must
    // be digits, so "12a" fails because parsing stops before its end.
    std::uint32_t n = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, n, 10);
    if (text.empty() || ec != std::errc() || ptr != end) {
      const std::string cause = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return std::unexpected(statsError("unable to parse metric value in stats data",
                                        "parsing " + json::Quote(text, false) + ": " + cause));
    }
    return n;
  }
  return std::unexpected(statsError("invalid metric value type in stats data"));
}

errors::Status filterAggregateStats(std::int32_t accountID, const StatsPage& page, StatsAggregate& aggregate) {
  for (const auto& [name, record] : page) {
    auto parsed = tolvarkit::ParseMetricName(name);
    if (!parsed) {
      return std::unexpected(statsError("unable to parse metric name in stats data", parsed.error().Text()));
    }
    if (parsed->Name != kAlertNotificationSent && parsed->Name != kAlertNotificationError) continue;

    // Stays 0 when no account_id tag holds a readable number, so such a counter is passed over for
    // every account other than 0.
    std::int32_t account = 0;
    std::string rebuilt = parsed->Name;
    if (!parsed->StreamTags.empty()) {
      rebuilt += "|ST[";
      bool first = true;
      for (const auto& tag : parsed->StreamTags) {
        // Dropping host and account_id gives the same counter from several instances one name,
        // which is what lets them add up. Stream tags host:a, account_id:7 and app:x become
        // "|ST[app:x]"; with only the first two, "|ST[]" remains.
        if (tag.Category == "host") continue;
        if (tag.Category == "account_id") {
          if (auto id = toolkit::ParseDecimalInt32(tag.Value)) account = *id;
          continue;
        }
        appendTag(rebuilt, first, tag);
      }
      rebuilt += ']';
    }
    if (!parsed->MeasurementTags.empty()) {
      rebuilt += "|MT[";
      bool first = true;
      for (const auto& tag : parsed->MeasurementTags) appendTag(rebuilt, first, tag);
      rebuilt += ']';
    }
    // Tested before the value is read, so another account's unusable value cannot fail this
    // request.
    if (account != accountID) continue;

    auto value = getMetricValue(record);
    if (!value) return std::unexpected(value.error());

    // The first counter under a name creates an entry with value 0; values 5 and 7 from two pages
    // then give 12.
    AggregateMetric& sum = aggregate[rebuilt];
    sum.Value += *value;
    // Cleared first so that type and time both come from this record, and nothing of an earlier
    // one remains when this one lacks them.
    sum.Type.clear();
    sum.Timestamp = 0;
    if (auto t = record.find("_type"); t != record.end() && t->is_string()) sum.Type = t->get<std::string>();
    if (auto ts = record.find("_ts"); ts != record.end() && ts->is_number_integer()) {
      // The conversion relies on decodeStatsPage having refused negative times.
      sum.Timestamp = ts->get<std::uint64_t>();
    }
  }
  return {};
}

std::string statsAggregateJSON(const StatsAggregate& aggregate) {
  json::Value doc = json::Value::object();
  for (const auto& [name, metric] : aggregate) {
    json::Value record = json::Value::object();
    record["_type"] = metric.Type;
    if (metric.Timestamp != 0) record["_ts"] = metric.Timestamp;
    record["_value"] = metric.Value;
    doc[name] = std::move(record);
  }
  return json::Write(doc, {.escapeHTML = true, .trailingNewline = true, .indent = {}});
}

}  // namespace dravik::server
