// Metric searches: the tag search on the account's cluster, the conversion of its items, the join
// with the stored rows, and the two views over it.
#include "metric/service.h"

#include <chrono>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logger/log.h"
#include "logger/request_processed.h"
#include "metric/db/metric_db.h"
#include "metric/detail/active_window.h"
#include "request/accessors.h"
#include "toolkit/duration.h"

namespace dravik::metric {
namespace {

// UTC to the microsecond: 2020-01-16T15:24:50.000000Z.
std::string timestampNow() {
  // One clock reading supplies both parts, so the fraction belongs to the second printed:
  // 1579188290000042 microseconds split into 1579188290 seconds and 42, printed as .000042.
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  // gmtime_r fills the caller's struct, whereas gmtime may share a static one between threads.
  // Years count from 1900 and months from 0, hence the additions below.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000);
}

// The steady clock does not jump when the system time is set, so the duration cannot turn
// negative.
std::string elapsed(std::chrono::steady_clock::time_point began) {
  return toolkit::FormatDuration(std::chrono::steady_clock::now() - began);
}

}  // namespace

json::Value SearchResult::ToJSON() const {
  json::Value out = json::Value::object();
  json::Value data = json::Value::array();
  for (const auto& item : Data) data.push_back(item.ToJSON());
  out["data"] = std::move(data);
  // Total, query and the two range texts are written even when zero or empty, so those keys are
  // present in each answer.
  out["total"] = Total;
  out["query"] = Query;
  if (!LumbraQuery.empty()) out["lumbra_query"] = LumbraQuery;
  if (!Timestamp.empty()) out["timestamp"] = Timestamp;
  out["activity_start_secs"] = ActivityStart;
  out["activity_end_secs"] = ActivityEnd;
  return out;
}

json::Value QueryResult::ToJSON() const {
  json::Value out = json::Value::object();
  if (!Metric.empty()) out["metric"] = Metric;
  if (Filter) out["filter"] = *Filter;
  return out;
}

// log_ is not null after this, and the methods below use it without a check. The store is used
// unchecked as well, so a search needs a real one; getMetrics tests the cluster handle itself.
Service::Service(std::shared_ptr<DB> db, std::shared_ptr<Lumbra> lumbra, std::shared_ptr<logger::Logger> log)
    : db_(std::move(db)), lumbra_(std::move(lumbra)), log_(log ? std::move(log) : logger::NullLog()) {}

// A null result is the one sign of failure, with no error text, so callers must test it before
// use.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<Lumbra> lumbra) {
  if (!lumbra) return nullptr;
  auto store = db::NewMetricDB(std::move(sql));
  if (!store) return nullptr;
  return std::make_shared<Service>(std::move(store), std::move(lumbra), std::move(log));
}

// Changes the caller's request: the defaults written here are what the log and the search see.
// Permission is tested first, so a refused call leaves the request as it was.
errors::Result<MetricPage> Service::GetMetrics(const request::Context& ctx, QueryRequest& req) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  detail::defaultActiveWindow(req.ActiveStart, req.ActiveEnd);
  // An empty search gives an empty page with a total of 0 and reaches neither the cluster nor the
  // database.
  if (req.Search.empty()) return MetricPage{};
  if (req.Start.empty()) req.Start = "now-30d";
  if (req.End.empty()) req.End = "now";

  // Built after the defaults, so the log shows the range really searched.
  const logger::Data data{{"procedure", "GetMetrics"}, {"req", req.ToJSON()}};
  // Named so that it lives until the method returns; an unnamed temporary would end on this line.
  logger::RequestProcessed processed(*log_, ctx, data);
  auto page = metricSearch(ctx, req);
  if (!page) {
    logger::Data failed = data;
    failed["error"] = page.error().Text();
    log_->Write(ctx, logger::LvlError, page.error(), &failed, "unable to complete metric search");
  }
  return page;
}

// A query that does not parse is returned without the error log that GetMetrics writes for a
// failed search.
errors::Result<MetricPage> Service::GetMetricSearch(const request::Context& ctx, std::string_view rawQuery) {
  auto req = parseMetricQuery(rawQuery);
  if (!req) return std::unexpected(std::move(req.error()));
  return GetMetrics(ctx, *req);
}

// The join has to come before the paging because it drops duplicates, which could otherwise leave
// a page short. Range and paging fields are used as they stand, so the caller must have filled
// them.
errors::Result<MetricPage> Service::metricSearch(const request::Context& ctx, const QueryRequest& req) {
  auto tree = searchTree(req);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto found = getMetrics(ctx, *tree, req);
  if (!found) return std::unexpected(std::move(found.error()));
  // Tests whether a count is present, not its value, so a count of 0 also leaves here, before the
  // database is read.
  if (found->CountOnly) return MetricPage{.Total = 1, .Count = found->CountOnly};
  auto joined = getMetadata(ctx, std::move(found->Metrics));
  if (!joined) {
    return std::unexpected(
        errors::Wrap(joined.error(), errors::ErrDatabase, "unable to annotate results with metadata"));
  }
  // The total is the cluster's count, which does not shrink when the join drops duplicates.
  auto [page, more] = orderLimitResults(ctx, std::move(*joined), req, found->Count);
  return MetricPage{.Metrics = std::move(page), .Total = found->Count, .More = more};
}

// One item that cannot be converted fails the whole search; no partial list is returned.
errors::Result<Service::found> Service::getMetrics(const request::Context& ctx, const search::QueryTree& tree,
                                                   const QueryRequest& req) {
  if (!lumbra_) {
    return std::unexpected(errors::New(errors::ErrUnavailable, "server Lumbra client is not available"));
  }
  const auto began = std::chrono::steady_clock::now();
  // A tree without a root gives an empty query text, which is still sent.
  const std::string query = tree.Root ? tree.Root->LumbraQuery(false) : "";
  auto account = request::ContextAccountID(ctx);
  if (!account) {
    return std::unexpected(
        errors::Wrap(account.error(), errors::ErrForbidden, "unable to retrieve account id from context"));
  }
  tolvarkit::FindTagsOptions options;
  options.StartStr = req.Start;
  options.EndStr = req.End;
  options.Activity = req.Activity;
  options.Latest = req.Latest;
  options.CountOnly = req.CountOnly;
  options.Limit = req.Limit;
  auto result = lumbra_->FindTags(ctx, *account, query, options);
  if (!result) return std::unexpected(std::move(result.error()));

  found out;
  // Any non-zero value asks for a count, and the items are then not converted. Filling the
  // optional is what tells metricSearch to stop early.
  if (req.CountOnly != 0) {
    out.CountOnly = FindTagsCount{.Count = result->Count, .Estimate = result->Estimate};
    return out;
  }
  out.Metrics.reserve(result->Items.size());
  for (const auto& item : result->Items) {
    // Looked at before each item, so a context that has ended stops a long conversion.
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    auto m = metric(item, activeIn(item.Activity, req.ActiveStart, req.ActiveEnd));
    if (!m) {
      return std::unexpected(
          errors::Wrap(m.error(), errors::ErrInvalidValue, "unable to create metric value from Lumbra result"));
    }
    out.Metrics.push_back(std::move(*m));
  }
  // Taken from the answer and not from the list's length, since the limit can hold back items that
  // the count includes.
  out.Count = result->Count;
  // The level is tested first, so the request is not turned into JSON when nothing would be
  // logged.
  if (log_->Enabled(logger::LvlDebug)) {
    const logger::Data data{
        {"procedure", "getMetrics"}, {"query", query}, {"req", req.ToJSON()}, {"time", elapsed(began)}};
    log_->Write(ctx, logger::LvlDebug, logger::ErrorArg(), &data, "Lumbra query complete");
  }
  return out;
}

// Collects the distinct checks and names, reads their rows in one call and copies the row values
// onto the metrics by index. A metric without a stored row stays in the list as "available".
errors::Result<std::vector<Metric>> Service::getMetadata(const request::Context& ctx, std::vector<Metric> metrics) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> uuids;
  std::vector<std::string> names;
  {
    std::unordered_set<std::string_view> seenUUIDs;
    std::unordered_set<std::string_view> seenNames;
    for (auto& m : metrics) {
      m.Status = "available";
      if (!m.CheckUUID.empty() && seenUUIDs.insert(m.CheckUUID).second) uuids.push_back(m.CheckUUID);
      if (!m.MetricName.empty() && seenNames.insert(m.MetricName).second) names.push_back(m.MetricName);
    }
  }
  // The metric of each check and name (the last of equal ones), and the metrics of each check.
  std::unordered_map<std::string, std::size_t> byMetric;
  byMetric.reserve(metrics.size());
  // Later items overwrite earlier ones: equal metrics at 0 and 3 leave 3.
  for (std::size_t i = 0; i < metrics.size(); ++i) byMetric[metrics[i].CheckUUID + metrics[i].MetricName] = i;
  // The keys view the ids inside metrics, so no metric may be moved out, nor the list resized,
  // until the row loop is done. Filling it from byMetric leaves out duplicates that will be
  // dropped.
  std::unordered_map<std::string_view, std::vector<std::size_t>> byCheck;
  for (const auto& [key, at] : byMetric) byCheck[metrics[at].CheckUUID].push_back(at);

  // The two lists do not say which name goes with which check, so each row is matched again below
  // by its joined key.
  auto rows = db_->GetMetadata(ctx, nullptr, uuids, names);
  if (!rows) {
    const logger::Data data{{"procedure", "getMetadata"}, {"error", rows.error().Text()}};
    log_->Write(ctx, logger::LvlError, rows.error(), &data, "unable to get metric metadata");
    return std::unexpected(std::move(rows.error()));
  }
  for (const auto& row : *rows) {
    auto check = byCheck.find(row.CheckUUID);
    if (check == byCheck.end()) continue;
    // A row brings its check's facts to all listed metrics of that check, even when the row's own
    // metric is not in the list.
    for (auto at : check->second) {
      Metric& m = metrics[at];
      m.CheckCID = "/check/" + std::to_string(row.CheckID);
      m.CheckBundleCID = "/check_bundle/" + std::to_string(row.CheckBundleID);
      m.CheckActive = row.CheckActive;
      m.CheckTarget = row.CheckTarget;
      m.CheckModule = row.CheckModule;
      m.CheckBundleName = row.DisplayName;
      m.BrokerName = row.BrokerName;
    }
    auto named = byMetric.find(row.CheckUUID + row.MetricName.value_or(""));
    if (named == byMetric.end()) continue;
    Metric& m = metrics[named->second];
    // A missing active flag counts as not active. Missing units leave the metric's own value in
    // place.
    m.Status = row.MetricActive.value_or(false) ? "active" : "available";
    if (row.MetricUnits) m.Units = row.MetricUnits;
  }

  std::vector<Metric> out;
  out.reserve(byMetric.size());
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    // The key is built before the move takes the strings away. It is already in the map, so the
    // lookup adds nothing. Walking by index keeps the order: with 0 and 3 equal, 1, 2 and 3
    // remain.
    if (byMetric[metrics[i].CheckUUID + metrics[i].MetricName] == i) out.push_back(std::move(metrics[i]));
  }
  if (log_->Enabled(logger::LvlDebug)) {
    const logger::Data data{{"procedure", "getMetadata"}, {"time", elapsed(began)}};
    log_->Write(ctx, logger::LvlDebug, logger::ErrorArg(), &data, "metadata query completed");
  }
  return out;
}

errors::Result<SearchResult> Service::GetSearch(const request::Context& ctx, std::string_view rawQuery) {
  auto req = parseMetricQuery(rawQuery);
  if (!req) return std::unexpected(std::move(req.error()));
  auto tree = anyGrammarTree(req->Search);
  if (!tree) return std::unexpected(std::move(tree.error()));
  SearchResult view;
  view.Query = req->Search;
  view.LumbraQuery = tree->Root ? tree->Root->LumbraQuery(false) : "";
  view.Timestamp = timestampNow();
  // Copied before GetMetrics fills in "now-30d" and "now", so the view shows the range as sent,
  // empty when none was given.
  view.ActivityStart = req->Start;
  view.ActivityEnd = req->End;
  if (req->Search.empty()) return view;

  // Drops a window given in the URL, so GetMetrics starts from zero bounds when it fills in its
  // defaults.
  req->ActiveStart = 0;
  req->ActiveEnd = 0;
  auto page = GetMetrics(ctx, *req);
  if (!page) return std::unexpected(std::move(page.error()));
  view.Total = page->Total;
  view.Data.reserve(page->Metrics.size());
  for (const auto& m : page->Metrics) view.Data.push_back(m.SearchData());
  // Keeps the total from falling below the metrics shown: a reported 3 with 5 listed becomes 5.
  if (view.Total < static_cast<std::int64_t>(view.Data.size())) view.Total = static_cast<std::int64_t>(view.Data.size());
  return view;
}

errors::Result<QueryResult> Service::GetQuery(const request::Context& ctx, std::string_view rawQuery) {
  (void)ctx;
  auto req = parseMetricQuery(rawQuery);
  if (!req) return std::unexpected(std::move(req.error()));
  auto tree = anyGrammarTree(req->Search);
  if (!tree) return std::unexpected(std::move(tree.error()));
  QueryResult view;
  // A member of another type leaves its field unset instead of failing, and a tree that yields no
  // map gives an empty view.
  if (auto map = tree->UIMap()) {
    if (auto it = map->find("metric"); it != map->end() && it->is_string()) view.Metric = it->get<std::string>();
    if (auto it = map->find("filter"); it != map->end() && it->is_object()) view.Filter = *it;
  }
  return view;
}

}  // namespace dravik::metric
