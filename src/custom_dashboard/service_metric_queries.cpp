// Service operations on dashboard metric queries.
#include <nlohmann/json.hpp>

#include "custom_dashboard/db/uuid_text.h"
#include "custom_dashboard/detail/service_steps.h"
#include "custom_dashboard/service.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"

namespace dravik::custom_dashboard {

// Serves page reads, single reads, saves and deletes of metric queries. Each operation checks the
// read or write permission first and returns at once without it, before any log data is built. The
// work then runs in a lambda called on the spot, and its result goes through detail::LogProcessed
// before it is returned. Values pass between the service and store forms through metricQueryFromDB
// and metricQueryToDB, and each store call gets a null transaction.
errors::Result<Page<MetricQuery>> Service::GetMetricQueries(const request::Context& ctx, std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetMetricQueries"}, {"query", std::string(rawQuery)}};
  // A return inside the lambda leaves only the lambda, so early failures also reach LogProcessed
  // below. A return placed outside it would skip that step.
  auto result = [&]() -> errors::Result<Page<MetricQuery>> {
    auto req = sqldb::ParseQueryRequest(rawQuery);
    if (!req) return std::unexpected(req.error());
    auto stored = db_->GetMetricQueries(ctx, nullptr, *req);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get metric queries");
      return std::unexpected(stored.error());
    }
    Page<MetricQuery> out;
    // More comes from the store unchanged, as the items alone cannot tell whether another page
    // follows. A page with no items is a success.
    out.More = stored->More;
    for (const auto& q : stored->Items) out.Items.push_back(metricQueryFromDB(q));
    return out;
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Result<MetricQuery> Service::GetMetricQueryByID(const request::Context& ctx, std::string_view id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetMetricQueryByID"}, {"uuid", std::string(id)}};
  auto result = [&]() -> errors::Result<MetricQuery> {
    // Malformed text is refused before the store is asked, so it gets the invalid UUID error and
    // not a store error.
    if (!db::IsUUID(id)) return std::unexpected(detail::InvalidUUID(id));
    auto stored = db_->GetMetricQueryByID(ctx, nullptr, id);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get metric query");
      return std::unexpected(stored.error());
    }
    return metricQueryFromDB(*stored);
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Result<MetricQuery> Service::SaveMetricQuery(const request::Context& ctx, const MetricQuery& query) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "SaveMetricQuery"}, {"req", query.ToJSON()}};
  auto result = [&]() -> errors::Result<MetricQuery> {
    // A failed conversion is logged as a warning because it comes from the value sent in, while a
    // failed store call is logged as an error. Nothing has been written at this point.
    auto record = metricQueryToDB(query);
    if (!record) {
      log_->Write(ctx, logger::LvlWarn, record.error(), &data, "invalid metric query value");
      return std::unexpected(record.error());
    }
    auto saved = db_->SaveMetricQuery(ctx, nullptr, *record);
    if (!saved) {
      log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save metric query");
      return std::unexpected(saved.error());
    }
    // The query as the save read it back before its commit: a delete that came after the commit
    // would make a read now answer that the query it saved is not found.
    return metricQueryFromDB(*saved);
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Result<std::int64_t> Service::DeleteMetricQuery(const request::Context& ctx, std::string_view id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "DeleteMetricQuery"}, {"uuid", std::string(id)}};
  auto result = [&]() -> errors::Result<std::int64_t> {
    auto count = db_->DeleteMetricQuery(ctx, nullptr, id);
    if (!count) {
      log_->Write(ctx, logger::LvlError, count.error(), &data, "unable to delete metric query");
      return std::unexpected(count.error());
    }
    // Only a store error makes the delete fail; a count of zero is returned as a success.
    return *count;
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

}  // namespace dravik::custom_dashboard
