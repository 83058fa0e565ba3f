// Ordering and paging of a search's metrics in memory.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "metric/service.h"
#include "toolkit/ascii_text.h"
#include "toolkit/duration.h"
#include "toolkit/split.h"

namespace dravik::metric {
namespace {

// None stands for a name the table doesn't know; sortMetrics then returns the list as it came.
enum class SortKey {
  None, CID, Type, UUID, Name, Broker, Status, Target, Check, Module, DisplayName, Bundle, Account, Activity
};

// Several spellings lead to one key. The match is exact and case-sensitive, unlike the direction,
// which is lower-cased first. The table is built once, and its views point to string literals, so
// they stay valid.
SortKey sortKey(std::string_view name) {
  static const std::unordered_map<std::string_view, SortKey> keys{
      {"cid", SortKey::CID},
      {"_cid", SortKey::CID},
      {"type", SortKey::Type},
      {"_metric_type", SortKey::Type},
      {"uuid", SortKey::UUID},
      {"check_uuid", SortKey::UUID},
      {"_check_uuid", SortKey::UUID},
      {"__check_uuid", SortKey::UUID},
      {"name", SortKey::Name},
      {"metric", SortKey::Name},
      {"__name", SortKey::Name},
      {"metric_name", SortKey::Name},
      {"agent", SortKey::Broker},
      {"broker", SortKey::Broker},
      {"__check_broker", SortKey::Broker},
      {"tavo_group_name", SortKey::Broker},
      {"status", SortKey::Status},
      {"_status", SortKey::Status},
      {"target", SortKey::Target},
      {"check_target", SortKey::Target},
      {"__check_target", SortKey::Target},
      {"_check", SortKey::Check},
      {"check_id", SortKey::Check},
      {"__check_id", SortKey::Check},
      {"check_module", SortKey::Module},
      {"__check_module", SortKey::Module},
      {"display_name", SortKey::DisplayName},
      {"check_bundle_name", SortKey::DisplayName},
      {"_check_bundle_name", SortKey::DisplayName},
      {"check_bundle_id", SortKey::Bundle},
      {"__check_bundle_id", SortKey::Bundle},
      {"account_id", SortKey::Account},
      {"activity", SortKey::Activity},
  };
  auto it = keys.find(name);
  return it == keys.end() ? SortKey::None : it->second;
}

// The last width characters of width zeros followed by the number.
std::string zeroPadded(std::int64_t number, std::size_t width) {
  // The padding makes text order agree with number order: 42 at width 10 is ten zeros and 42, cut
  // to 0000000042, which sorts before 0000000100.
  std::string text = std::string(width, '0') + std::to_string(number);
  return text.substr(text.size() - width);
}

// The metric's index text, or none when it does not take part.
std::optional<std::string> indexText(const Metric& m, SortKey key) {
  switch (key) {
    case SortKey::CID: return m.CID;
    case SortKey::Type: return m.MetricType;
    case SortKey::UUID: return m.CheckUUID;
    case SortKey::Name: return m.MetricName;
    case SortKey::Broker: return m.BrokerName;
    case SortKey::Status: return m.Status;
    case SortKey::Target: return m.CheckTarget;
    case SortKey::Check: return m.CheckCID;
    case SortKey::Module: return m.CheckModule;
    case SortKey::DisplayName: return m.CheckBundleName;
    case SortKey::Bundle: return m.CheckBundleCID;
    // Ten digits hold the largest 32-bit account, 2147483647.
    case SortKey::Account: return zeroPadded(m.AccountID, 10);
    case SortKey::Activity:
      // Both levels are tested before front() is used, because readRanges lets empty ranges
      // through. Only the first time of the first range counts.
      if (m.Activity.empty() || m.Activity.front().empty()) return std::nullopt;
      return zeroPadded(m.Activity.front().front(), 12);
    case SortKey::None: break;
  }
  return std::nullopt;
}

}  // namespace

// Sorts light pairs of index text and position, then moves the metrics once into their new order.
// Metrics without an index text don't reach the result.
std::vector<Metric> sortMetrics(std::vector<Metric> metrics, std::string_view name, std::string_view dir) {
  const SortKey key = sortKey(name);
  if (key == SortKey::None) return metrics;
  metricSorts entries;
  entries.reserve(metrics.size());
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    // The position is kept with the text because the metrics stay in place until the sort is done.
    if (auto text = indexText(metrics[i], key)) entries.push_back(metricSort{std::move(*text), i});
  }
  // When no metric has an index text, the list comes back whole and unsorted rather than empty.
  if (entries.empty()) return metrics;
  // Stable in both directions, so the passes of earlier names break the ties of later ones.
  if (toolkit::ToLowerASCII(dir) == "desc") {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const metricSort& a, const metricSort& b) { return a.Index > b.Index; });
  } else {
    // Any direction other than desc, the empty one included, sorts ascending.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const metricSort& a, const metricSort& b) { return a.Index < b.Index; });
  }
  std::vector<Metric> out;
  out.reserve(entries.size());
  // Each position occurs once in entries, so no metric is moved from twice.
  for (const auto& entry : entries) out.push_back(std::move(metrics[entry.At]));
  return out;
}

std::pair<std::vector<Metric>, bool> Service::orderLimitResults(const request::Context& ctx,
                                                                std::vector<Metric> metrics,
                                                                const QueryRequest& req, std::int64_t total) {
  const auto began = std::chrono::steady_clock::now();
  const auto names = toolkit::SplitAll(req.Order, ',');
  // The names are applied from last to first, so the first one decides the final order. For
  // "name,type" the list is sorted by type, then by name, and equal names keep their order by
  // type. One direction serves all the names.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string_view name = toolkit::TrimSpace(*it);
    // Blank names, as from an empty order or a doubled comma, are skipped.
    if (!name.empty()) metrics = sortMetrics(std::move(metrics), name, req.Dir);
  }

  // Measured after sorting, because sorting by activity can shorten the list.
  const auto length = static_cast<std::int64_t>(metrics.size());
  // A negative offset from a body counts as none.
  const std::int64_t from = std::max<std::int64_t>(req.From, 0);
  // A size below 1 asks for everything from the offset on.
  std::int64_t size = req.Size < 1 ? length : req.Size;
  // Cuts the page at the end of the list: of 25 metrics, offset 20 and size 10 leave 5. An offset
  // of 30 makes the size -5, which the test below turns into an empty page.
  if (from + size > length) size = length - from;
  std::vector<Metric> page;
  if (from < length && size > 0) {
    // The metrics are moved, not copied, so the source list must not be read for its contents
    // afterwards.
    page.assign(std::make_move_iterator(metrics.begin() + from), std::make_move_iterator(metrics.begin() + from + size));
  }
  const bool more = static_cast<std::int64_t>(page.size()) < total;

  // The level is asked first so that the request is turned into JSON only when the line will be
  // written.
  if (log_->Enabled(logger::LvlDebug)) {
    const logger::Data data{{"procedure", "orderLimitResults"},
                            {"query", req.ToJSON()},
                            {"time", toolkit::FormatDuration(std::chrono::steady_clock::now() - began)}};
    log_->Write(ctx, logger::LvlDebug, logger::ErrorArg(), &data, "result ordering and pagination complete");
  }
  return {std::move(page), more};
}

}  // namespace dravik::metric
