// Service operations on custom dashboards, each answered with its widgets and the metric queries
// they draw.
#include <set>

#include <nlohmann/json.hpp>

#include "custom_dashboard/db/uuid_text.h"
#include "custom_dashboard/detail/service_steps.h"
#include "custom_dashboard/service.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"

namespace dravik::custom_dashboard {

errors::Result<CustomDashboard> Service::withWidgets(const request::Context& ctx, const db::CustomDashboard& stored,
                                                     const logger::Data& data) {
  CustomDashboard d = customDashboardFromDB(stored);
  auto widgets = db_->GetWidgetsByCustomDashboard(ctx, nullptr, stored.CustomDashboardUUID);
  if (!widgets) {
    log_->Write(ctx, logger::LvlError, widgets.error(), &data, "unable to get custom dashboard widgets");
    return std::unexpected(widgets.error());
  }
  if (widgets->empty()) return d;
  std::set<std::string> referenced;
  for (const auto& row : *widgets) {
    Widget w = widgetFromDB(row);
    auto refs = w.GetMetricQueryUUIDs();
    if (!refs) return std::unexpected(refs.error());
    referenced.insert(refs->begin(), refs->end());
    d.Widgets.push_back(std::move(w));
  }
  auto queries = db_->GetMetricQueriesByUUID(ctx, nullptr, {referenced.begin(), referenced.end()});
  if (!queries) {
    log_->Write(ctx, logger::LvlError, queries.error(), &data, "unable to get custom dashboard metric queries");
    return std::unexpected(queries.error());
  }
  for (const auto& q : *queries) d.Metrics.push_back(metricQueryFromDB(q));
  return d;
}

errors::Result<Page<CustomDashboard>> Service::GetCustomDashboards(const request::Context& ctx,
                                                                   std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetCustomDashboards"}, {"query", std::string(rawQuery)}};
  auto result = [&]() -> errors::Result<Page<CustomDashboard>> {
    auto req = sqldb::ParseQueryRequest(rawQuery);
    if (!req) return std::unexpected(req.error());
    auto stored = db_->GetCustomDashboards(ctx, nullptr, *req);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get custom dashboards");
      return std::unexpected(stored.error());
    }
    Page<CustomDashboard> out;
    out.More = stored->More;
    for (const auto& s : stored->Items) {
      auto d = withWidgets(ctx, s, data);
      if (!d) return std::unexpected(d.error());
      out.Items.push_back(std::move(*d));
    }
    return out;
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
    return withWidgets(ctx, *stored, data);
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
  auto result = [&]() -> errors::Result<std::int64_t> {
    auto stored = db_->GetCustomDashboardByID(ctx, nullptr, id);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get custom dashboard");
      return std::unexpected(stored.error());
    }
    auto widgets = db_->GetWidgetsByCustomDashboard(ctx, nullptr, stored->CustomDashboardUUID);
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
    auto count = db_->DeleteCustomDashboard(ctx, nullptr, id, {referenced.begin(), referenced.end()});
    if (!count) {
      log_->Write(ctx, logger::LvlError, count.error(), &data, "unable to delete custom dashboard");
      return std::unexpected(count.error());
    }
    return *count;
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

}  // namespace dravik::custom_dashboard
