// Service operations on custom dashboards, each answered with its widgets and the metric queries
// they draw.
#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "custom_dashboard/db/uuid_text.h"
#include "custom_dashboard/detail/service_steps.h"
#include "custom_dashboard/service.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"

namespace dravik::custom_dashboard {

namespace {

// Whether every text of wanted is in have; both sorted.
bool covers(const std::vector<std::string>& have, std::span<const std::string_view> wanted) {
  return std::includes(have.begin(), have.end(), wanted.begin(), wanted.end());
}

}  // namespace

errors::Result<std::vector<CustomDashboard>> Service::withWidgets(const request::Context& ctx,
                                                                  std::span<const db::CustomDashboard> stored,
                                                                  const logger::Data& data,
                                                                  DashboardsPageRead* ahead) {
  std::vector<CustomDashboard> out;
  if (stored.empty()) return out;
  out.reserve(stored.size());
  // Each dashboard's place by its UUID, sorted (the first place where a UUID came twice).
  std::vector<std::pair<std::string_view, std::size_t>> position;
  position.reserve(stored.size());
  for (const auto& s : stored) {
    position.emplace_back(s.CustomDashboardUUID, out.size());
    out.push_back(customDashboardFromDB(s));
  }
  std::sort(position.begin(), position.end());
  auto placeOf = [&](std::string_view uuid) -> const std::size_t* {
    auto at = std::lower_bound(position.begin(), position.end(), uuid,
                               [](const auto& e, std::string_view u) { return e.first < u; });
    return at != position.end() && at->first == uuid ? &at->second : nullptr;
  };
  // The widgets read with the page stand in when their statement took every dashboard of the
  // page; else (it failed, or its run of the page picked others) they are read as without them,
  // and so are the metric queries, which came from the same picking.
  errors::Result<std::vector<db::Widget>> widgets;
  if (ahead != nullptr && ahead->Widgets) {
    std::vector<std::string_view> page;
    page.reserve(position.size());
    for (const auto& [uuid, at] : position) page.push_back(uuid);
    if (covers(ahead->Widgets->Dashboards, page)) {
      widgets = std::move(ahead->Widgets->Widgets);
    } else {
      ahead = nullptr;
    }
  } else {
    ahead = nullptr;
  }
  if (ahead == nullptr) {
    std::vector<std::string> uuids;
    uuids.reserve(stored.size());
    for (const auto& s : stored) uuids.push_back(s.CustomDashboardUUID);
    widgets = db_->GetWidgetsByCustomDashboards(ctx, nullptr, std::move(uuids));
  }
  if (!widgets) {
    log_->Write(ctx, logger::LvlError, widgets.error(), &data, "unable to get custom dashboard widgets");
    return std::unexpected(widgets.error());
  }
  // Each row's dashboard, counted first so that every list below gets its room once.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> dashboardOf(widgets->size(), kNone);
  std::vector<std::size_t> widgetCount(stored.size());
  for (std::size_t at = 0; at < widgets->size(); ++at) {
    if (const std::size_t* place = placeOf((*widgets)[at].CustomDashboardUUID)) {
      dashboardOf[at] = *place;
      ++widgetCount[*place];
    }
  }
  std::vector<std::vector<db::Widget*>> byDashboard(stored.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    byDashboard[i].reserve(widgetCount[i]);
    out[i].Widgets.reserve(widgetCount[i]);
  }
  for (std::size_t at = 0; at < widgets->size(); ++at) {
    if (dashboardOf[at] != kNone) byDashboard[dashboardOf[at]].push_back(&(*widgets)[at]);
  }

  // Dashboard by dashboard, so that the first widget whose references do not read is the one
  // reported, as when each dashboard was read on its own. Dashboard i's references are
  // drawnAll[drawnEnd[i - 1] .. drawnEnd[i]).
  std::vector<std::string> drawnAll;
  drawnAll.reserve(2 * widgets->size());
  std::vector<std::size_t> drawnEnd(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (db::Widget* row : byDashboard[i]) {
      Widget w = widgetFromDB(std::move(*row));
      // The answer writes the widget from this same decoding.
      auto refs = w.DecodeMetricQueryUUIDs();
      if (!refs) return std::unexpected(refs.error());
      // A reference that is no UUID matches no row.
      for (auto& ref : *refs) {
        if (db::MakeCanonicalUUID(ref)) drawnAll.push_back(std::move(ref));
      }
      out[i].Widgets.push_back(std::move(w));
    }
    drawnEnd[i] = drawnAll.size();
  }
  auto drawn = [&](std::size_t i) {
    return std::span<const std::string>(drawnAll).subspan(i == 0 ? 0 : drawnEnd[i - 1],
                                                           drawnEnd[i] - (i == 0 ? 0 : drawnEnd[i - 1]));
  };
  // Every query drawn, once, in UUID order.
  std::vector<std::string_view> referenced(drawnAll.begin(), drawnAll.end());
  if (referenced.empty()) return out;
  std::sort(referenced.begin(), referenced.end());
  referenced.erase(std::unique(referenced.begin(), referenced.end()), referenced.end());
  // Each query row by its UUID, sorted (one of each: the statements pick within one account).
  using Index = std::vector<std::pair<std::string_view, std::size_t>>;
  auto index = [](const std::vector<db::MetricQuery>& rows) {
    Index out;
    out.reserve(rows.size());
    for (std::size_t at = 0; at < rows.size(); ++at) out.emplace_back(rows[at].QueryUUID, at);
    std::sort(out.begin(), out.end());
    return out;
  };
  Index row;
  // Likewise the metric queries read with the page, when their statement looked up every
  // reference drawn here (found, or missing from the account): it then found each that
  // GetMetricQueriesByUUID would find.
  errors::Result<std::vector<db::MetricQuery>> queries;
  if (ahead != nullptr && ahead->MetricQueries) {
    auto& missing = ahead->MetricQueries->Missing;
    std::sort(missing.begin(), missing.end());
    row = index(ahead->MetricQueries->Queries);
    const bool all = std::all_of(referenced.begin(), referenced.end(), [&](std::string_view uuid) {
      auto at = std::lower_bound(row.begin(), row.end(), uuid, [](const auto& e, std::string_view u) { return e.first < u; });
      return (at != row.end() && at->first == uuid) || std::binary_search(missing.begin(), missing.end(), uuid);
    });
    if (all) {
      // The rows' texts stay where they are: the index's views hold.
      queries = std::move(ahead->MetricQueries->Queries);
    } else {
      ahead = nullptr;
    }
  } else {
    ahead = nullptr;
  }
  if (ahead == nullptr) {
    queries = db_->GetMetricQueriesByUUID(ctx, nullptr, {referenced.begin(), referenced.end()});
    if (queries) row = index(*queries);
  }
  if (!queries) {
    log_->Write(ctx, logger::LvlError, queries.error(), &data, "unable to get custom dashboard metric queries");
    return std::unexpected(queries.error());
  }
  // Each dashboard's queries in the statement's order, each once; a row goes to its last
  // dashboard without a copy.
  std::vector<std::vector<std::size_t>> rows(out.size());
  std::vector<std::size_t> uses(queries->size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    rows[i].reserve(drawn(i).size());
    for (const auto& uuid : drawn(i)) {
      auto found = std::lower_bound(row.begin(), row.end(), std::string_view(uuid),
                                    [](const auto& e, std::string_view u) { return e.first < u; });
      if (found != row.end() && found->first == uuid) rows[i].push_back(found->second);
    }
    std::sort(rows[i].begin(), rows[i].end());
    rows[i].erase(std::unique(rows[i].begin(), rows[i].end()), rows[i].end());
    for (std::size_t at : rows[i]) ++uses[at];
  }
  row.clear();  // its views go with the rows moved below
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].Metrics.reserve(rows[i].size());
    for (std::size_t at : rows[i]) {
      auto& query = (*queries)[at];
      out[i].Metrics.push_back(--uses[at] == 0 ? metricQueryFromDB(std::move(query)) : metricQueryFromDB(query));
    }
  }
  return out;
}

errors::Result<Page<CustomDashboard>> Service::GetCustomDashboards(const request::Context& ctx,
                                                                   std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetCustomDashboards"}, {"query", std::string(rawQuery)}};
  auto result = [&]() -> errors::Result<Page<CustomDashboard>> {
    auto req = sqldb::ParseQueryRequest(rawQuery);
    if (!req) return std::unexpected(req.error());
    auto read = db_->GetCustomDashboardsPage(ctx, nullptr, *req);
    auto& stored = read.Dashboards;
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get custom dashboards");
      return std::unexpected(stored.error());
    }
    auto dashboards = withWidgets(ctx, stored->Items, data, &read);
    if (!dashboards) return std::unexpected(dashboards.error());
    return Page<CustomDashboard>{.Items = std::move(*dashboards), .More = stored->More};
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Result<CustomDashboard> Service::GetCustomDashboardByID(const request::Context& ctx, std::string_view id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetCustomDashboardByID"}, {"uuid", std::string(id)}};
  auto result = [&]() -> errors::Result<CustomDashboard> {
    if (!db::IsUUID(id)) return std::unexpected(detail::InvalidUUID(id));
    auto stored = db_->GetCustomDashboardByID(ctx, nullptr, id);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get custom dashboard");
      return std::unexpected(stored.error());
    }
    auto dashboards = withWidgets(ctx, std::span(&*stored, 1), data);
    if (!dashboards) return std::unexpected(dashboards.error());
    return std::move(dashboards->front());
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Result<CustomDashboard> Service::SaveCustomDashboard(const request::Context& ctx,
                                                             const CustomDashboard& dashboard) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  auto req = dashboard.ToJSON();
  const logger::Data data{{"procedure", "SaveCustomDashboard"}, {"req", req ? std::move(*req) : json::Value()}};
  auto result = [&]() -> errors::Result<CustomDashboard> {
    auto record = customDashboardToDB(dashboard);
    if (!record) {
      log_->Write(ctx, logger::LvlWarn, record.error(), &data, "invalid custom dashboard value");
      return std::unexpected(record.error());
    }
    auto saved = db_->SaveCustomDashboard(ctx, nullptr, *record);
    if (!saved) {
      log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save custom dashboard");
      return std::unexpected(saved.error());
    }
    return GetCustomDashboardByID(ctx, saved->CustomDashboardUUID);
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Result<std::int64_t> Service::DeleteCustomDashboard(const request::Context& ctx, std::string_view id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "DeleteCustomDashboard"}, {"uuid", std::string(id)}};
  // The dashboard's row is held from before the read of its widgets, so that a widget save under
  // way (which shares that row) commits first and the delete takes the queries it left drawn.
  auto result = deleteInTransaction(ctx, data, [&](sqldb::SQLTX* tx) -> errors::Result<std::int64_t> {
    if (auto locked = db_->LockCustomDashboard(ctx, tx, id); !locked) {
      log_->Write(ctx, logger::LvlError, locked.error(), &data, "unable to delete custom dashboard");
      return std::unexpected(locked.error());
    }
    auto stored = db_->GetCustomDashboardByID(ctx, tx, id);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get custom dashboard");
      return std::unexpected(stored.error());
    }
    auto widgets = db_->GetWidgetsByCustomDashboard(ctx, tx, stored->CustomDashboardUUID);
    if (!widgets) {
      log_->Write(ctx, logger::LvlError, widgets.error(), &data, "unable to get custom dashboard widgets");
      return std::unexpected(widgets.error());
    }
    std::set<std::string> referenced;
    for (const auto& w : *widgets) {
      auto refs = widgetFromDB(w).GetMetricQueryUUIDs();
      if (!refs) return std::unexpected(refs.error());
      referenced.insert(refs->begin(), refs->end());
    }
    auto deleted = db_->DeleteCustomDashboard(ctx, tx, id, {referenced.begin(), referenced.end()});
    if (!deleted) log_->Write(ctx, logger::LvlError, deleted.error(), &data, "unable to delete custom dashboard");
    return deleted;
  });
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

}  // namespace dravik::custom_dashboard
