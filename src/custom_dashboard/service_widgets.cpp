// Service operations on dashboard widgets.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "custom_dashboard/db/uuid_text.h"
#include "custom_dashboard/detail/service_steps.h"
#include "custom_dashboard/service.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"
#include "sqldb/tx_guard.h"

namespace dravik::custom_dashboard {

errors::Result<Page<Widget>> Service::GetWidgets(const request::Context& ctx, std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetWidgets"}, {"query", std::string(rawQuery)}};
  auto result = [&]() -> errors::Result<Page<Widget>> {
    auto req = sqldb::ParseQueryRequest(rawQuery);
    if (!req) return std::unexpected(req.error());
    auto stored = db_->GetWidgets(ctx, nullptr, *req);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get custom dashboard widgets");
      return std::unexpected(stored.error());
    }
    Page<Widget> out;
    out.More = stored->More;
    for (const auto& w : stored->Items) out.Items.push_back(widgetFromDB(w));
    return out;
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Result<Widget> Service::GetWidgetByID(const request::Context& ctx, std::string_view id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetWidgetByID"}, {"uuid", std::string(id)}};
  auto result = [&]() -> errors::Result<Widget> {
    if (!db::IsUUID(id)) return std::unexpected(detail::InvalidUUID(id));
    auto stored = db_->GetWidgetByID(ctx, nullptr, id);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get widget");
      return std::unexpected(stored.error());
    }
    return widgetFromDB(*stored);
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Result<Widget> Service::SaveWidget(const request::Context& ctx, const Widget& widget) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  auto req = widget.ToJSON();
  const logger::Data data{{"procedure", "SaveWidget"}, {"req", req ? std::move(*req) : json::Value()}};
  auto result = saveWidget(ctx, widget, data);
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

// The metric queries that the stored widget drew and the new one no longer does go in the same
// transaction as the write, so a refused or failed write removes none of them.
errors::Result<Widget> Service::saveWidget(const request::Context& ctx, const Widget& widget,
                                           const logger::Data& data) {
  auto record = widgetToDB(widget);
  if (!record) {
    log_->Write(ctx, logger::LvlWarn, record.error(), &data, "invalid widget value");
    return std::unexpected(record.error());
  }
  auto wanted = widget.GetMetricQueryUUIDs();
  if (!wanted) return std::unexpected(wanted.error());

  auto tx = db_->BeginTx(ctx, {});
  if (!tx) {
    log_->Write(ctx, logger::LvlError, tx.error(), &data, "unable to begin transaction");
    return std::unexpected(tx.error());
  }
  sqldb::TxGuard guard(std::move(*tx));
  auto saved = [&]() -> errors::Result<db::Widget> {
    // The dashboard the widget goes to, before any other row: a delete of it under way commits
    // first and the save then finds no dashboard, and a delete that comes later waits for this
    // commit and takes the widget with the dashboard, so no widget is left without one.
    if (auto shared = db_->ShareCustomDashboard(ctx, guard.Tx(), record->CustomDashboardUUID); !shared) {
      log_->Write(ctx, logger::LvlError, shared.error(), &data, "unable to save widget");
      return std::unexpected(shared.error());
    }
    // Held to the commit: a save of the widget under way commits first and is merged with.
    if (!record->WidgetUUID.empty()) {
      if (auto locked = db_->LockWidget(ctx, guard.Tx(), record->WidgetUUID); !locked) {
        log_->Write(ctx, logger::LvlError, locked.error(), &data, "unable to save widget");
        return std::unexpected(locked.error());
      }
    }
    if (auto stored = db_->GetWidgetByID(ctx, guard.Tx(), record->WidgetUUID)) {
      auto drawn = widgetFromDB(*stored).GetMetricQueryUUIDs();
      if (!drawn) return std::unexpected(drawn.error());
      std::set<std::string> dropped;
      for (const auto& uuid : *drawn) {
        if (std::find(wanted->begin(), wanted->end(), uuid) == wanted->end()) dropped.insert(uuid);
      }
      if (!dropped.empty()) {
        auto removed = db_->DeleteMetricQueries(ctx, guard.Tx(), {dropped.begin(), dropped.end()});
        if (!removed) {
          log_->Write(ctx, logger::LvlError, removed.error(), &data, "unable to delete widget metric queries");
          return std::unexpected(removed.error());
        }
      }
    }
    auto written = db_->SaveWidget(ctx, guard.Tx(), *record);
    if (!written) log_->Write(ctx, logger::LvlError, written.error(), &data, "unable to save widget");
    return written;
  }();
  if (auto st = guard.Close(saved); !st) {
    log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to close transaction");
    if (saved) return std::unexpected(st.error());
  }
  if (!saved) return std::unexpected(saved.error());
  // The widget as the save read it back before its commit: a delete that came after the commit
  // would make a read now answer that the widget it saved is not found.
  return widgetFromDB(*saved);
}

errors::Result<std::int64_t> Service::DeleteWidget(const request::Context& ctx, std::string_view id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "DeleteWidget"}, {"uuid", std::string(id)}};
  auto result = [&]() -> errors::Result<std::int64_t> {
    if (!db::IsUUID(id)) return std::unexpected(detail::InvalidUUID(id));
    // The widget's row is held from before the read of the queries it draws, so that a save of the
    // widget under way commits first and the delete takes the queries that save left it drawing.
    return deleteInTransaction(ctx, data, [&](sqldb::SQLTX* tx) -> errors::Result<std::int64_t> {
      if (auto locked = db_->LockWidget(ctx, tx, id); !locked) {
        log_->Write(ctx, logger::LvlError, locked.error(), &data, "unable to delete widget");
        return std::unexpected(locked.error());
      }
      auto stored = db_->GetWidgetByID(ctx, tx, id);
      if (!stored) {
        log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get widget by ID");
        return std::unexpected(stored.error());
      }
      auto drawn = widgetFromDB(*stored).GetMetricQueryUUIDs();
      if (!drawn) return std::unexpected(drawn.error());
      auto deleted = db_->DeleteWidget(ctx, tx, id, stored->CustomDashboardUUID, *drawn);
      if (!deleted) log_->Write(ctx, logger::LvlError, deleted.error(), &data, "unable to delete widget");
      return deleted;
    });
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

}  // namespace dravik::custom_dashboard
