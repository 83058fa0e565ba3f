/*
 * Converts a metric query between its API record, JSON and the stored row. Incoming JSON goes
 * through FromJSON and then metricQueryToDB, which puts the UUID in canonical form; a stored row
 * comes back through metricQueryFromDB and is written by ToJSON or WriteJSON. The two writers list
 * the same keys in the same order, so a new field has to be added to both.
 */
#include "custom_dashboard/metric_query.h"

#include <nlohmann/json.hpp>

#include "custom_dashboard/db/uuid_text.h"
#include "custom_dashboard/detail/json_members.h"

namespace dravik::custom_dashboard {

using detail::Nullable;

json::Value MetricQuery::ToJSON() const {
  json::Value out = json::Value::object();
  out["query_uuid"] = QueryUUID;
  out["_last_modified"] = Nullable(LastModified);
  out["_last_modified_by"] = Nullable(LastModifiedBy);
  out["zelk"] = Nullable(ZELK);
  out["query"] = Nullable(Query);
  out["shared"] = Nullable(Shared);
  out["stream"] = Nullable(Stream);
  out["title"] = Nullable(Title);
  out["transform"] = Nullable(Transform);
  out["units"] = Nullable(Units);
  return out;
}

void MetricQuery::WriteJSON(json::Stream& out) const {
  out.BeginObject().Key("query_uuid").Text(QueryUUID);
  out.Key("_last_modified").Optional(LastModified).Key("_last_modified_by").Optional(LastModifiedBy);
  out.Key("zelk").Optional(ZELK).Key("query").Optional(Query);
  out.Key("shared").Optional(Shared).Key("stream").Optional(Stream);
  out.Key("title").Optional(Title).Key("transform").Optional(Transform).Key("units").Optional(Units);
  out.EndObject();
}

std::expected<MetricQuery, std::string> MetricQuery::FromJSON(const json::Value& value) {
  // A null gives a record with nothing set, not a failure.
  if (value.is_null()) return MetricQuery{};
  if (!value.is_object()) return std::unexpected(detail::NotAnObject(value, "metric query"));
  MetricQuery m;
  std::optional<std::string> uuid;
  std::string failure;
  // The chain stops at the first reader that fails, so failure names the earliest bad key in this
  // order: with a number for both "zelk" and "title", only "zelk" is reported.
  bool ok = detail::ReadString(value, "query_uuid", uuid, failure) &&
            detail::ReadInt64(value, "_last_modified", m.LastModified, failure) &&
            detail::ReadString(value, "_last_modified_by", m.LastModifiedBy, failure) &&
            detail::ReadString(value, "zelk", m.ZELK, failure) && detail::ReadString(value, "query", m.Query, failure) &&
            detail::ReadBool(value, "shared", m.Shared, failure) && detail::ReadBool(value, "stream", m.Stream, failure) &&
            detail::ReadString(value, "title", m.Title, failure) &&
            detail::ReadString(value, "transform", m.Transform, failure) &&
            detail::ReadString(value, "units", m.Units, failure);
  if (!ok) return std::unexpected(failure);
  // A missing, null or empty "query_uuid" all end up as the empty string, which Validate and
  // metricQueryToDB accept as no UUID given.
  m.QueryUUID = uuid.value_or("");
  return m;
}

errors::Status MetricQuery::Validate() const {
  if (!QueryUUID.empty() && !db::IsUUID(QueryUUID)) {
    return std::unexpected(errors::Validation("metric_query", "query_uuid", QueryUUID));
  }
  return {};
}

// Does not rely on Validate having run: a UUID that has no canonical form is refused here with the
// same error. AccountID, LastModified and LastModifiedBy are not carried over.
errors::Result<db::MetricQuery> metricQueryToDB(const MetricQuery& m) {
  db::MetricQuery out;
  if (!m.QueryUUID.empty()) {
    auto uuid = db::CanonicalUUID(m.QueryUUID);
    if (!uuid) return std::unexpected(errors::Validation("metric_query", "query_uuid", m.QueryUUID));
    out.QueryUUID = std::move(*uuid);
  }
  out.ZELK = m.ZELK;
  out.Query = m.Query;
  out.IsShared = m.Shared;
  out.Stream = m.Stream;
  out.Title = m.Title;
  out.Transform = m.Transform;
  out.Units = m.Units;
  return out;
}

// Takes the row by value so its texts can be moved out; a caller that still needs the row passes a
// copy, as withWidgets does for a query drawn by several dashboards.
MetricQuery metricQueryFromDB(db::MetricQuery s) {
  MetricQuery m;
  m.QueryUUID = std::move(s.QueryUUID);
  m.AccountID = s.AccountID.value_or(0);
  m.LastModified = s.LastModifiedOn;
  // A stored writer 42 becomes "/user/42"; without one the field stays absent and is written as
  // null.
  if (s.LastModifiedBy) m.LastModifiedBy = fmt::format("/user/{}", *s.LastModifiedBy);
  m.ZELK = std::move(s.ZELK);
  m.Query = std::move(s.Query);
  m.Shared = s.IsShared;
  m.Stream = s.Stream;
  m.Title = std::move(s.Title);
  m.Transform = std::move(s.Transform);
  m.Units = std::move(s.Units);
  return m;
}

}  // namespace dravik::custom_dashboard
