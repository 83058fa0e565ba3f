// Saving a maintenance window. A new window is stored once per row that the lookup of its item
// finds; an existing one may change its times, severities, notes and tags, but never its item, and
// neither a started window's start and severities nor anything of an ended window's times.
#include <algorithm>

#include <fmt/format.h>

#include "config/keys_server_routes.h"
#include "maintenance/db/detail/columns.h"
#include "maintenance/db/maintenance_db.h"
#include "request/accessors.h"
#include "request/store_ids.h"
#include "sqldb/query.h"
#include "sqldb/row_lock.h"
#include "toolkit/unix_time.h"
#include "toolkit/parse_number.h"

namespace dravik::maintenance::db {
namespace {

// Seconds a window lasts when no stop is given: a start of 1000 gives a stop of 1300.
constexpr std::int64_t kDefaultLength = 300;
// Seconds a requested time may lie in the past, which covers the delay between sending a request
// and handling it. Times accepted this way are raised to the current time.
constexpr std::int64_t kLeeway = 2;

errors::Error invalid(std::string_view field, std::string_view value) {
  return errors::Validation("maintenance", field, value);
}

// The insert of one window per row of the lookup: the item comes from the row found. $1 account,
// $2 type, $3 item (or its number), $4 priorities, $5 start, $6 stop, $7 active, $8 user, $9 notes,
// $10 tags, $11 whether the lookup may reach past the account, $12 a metric name.
std::string insertFrom(std::string_view item, std::string_view fromWhere) {
  // Only the item expression and the FROM clause are formatted into the text, and both are
  // constants of this file; request values travel as parameters. When the lookup finds nothing,
  // nothing is inserted and no id is returned, which runSave reports as not found.
  return fmt::format(
      "INSERT INTO scheduled_maintenance (account_id, maintenance_type, maintenance_item, priorities, start_on, "
      "stop_on, active, last_modified_by, last_modified_on, notes, tags) "
      "SELECT $1::integer, $2::text, {}, $4::integer[], to_timestamp($5::bigint), to_timestamp($6::bigint), "
      "$7::boolean, $8::integer, CURRENT_TIMESTAMP, $9::text, $10::text[] {} RETURNING maintenance_id",
      item, fromWhere);
}

// The one lookup that takes $3 as text. A host name found in several rows gives a window for each.
const std::string kInsertHostSQL =
    insertFrom("account_hosts.host", "FROM account_hosts WHERE account_hosts.host = $3::text "
                                     "AND (account_hosts.account_id = $1::integer OR $11::boolean)");
const std::string kInsertCheckSQL =
    insertFrom("checks.check_id::text", "FROM checks WHERE checks.check_id = $3::bigint "
                                        "AND (checks.account_id = $1::integer OR $11::boolean)");
// For a metric item that is a bare number: the rule set's own id.
const std::string kInsertRuleSetSQL = insertFrom(
    "event_criteria_lookup.event_criteria_id::text",
    "FROM event_criteria_lookup WHERE event_criteria_lookup.event_criteria_id = $3::bigint "
    "AND (event_criteria_lookup.account_id = $1::integer OR $11::boolean)");
// Goes from the check id to the check's uuid, then to the rule sets for that uuid and metric name,
// so one request can store several windows, each holding a rule set id as its item. If the check
// is not found the subquery is NULL, which matches nothing. LIMIT 1 keeps the subquery to the
// single value that the comparison needs.
const std::string kInsertMetricSQL = insertFrom(
    "event_criteria_lookup.event_criteria_id::text",
    "FROM event_criteria_lookup WHERE event_criteria_lookup.check_uuid = (SELECT checks.check_uuid FROM checks "
    "WHERE checks.check_id = $3::bigint AND (checks.account_id = $1::integer OR $11::boolean) LIMIT 1) "
    "AND event_criteria_lookup.metric_name = $12::text "
    "AND (event_criteria_lookup.account_id = $1::integer OR $11::boolean)");
const std::string kInsertAccountSQL =
    insertFrom("accounts.account_id::text", "FROM accounts WHERE accounts.account_id = $3::bigint "
                                            "AND (accounts.account_id = $1::integer OR $11::boolean)");

// Type and item are written back with the values already stored, since update refuses to change
// them. The account in the condition keeps the statement within the caller's own windows.
constexpr std::string_view kUpdateSQL =
    "UPDATE scheduled_maintenance SET maintenance_type = $3::text, maintenance_item = $4::text, "
    "priorities = $5::integer[], start_on = to_timestamp($6::bigint), stop_on = to_timestamp($7::bigint), "
    "active = $8::boolean, last_modified_by = $9::integer, last_modified_on = CURRENT_TIMESTAMP, notes = $10::text, "
    "tags = $11::text[] WHERE maintenance_id = $1 AND account_id = $2 RETURNING maintenance_id";

sqldb::Param optionalText(const std::optional<std::string>& text) {
  return text ? sqldb::Param(*text) : sqldb::Param();
}
// An empty list is stored without a value, and scanMaintenance turns that back into an empty list.
sqldb::Param optionalTags(const std::vector<std::string>& tags) {
  return tags.empty() ? sqldb::Param() : sqldb::Param(sqldb::TextArray(tags));
}

// Whether the caller may name another account's items: only the service's super user, holding all
// bits. An account admin also holds all bits, and must not silence or probe other accounts.
bool reachesAllAccounts(const request::Context& ctx) {
  if (!request::ContextHasPermissions(ctx, request::PermSuper)) return false;
  // Without a user id in the context the answer is no, whatever the permissions.
  auto user = request::ContextUserID(ctx);
  return user && *user == config::SuperUserID();
}

// Takes the type as the caller sent it, so an update that left it out gets the general message.
std::string notFoundMessage(const std::optional<std::string>& type) {
  const std::string kind = type.value_or("");
  if (kind == "host") return "host not found";
  if (kind == "check") return "check not found";
  if (kind == "metric") return "metric or ruleset not found";
  if (kind == "account") return "account not found";
  return "maintenance item not found";
}

}  // namespace

// Decides between creating and updating by whether the account has a window of the given id. An id
// of 0 and an unknown id both lead to a new window, whose id comes from the database, not from the
// record. The record is validated before a transaction is opened.
errors::Result<Maintenance> MaintenanceDB::SaveMaintenance(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           const Maintenance* window) {
  if (window == nullptr) return std::unexpected(invalid("value", "must not be nil"));
  if (auto st = window->Validate(); !st) return std::unexpected(st.error());
  const bool reachesAll = reachesAllAccounts(ctx);
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  auto user = request::StoreUserID(ctx);
  if (!user) return std::unexpected(user.error());
  const std::int64_t now = toolkit::UnixNow();

  return sqldb::InTransaction<Maintenance>(ctx, *sql_, tx, [&](sqldb::SQLTX* own) -> errors::Result<Maintenance> {
    // For a new window there is no row to lock; that is not an error here, and the read below
    // settles which path is taken.
    if (auto locked = lockMaintenance(ctx, own, window->MaintenanceID, *account); !locked) {
      return std::unexpected(locked.error());
    }
    auto stored = GetMaintenanceByID(ctx, own, window->MaintenanceID);
    if (!stored) {
      // Only a missing window may lead to an insert. Treating a failed read the same way could
      // store a second window beside the existing one.
      if (!errors::ErrorHas(&stored.error(), "maintenance not found")) return std::unexpected(stored.error());
      return create(ctx, own, *window, *account, *user, reachesAll, now);
    }
    return update(ctx, own, *window, *stored, *account, *user, now);
  });
}

// The lock is tied to the transaction, so it protects the later read and write only when they run
// on the same one. The account condition keeps a caller from holding another account's row.
errors::Result<bool> MaintenanceDB::lockMaintenance(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                                    std::int32_t account) {
  return sqldb::LockRow(ctx, tx,
                        "SELECT maintenance_id FROM scheduled_maintenance WHERE maintenance_id = $1 AND account_id = $2 "
                        "FOR UPDATE",
                        {std::int64_t{id}, std::int64_t{account}}, "invalid maintenance lock query");
}

// Fills in defaults, checks the times, then picks the insert whose lookup fits the item's type.
// Whether the item exists is left to that insert, so the lookup and the write are one statement.
errors::Result<Maintenance> MaintenanceDB::create(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  const Maintenance& window, std::int32_t account, std::int32_t user,
                                                  bool reachesAll, std::int64_t now) {
  const std::string type = window.MaintenanceType.value_or("");
  const std::string item = window.MaintenanceItem.value_or("");
  if (type.empty()) return std::unexpected(invalid("maintenance_type", "value must not be nil or empty"));
  if (item.empty()) return std::unexpected(invalid("maintenance_item", "value must not be nil or empty"));
  std::int64_t start = window.StartOn.value_or(now);
  std::int64_t stop = window.StopOn.value_or(start + kDefaultLength);
  if (start >= stop) return std::unexpected(invalid("start/stop", "the maintenance cannot stop before it has started"));
  // With now at 1000, a start of 998 is accepted and one of 997 refused.
  if (start < now - kLeeway) {
    return std::unexpected(invalid("start", "a maintenance window cannot be created that starts before the current time"));
  }
  if (window.Priorities.empty()) {
    return std::unexpected(invalid("priorities", "at least one severity level must be provided"));
  }
  // Brings times accepted through the leeway up to the present: with now at 1000, a window from
  // 998 to 1298 is stored as 1000 to 1298.
  start = std::max(start, now);
  stop = std::max(stop, now);
  const bool active = window.Active.value_or(true);

  // Ids must be decimal, fit 32 bits and be at least 1. They are widened because the statements
  // compare them as bigint.
  auto positive = [](std::string_view text) -> std::optional<std::int64_t> {
    auto id = toolkit::ParseDecimalInt32(text);
    if (!id || *id < 1) return std::nullopt;
    return *id;
  };
  std::string sql;
  // Starts as the text a host lookup needs; the other types replace it with the parsed number to
  // match the bigint cast of $3.
  sqldb::Param itemParam = item;
  std::optional<std::string> metricName;
  if (type == "host") {
    sql = kInsertHostSQL;
  } else if (type == "check") {
    auto id = positive(item);
    if (!id) return std::unexpected(invalid("maintenance_item", item + " is not a valid check id"));
    sql = kInsertCheckSQL;
    itemParam = *id;
  } else if (type == "metric") {
    // The first underscore separates check id and metric name, so "42_disk_used" means metric
    // "disk_used" of check 42, while "42" alone is a rule set id. Later underscores stay in the
    // name.
    const auto underscore = item.find('_');
    if (underscore == std::string::npos) {
      auto id = positive(item);
      if (!id) return std::unexpected(invalid("maintenance_item", item + " is an invalid event criteria id"));
      sql = kInsertRuleSetSQL;
      itemParam = *id;
    } else {
      auto id = positive(std::string_view(item).substr(0, underscore));
      if (!id) return std::unexpected(invalid("maintenance_item", item + " contains an invalid check id"));
      sql = kInsertMetricSQL;
      itemParam = *id;
      metricName = item.substr(underscore + 1);
    }
  } else {
    // Only "account" can arrive here: Validate refuses unknown types and the empty one was refused
    // above.
    auto id = positive(item);
    if (!id) return std::unexpected(invalid("maintenance_item", item + " is not a valid account id"));
    // Naming another account is refused openly, before the lookup, instead of ending as an item
    // not found.
    if (*id != account && !reachesAll) {
      return std::unexpected(errors::New(errors::ErrForbidden,
                                         "the account you are trying to put into maintenance does not match your account"));
    }
    sql = kInsertAccountSQL;
    itemParam = *id;
  }
  // The order must follow $1 to $11 of the inserts.
  std::vector<sqldb::Param> params = {std::int64_t{account}, type, itemParam,
                                      sqldb::Int64Array(window.Priorities.begin(), window.Priorities.end()),
                                      start, stop, active, std::int64_t{user}, optionalText(window.Notes),
                                      optionalTags(window.Tags), reachesAll};
  // Only the metric insert mentions $12, and PostgreSQL rejects a statement bound with more
  // parameters than it uses.
  if (metricName) params.emplace_back(*metricName);
  return runSave(ctx, tx, std::move(sql), std::move(params), window.MaintenanceType);
}

// Merges the request over the stored window, with unset fields keeping their stored values, then
// applies the rules by stage: an ended window keeps its times and severities, a started one its
// start and severities, and a coming one may change all of these. Notes and tags can change at
// every stage.
errors::Result<Maintenance> MaintenanceDB::update(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  const Maintenance& window, const Maintenance& stored,
                                                  std::int32_t account, std::int32_t user, std::int64_t now) {
  constexpr std::string_view kItemFixed = "you cannot alter the item on which a maintenance window is set";
  const auto type = window.MaintenanceType ? window.MaintenanceType : stored.MaintenanceType;
  // A stored window without a type is refused whatever the request says. Past this test type has a
  // value, so it can be dereferenced below; the item test does the same for item.
  if (!stored.MaintenanceType || type != stored.MaintenanceType) {
    return std::unexpected(invalid("maintenance_type", kItemFixed));
  }
  const auto item = window.MaintenanceItem ? window.MaintenanceItem : stored.MaintenanceItem;
  if (!stored.MaintenanceItem || item != stored.MaintenanceItem) {
    return std::unexpected(invalid("maintenance_item", kItemFixed));
  }
  // An empty list means "keep the stored severities", so a request cannot clear them.
  const std::vector<std::int32_t>& priorities = window.Priorities.empty() ? stored.Priorities : window.Priorities;
  if (priorities.empty()) return std::unexpected(invalid("priorities", "at least one severity level must be provided"));

  std::int64_t start = window.StartOn.value_or(stored.StartOn.value_or(now));
  // Zero is what canceling leaves on a window that had not begun. Saving such a window without a
  // new start ends here; with one, it fails the test for ended windows, so it cannot be revived.
  if (start == 0) return std::unexpected(invalid("start_on", "must be provided"));
  std::int64_t stop = window.StopOn.value_or(stored.StopOn.value_or(start + kDefaultLength));
  if (stop == 0) return std::unexpected(invalid("stop_on", "must be provided"));

  // A stop equal to now already counts as ended. A window canceled while running falls under this
  // too, since its stop is the moment of canceling.
  if (stored.StopOn && *stored.StopOn <= now) {
    constexpr std::string_view kEnded = "you cannot change an inactive maintenance value";
    // A stored window without a start counts as starting at the epoch.
    if (start != stored.StartOn.value_or(0) || stop != *stored.StopOn) return std::unexpected(invalid("start/stop", kEnded));
    // A field counts as changed only when both sides have a value, so a caller may leave it out or
    // send back the record it has read.
    auto differs = [](const auto& given, const auto& kept) { return given && kept && *given != *kept; };
    if (differs(window.Active, stored.Active)) return std::unexpected(invalid("active", kEnded));
    if (differs(window.LastModifiedBy, stored.LastModifiedBy)) return std::unexpected(invalid("last_modified_by", kEnded));
    if (differs(window.LastModifiedOn, stored.LastModifiedOn)) return std::unexpected(invalid("last_modified_on", kEnded));
    if (differs(window.AccountID, stored.AccountID)) return std::unexpected(invalid("account_id", kEnded));
    if (priorities != stored.Priorities) return std::unexpected(invalid("priorities", kEnded));
  }
  if (stored.StartOn && *stored.StartOn <= now) {
    if (start != *stored.StartOn) {
      return std::unexpected(invalid("start", "you cannot change the start time of a maintenance once it has started"));
    }
    // The lists are compared in order, so sending {2, 1} for a stored {1, 2} counts as a change.
    if (priorities != stored.Priorities) {
      return std::unexpected(invalid("priorities", "you cannot change the severieties of a maintenance once it has started"));
    }
  }
  if (start >= stop) return std::unexpected(invalid("start/stop", "the maintenance cannot stop before it has started"));
  // Only a changed start is held against the clock. Testing it regardless would refuse each edit
  // of a running window, whose start lies in the past.
  if (stored.StartOn && start != *stored.StartOn) {
    if (start < now - kLeeway) {
      return std::unexpected(invalid("start", "the maintenance cannot be altered to start before the current time"));
    }
    start = std::max(start, now);
  }
  // A running window can be ended early: with now at 1000, a stop of 999 is stored as 1000, and
  // one of 997 is refused. An unchanged stop is left alone, as an ended window must still accept
  // new notes.
  if (stored.StopOn && stop != *stored.StopOn) {
    if (stop < now - kLeeway) {
      return std::unexpected(invalid("stop", "the maintenance cannot be altered to stop before the current time"));
    }
    stop = std::max(stop, now);
  }
  // Empty notes replace the stored ones because they are a value, while an empty tag list keeps
  // the stored tags.
  const auto& notes = window.Notes ? window.Notes : stored.Notes;
  const auto& tags = window.Tags.empty() ? stored.Tags : window.Tags;

  // The order must follow $1 to $11 of kUpdateSQL. The active flag is taken from the stored
  // window, so a save neither cancels nor reactivates it.
  std::vector<sqldb::Param> params = {std::int64_t{stored.MaintenanceID}, std::int64_t{account}, *type, *item,
                                      sqldb::Int64Array(priorities.begin(), priorities.end()), start, stop,
                                      stored.Active ? sqldb::Param(*stored.Active) : sqldb::Param(),
                                      std::int64_t{user}, optionalText(notes), optionalTags(tags)};
  return runSave(ctx, tx, std::string(kUpdateSQL), std::move(params), window.MaintenanceType);
}

// Runs an insert or an update, both of which return window ids, and reads the window back so the
// caller gets what the database holds. When an insert stored several windows, the first id
// returned decides which one is given.
errors::Result<Maintenance> MaintenanceDB::runSave(const request::Context& ctx, sqldb::SQLTX* tx, std::string sql,
                                                   std::vector<sqldb::Param> params,
                                                   const std::optional<std::string>& type) {
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::move(sql), .Params = std::move(params)};
  // Taken from the list because its length varies: 12 for a metric insert, 11 for the other
  // statements.
  q.Count = static_cast<std::int64_t>(q.Params.size());
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid save maintenance query"));
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  std::int32_t id = 0;
  if (auto st = (*row)->Scan(&id); !st) {
    // No returned id means that the lookup of an insert matched no item the caller may name.
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, notFoundMessage(type)));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan maintenance save result"));
  }
  // Must run on the same transaction, as the saved row is not yet committed and other connections
  // cannot see it.
  return GetMaintenanceByID(ctx, tx, id);
}

}  // namespace dravik::maintenance::db
