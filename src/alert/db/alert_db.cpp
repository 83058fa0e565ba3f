// Reading alerts: the list with its defaults (active alerts of the last 30 days unless the search
// says otherwise) and one alert by id, both through the 25-column alert statement.
#include "alert/db/alert_db.h"

#include <array>

#include <fmt/format.h>

#include "logger/log.h"
#include "request/accessors.h"
#include "request/store_ids.h"
#include "sqldb/page.h"
#include "sqldb/query.h"
#include "toolkit/unix_time.h"

namespace dravik::alert::db {
namespace {

using sqldb::Field;

// Several entries may share one column and differ in names and operator, which is how ranges are
// expressed: the case_id bounds include both ends, while the time bounds take the start and
// exclude the end. Tables named here must occur in the joins of the alert statement. The exception
// is case_relation, which is present only in its related form. The array size has to follow the
// number of entries.
const std::array<Field, 31> kAlertSearchFields = {{
    {.Name = "case_id", .Table = "cases", .CID = "/alert/", .Alias = "_cid", .Type = sqldb::FieldInt},
    {.Name = "case_id", .Table = "cases", .CID = "/alert/", .Aliases = {"case_id_start", "_case_id_start"},
     .Type = sqldb::FieldInt, .Op = ">="},
    {.Name = "case_id", .Table = "cases", .CID = "/alert/", .Aliases = {"case_id_end", "_case_id_end"},
     .Type = sqldb::FieldInt, .Op = "<="},
    {.Name = "ack_id", .Table = "acks", .CID = "/acknowledgement/", .Alias = "_acknowledgement",
     .Type = sqldb::FieldInt},
    {.Name = "tavo_group_id", .Table = "tavo_groups", .CID = "/broker/", .Aliases = {"broker", "_broker"},
     .Type = sqldb::FieldInt},
    {.Name = "check_id", .Table = "cases", .CID = "/check/", .Alias = "_check", .Type = sqldb::FieldInt},
    {.Name = "event_criteria_id", .Table = "cases", .CID = "/rule_set/",
     .Aliases = {"_event_criteria_id", "ruleset_id", "_ruleset_id", "rule_set_id", "_rule_set_id", "ruleset_group_id",
                 "_ruleset_group_id", "rule_set_group_id", "_rule_set_group_id"},
     .Type = sqldb::FieldInt},
    {.Name = "display_name", .Table = "check_bundles", .Aliases = {"name", "_name", "check_name", "_check_name"}},
    {.Name = "link", .Table = "ruleset_notes", .Alias = "_metric_link"},
    {.Name = "metric_name", .Table = "cases", .Aliases = {"_metric_name", "metric", "_metric"}},
    {.Name = "metric_name", .Table = "event_criteria_lookup", .Aliases = {"ruleset_pattern", "_ruleset_pattern"}},
    {.Name = "lookup_key", .Table = "event_criteria_lookup"},
    {.Name = "signature", .Table = "cases", .Aliases = {"_signature", "stream_tags"}},
    {.Name = "comment", .Table = "case_comments", .Alias = "_comment"},
    {.Name = "notes", .Table = "ruleset_notes",
     .Aliases = {"_metric_notes", "metric_notes", "_ruleset_notes", "ruleset_notes"}},
    {.Name = "priority", .Table = "cases", .Alias = "_severity", .Aliases = {"severity", "severities"},
     .Type = sqldb::FieldInt},
    {.Name = "tags", .Table = "cases", .Alias = "_tags", .Type = sqldb::FieldArray},
    {.Name = "value", .Table = "cases", .Alias = "_value"},
    {.Name = "account_id", .Table = "cases", .Type = sqldb::FieldInt},
    {.Name = "account_url", .Table = "accounts"},
    {.Name = "target", .Table = "checks", .Aliases = {"_target", "host", "_host"}, .Primary = true},
    {.Name = "check_module", .Table = "checks", .Aliases = {"module", "_module", "type", "_type"}},
    {.Name = "active", .Table = "cases", .Alias = "_active", .Type = sqldb::FieldBool},
    {.Name = "acknowledged", .Expression = "(acks.ack_id IS NOT NULL)", .Alias = "_acknowledged",
     .Type = sqldb::FieldBool},
    {.Name = "occurred_on", .Table = "cases", .Aliases = {"_occurred_on"}, .Type = sqldb::FieldTime},
    {.Name = "occurred_on", .Table = "cases", .Aliases = {"occurred_on_start", "_occurred_on_start"},
     .Type = sqldb::FieldTime, .Op = ">="},
    {.Name = "occurred_on", .Table = "cases", .Aliases = {"occurred_on_end", "_occurred_on_end"},
     .Type = sqldb::FieldTime, .Op = "<"},
    {.Name = "cleared_on", .Table = "cases", .Aliases = {"_cleared_on"}, .Type = sqldb::FieldTime},
    {.Name = "cleared_on", .Table = "cases", .Aliases = {"cleared_on_start", "_cleared_on_start"},
     .Type = sqldb::FieldTime, .Op = ">="},
    {.Name = "cleared_on", .Table = "cases", .Aliases = {"cleared_on_end", "_cleared_on_end"},
     .Type = sqldb::FieldTime, .Op = "<"},
    {.Name = "case_id", .Table = "case_relation", .CID = "/alert/", .Alias = "related", .Type = sqldb::FieldInt},
}};

// Here each alias equals its column name. The alert and user ids carry a path prefix, while the
// token id is a plain number.
const std::array<Field, 4> kForcedClearFields = {{
    {.Name = "case_id", .Table = "cases_forced_clear", .CID = "/alert/", .Alias = "case_id", .Type = sqldb::FieldInt,
     .Primary = true},
    {.Name = "user_id", .Table = "cases_forced_clear", .CID = "/user/", .Alias = "user_id", .Type = sqldb::FieldInt},
    {.Name = "auth_token_id", .Table = "cases_forced_clear", .Alias = "auth_token_id", .Type = sqldb::FieldInt},
    {.Name = "cleared_on", .Table = "cases_forced_clear", .Alias = "cleared_on", .Type = sqldb::FieldTime},
}};

// The order is bound to the argument list of scanAlert, which reads by position: a column added,
// removed or moved here needs the same change there. Times are turned into whole epoch seconds,
// matching the integer time fields of the row. Both checks.target and cases.target are selected,
// and they land in different fields.
constexpr std::string_view kAlertColumns =
    "SELECT cases.case_id, acks.ack_id, tavo_groups.tavo_group_id, cases.check_id, check_bundles.display_name, "
    "checks.target, checks.check_module, EXTRACT(EPOCH FROM cases.cleared_on)::bigint AS cleared_on, "
    "cases.cleared_value, ruleset_notes.link, cases.metric_name, cases.signature, ruleset_notes.notes, "
    "EXTRACT(EPOCH FROM cases.occurred_on)::bigint AS occurred_on, cases.priority, cases.tags, cases.value, "
    "cases.account_id, accounts.account_url, cases.event_criteria_id, event_criteria_group.name, cases.target, "
    "case_comments.comment, cases.rule, cases.criteria ";

// Only the accounts join is an inner one, so an inactive account yields no alerts at all, while a
// case without check, broker, notes or comment still appears with NULLs. The tests for a live
// acknowledgement sit in the ON clause for the same reason: in a WHERE clause they would remove
// every unacknowledged case. The trailing space matters, as the account condition is appended
// directly.
constexpr std::string_view kAlertJoins =
    "JOIN accounts ON accounts.account_id = cases.account_id AND accounts.status = 'active' "
    "LEFT JOIN tavos ON tavos.tavo_id = cases.tavo_id "
    "LEFT JOIN tavo_groups ON tavo_groups.tavo_group_id = tavos.tavo_group_id "
    "LEFT JOIN event_criteria_lookup ON event_criteria_lookup.event_criteria_id = cases.event_criteria_id "
    "LEFT JOIN event_criteria_group ON event_criteria_group.event_criteria_id = cases.event_criteria_id "
    "LEFT JOIN ruleset_notes ON ruleset_notes.event_criteria_id = cases.event_criteria_id "
    "LEFT JOIN acks ON acks.case_id = cases.case_id AND acks.active = true AND acks.acked_until > now() "
    "LEFT JOIN checks ON checks.check_id = cases.check_id "
    "LEFT JOIN check_bundles ON check_bundles.check_bundle_id = checks.check_bundle_id "
    "LEFT JOIN case_comments ON case_comments.case_id = cases.case_id ";

// Doubles as the marker by which narrow and GetAlerts find the start of the conditions, so
// statements must contain it word for word. It also fixes the account id as the first parameter.
constexpr std::string_view kAccountCondition = "WHERE cases.account_id = $1";
// 30 days of 86400 seconds.
constexpr std::int64_t kThirtyDays = 2592000;

// The related form starts from case_relation and returns the cases on its related_case_id side, so
// a search on "related", which names case_relation.case_id, finds the alerts tied to that one.
// Both forms end in the account condition, so callers can append " AND ..." to it.
std::string alertStatement(bool related) {
  std::string sql(kAlertColumns);
  sql += related ? "FROM case_relation JOIN cases ON case_relation.related_case_id = cases.case_id " : "FROM cases ";
  sql += kAlertJoins;
  sql += kAccountCondition;
  return sql;
}

// Replaces the first account condition by itself and the extra condition.
void narrow(std::string& sql, std::string_view extra) {
  // Inserting right behind the account condition keeps the extra text ahead of later conditions
  // and of any ORDER BY or LIMIT. The extra must begin with " AND ". A statement without the
  // marker is left as it is.
  auto at = sql.find(kAccountCondition);
  if (at == std::string::npos) return;
  sql.insert(at + kAccountCondition.size(), extra);
}

// Takes the row as auto so that the list's rows and the single row of GetAlertByID share one
// column order. The scan error is returned unwrapped, because GetAlertByID has to recognise the
// no-rows case in it.
errors::Status scanAlert(auto& row, Alert& a) {
  // Tags and account URL go through optionals since the fields they end up in cannot hold NULL;
  // NULL becomes an empty list and an empty text.
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> accountURL;
  auto st = row.Scan(&a.CaseID, &a.AckID, &a.TavoGroupID, &a.CheckID, &a.CheckName, &a.CheckTarget, &a.CheckModule,
                     &a.ClearedOn, &a.ClearedValue, &a.MetricLink, &a.MetricName, &a.Signature, &a.MetricNotes,
                     &a.OccurredOn, &a.Priority, &tags, &a.Value, &a.AccountID, &accountURL, &a.EventCriteriaID,
                     &a.EventCriteriaGroupName, &a.Target, &a.Comment, &a.Rule, &a.Criteria);
  if (!st) return st;
  a.Tags = tags ? std::move(*tags) : std::vector<std::string>{};
  a.AccountURL = accountURL.value_or("");
  return {};
}

}  // namespace

// Both spans view arrays that live as long as the program, so callers may keep them.
std::span<const sqldb::Field> alertSearchFields() { return kAlertSearchFields; }
std::span<const sqldb::Field> casesForcedClearSearchFields() { return kForcedClearFields; }

std::shared_ptr<AlertDB> NewAlertDB(std::shared_ptr<sqldb::SQLDB> sql, std::shared_ptr<logger::Logger> log) {
  if (!sql) return nullptr;
  if (!log) log = logger::NullLog();
  return std::make_shared<AlertDB>(std::move(sql), std::move(log));
}

errors::Result<std::unique_ptr<sqldb::SQLTX>> AlertDB::BeginTx(const request::Context& ctx,
                                                               const sqldb::TxOptions& options) {
  return sql_->BeginTx(ctx, options);
}

// Builds the statement from the request, adds the default conditions the search leaves open, then
// reads one page. The defaults edit the SQL text, so they have to come after Parse and before
// QueryRows.
errors::Result<alert::AlertList> AlertDB::GetAlerts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    const std::optional<sqldb::QueryRequest>& req) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  // Without a request the search is empty, so both defaults below apply.
  const std::string search = req ? req->Search : std::string();
  // The base statement is chosen by the search text, because a condition on case_relation needs
  // that table in the FROM clause. Count starts at 1 for the account id already in Params.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req,
                 .Base = alertStatement(search.find("related:") != std::string::npos),
                 .Fields = kAlertSearchFields, .Params = {std::int64_t{*account}}, .Count = 1,
                 .RangeLimit = kThirtyDays};
  if (auto st = q.Parse(); !st) return std::unexpected(st.error());

  // A search that mentions either field decides for itself whether cleared alerts are included.
  // The test is on substrings, so the aliases "_active:" and "_cleared_on:" count too.
  if (search.find("active:") == std::string::npos && search.find("cleared_on:") == std::string::npos) {
    narrow(q.SQL, " AND cases.cleared_on IS NULL");
  }
  // A statement that already bounds occurred_on keeps its bounds; any other gets the last 30 days.
  const auto from = q.SQL.find(kAccountCondition);
  // Only the text between the account condition and the ordering is examined, so the occurred_on
  // in the column list or in an ORDER BY is not taken for a bound.
  const auto to = q.SQL.find("ORDER BY", from);
  const std::string_view conditions =
      std::string_view(q.SQL).substr(from, to == std::string::npos ? std::string::npos : to - from);
  // The two prefixes also cover "<=" and ">=".
  if (conditions.find("cases.occurred_on <") == std::string_view::npos &&
      conditions.find("cases.occurred_on >") == std::string_view::npos) {
    // The bound goes as a parameter: a statement whose text changed every second would be prepared
    // and planned anew on every connection each second, and this one takes far longer to plan
    // than to run.
    q.Params.emplace_back(std::int64_t{toolkit::UnixNow() - kThirtyDays});
    // Count must keep step with Params, and the placeholder takes the number of the value just
    // added: with the account id and two search values present, the bound becomes $4. It stands in
    // the text before $2 and $3, which is harmless because placeholders go by number, not by
    // position.
    q.Count = static_cast<std::int64_t>(q.Params.size());
    narrow(q.SQL, fmt::format(" AND cases.occurred_on >= to_timestamp(${})", q.Params.size()));
  }

  auto rows = q.QueryRows(ctx);
  if (!rows) return std::unexpected(errors::Wrap(rows.error(), errors::ErrDatabase, "unable to query alerts data"));
  alert::AlertList out;
  auto more = sqldb::ReadPage(ctx, **rows, q.Limit, [&out](sqldb::SQLRows& row) -> errors::Status {
    // A fresh Alert for each row keeps values of one row from showing up in the next.
    Alert a;
    if (auto st = scanAlert(row, a); !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan alert row"));
    }
    out.Alerts.push_back(std::move(a));
    return {};
  });
  if (!more) return std::unexpected(std::move(more.error()));
  out.More = *more;
  // Rows can also stop coming because of a failure; without this check a cut-off list would be
  // returned as a complete one.
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to retrieve alerts data"));
  }
  return out;
}

// Applies neither the 30-day bound nor the filter on cleared alerts, so old and closed alerts are
// found as well. The account condition still holds: the id of another account's alert gives "alert
// not found", the same as an id that does not exist.
errors::Result<Alert> AlertDB::GetAlertByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t caseID) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  // Sets the finished SQL directly, with no search to parse. LIMIT 1 keeps the answer to one row
  // even if a joined table holds several for the case.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = alertStatement(false) + " AND cases.case_id = $2 LIMIT 1",
                 .Params = {std::int64_t{*account}, std::int64_t{caseID}}, .Count = 2};
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid alert ID search query"));
  // Checked before the scan so that a cancelled or expired request reports its own error rather
  // than a database one.
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  Alert a;
  if (auto st = scanAlert(**row, a); !st) {
    // A missing row shows up only as a scan error, and it is singled out here so that callers can
    // tell not found from a database failure.
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, "alert not found"));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan alert by ID row"));
  }
  return a;
}

}  // namespace dravik::alert::db
