// Sequence draws, deletions and purges of bundles and checks, the change log, the rebuild queue,
// deferred constraints and the removal of a check's alert rule sets.
#include <set>

#include "check/db/check_db.h"
#include "check/db/detail/store_steps.h"

namespace dravik::check::db {

namespace {

using detail::affectedRows;
using detail::contextAccount;
using detail::contextLive;
using detail::contextUser;
using detail::fail;

// A failing statement shows when its row is read, so it carries the row message.
struct DrawMessages {
  std::string_view query, none, scan;
};

// Runs a statement that gives one number, here a nextval, and narrows it to 32 bits. PostgreSQL
// does not take back a drawn number when the transaction rolls back, so the ids can have gaps.
errors::Result<std::int32_t> draw(sqldb::SQLStatements& db, const request::Context& ctx, std::string_view sql,
                                  const DrawMessages& m) {
  auto row = db.QueryRowContext(ctx, sql, std::span<const sqldb::Param>());
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  // nextval is a bigint, so it is read in 64 bits and checked before the cast: 2147483647 still
  // passes, 2147483648 is refused instead of wrapping to a negative id.
  std::int64_t value = 0;
  if (auto st = row->Scan(&value); !st) {
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, std::string(m.none)));
    return fail(st.error(), errors::ErrDatabase, std::string(m.scan));
  }
  if (value > INT32_MAX) {
    return fail(errors::New(errors::ErrDatabase, "sequence value out of range"), errors::ErrDatabase, std::string(m.scan));
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

errors::Result<std::int32_t> CheckDB::GetNextCheckBundleID(const request::Context& ctx, sqldb::SQLTX* tx) {
  return draw(on(tx), ctx, "SELECT nextval('check_bundles_check_bundle_id_seq') AS check_bundle_id",
              {"invalid get next check bundle id query", "next check bundle id not found",
               "unable to scan next check bundle id row"});
}

errors::Result<std::int32_t> CheckDB::GetNextCheckID(const request::Context& ctx, sqldb::SQLTX* tx) {
  return draw(on(tx), ctx, "SELECT nextval('checks_check_id_seq') AS check_id",
              {"invalid get next check id query", "next check id not found", "unable to scan next check id row"});
}

errors::Result<std::int32_t> CheckDB::GetNextCheckSeq(const request::Context& ctx, sqldb::SQLTX* tx) {
  return draw(on(tx), ctx, "SELECT nextval('tavo_checks_filters_sequence_seq') AS seq",
              {"invalid get next check seq query", "next check seq not found", "unable to scan next check seq row"});
}

// The row stays and just changes status; PurgeCheckBundles is the one that removes rows. A bundle
// that is already deleted matches again and is counted again.
errors::Result<std::int64_t> CheckDB::DeleteCheckBundle(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::int32_t id) {
  const sqldb::Param params[] = {std::int64_t{id}};
  return affectedRows(on(tx), ctx, "UPDATE check_bundles SET status = 'deleted' WHERE check_bundle_id = $1", params,
               errors::ErrDatabase, "invalid check bundle delete query", "unable to get check bundle delete count");
}

// The id is that of the parent check, not of a bundle, so one call can remove several bundles.
// Their rows are gone, unlike with DeleteCheckBundle.
errors::Result<std::int64_t> CheckDB::PurgeCheckBundles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::int32_t parentCheckID) {
  const sqldb::Param params[] = {std::int64_t{parentCheckID}};
  return affectedRows(on(tx), ctx, "DELETE FROM check_bundles WHERE parent_check_id = $1", params, errors::ErrInvalidValue,
               "invalid check bundles purge query", "unable to get check bundles purge count");
}

// Switches the check off and keeps its row, stamped with the context's user and the time. Both
// account and user must be in the context before anything is sent. A check of another account
// matches no row, so the call changes nothing.
errors::Result<std::int64_t> CheckDB::DeleteCheckBundleCheck(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::int32_t checkID) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto user = contextUser(ctx);
  if (!user) return std::unexpected(user.error());
  const sqldb::Param params[] = {std::int64_t{checkID}, std::int64_t{*account}, std::int64_t{*user}};
  return affectedRows(on(tx), ctx,
               "UPDATE checks SET active = false, status = 'inactive', last_modified_by = $3, "
               "last_modified_on = now() WHERE check_id = $1 AND account_id = $2",
               params, errors::ErrInvalidValue, "invalid check bundle check delete query",
               "unable to get check bundle check delete count");
}

// Removes the row itself, where DeleteCheckBundleCheck leaves an inactive one.
errors::Result<std::int64_t> CheckDB::PurgeCheckBundleCheck(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            std::int32_t checkID) {
  const sqldb::Param params[] = {std::int64_t{checkID}};
  return affectedRows(on(tx), ctx, "DELETE FROM checks WHERE check_id = $1", params, errors::ErrInvalidValue,
               "invalid check bundle check purge query", "unable to get check bundle check purge count");
}

// The lowest check id of the bundle is the one returned: with checks 41, 38 and 52 the result is
// 38. Inactive checks count too, since the statement does not look at the active flag.
errors::Result<std::int32_t> CheckDB::GetFilterCheckID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                       std::int32_t bundleID) {
  auto row = on(tx).QueryRowContext(ctx, "SELECT min(check_id) FROM checks WHERE check_bundle_id = $1", bundleID);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  // min gives one row even when nothing matches, holding null. The optional catches that null, so
  // a bundle with no checks ends as not found and not as an unreadable row.
  std::optional<std::int32_t> id;
  if (auto st = row->Scan(&id); !st) return fail(st.error(), errors::ErrDatabase, "unable to scan filter check id row");
  if (!id) return std::unexpected(errors::New(errors::ErrNotFound, "filter check id not found"));
  return *id;
}

// PostgreSQL applies this to the current transaction alone, and to constraints declared
// deferrable. Their violations then show at commit and not at the statement, so a caller has to
// check the commit's result.
errors::Status CheckDB::SetConstraintsDeferred(const request::Context& ctx, sqldb::SQLTX* tx) {
  auto result = on(tx).ExecContext(ctx, "SET CONSTRAINTS ALL DEFERRED", std::span<const sqldb::Param>());
  if (!result) return fail(result.error(), errors::ErrInvalidValue, "invalid set constraints statement");
  return {};
}

// Adds one log row under the context's user and returns its new id. PostgreSQL's now() is the
// start of the transaction, so entries logged in one transaction share a time.
errors::Result<std::int32_t> CheckDB::LogCheckChange(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     const LogCheckChangeInfo& info) {
  auto user = contextUser(ctx);
  if (!user) return std::unexpected(user.error());
  auto row = on(tx).QueryRowContext(
      ctx,
      "INSERT INTO check_config_log (check_id, sent_xml, response_xml, response_code, change_type, last_modified_by, "
      "last_modified_on) VALUES ($1, $2, $3, $4, $5, $6, now()) RETURNING check_config_log_id",
      info.CheckID, info.SendXML, info.ResponseXML, info.ResponseCode, info.ChangeType, *user);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  std::int32_t id = 0;
  if (auto st = row->Scan(&id); !st) return fail(st.error(), errors::ErrDatabase, "unable to scan log check change result");
  return id;
}

errors::Result<std::int64_t> CheckDB::PurgeCheckLogs(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::int32_t checkID) {
  const sqldb::Param params[] = {std::int64_t{checkID}};
  return affectedRows(on(tx), ctx, "DELETE FROM check_config_log WHERE check_id = $1", params, errors::ErrInvalidValue,
               "invalid check logs delete all query", "unable to get check logs delete all count");
}

// Puts the check in the queue under the agent's cn. A new row gives back its tavo_cn, and a
// uniqueness error gives the cn passed in, so the result does not tell the two apart.
errors::Result<std::string> CheckDB::ReconstituteTavoCheck(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           std::string_view cn, std::int32_t checkID) {
  auto row = on(tx).QueryRowContext(
      ctx, "INSERT INTO tavo_reconstitute_queue (tavo_cn, check_id) VALUES ($1, $2) RETURNING tavo_cn", cn, checkID);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  std::string out;
  if (auto st = row->Scan(&out); !st) {
    if (errors::ErrorHas(&st.error(), "duplicate key value violates unique constraint")) return std::string(cn);
    // No returned row is no failure here: the caller gets an empty text in place of a cn.
    if (sqldb::IsNoRows(st.error())) return std::string();
    return fail(st.error(), errors::ErrDatabase, "unable to scan mark for reconstitute row");
  }
  return out;
}

// For numeric and then text rule sets, deletes the check's sets, the contact groups of their
// criteria and the memberships in criteria groups, and closes up the order in those groups; the
// lookup rows go last. Count adds up the affected rows of these statements, reordering updates
// included, so it is not the number of rule sets. An error returns midway with earlier statements
// already run, so undoing them takes a rollback of the surrounding transaction.
errors::Result<EventCriteriaRemoval> CheckDB::DeleteEventCriteria(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  std::string_view checkUUID) {
  auto& db = on(tx);
  EventCriteriaRemoval out;
  // Shared by both kinds, so a group that loses several members is listed once in Groups, in the
  // order first met.
  std::set<std::int32_t> seen;
  struct Kind {
    std::string_view table, type;
  };
  for (const Kind& kind : {Kind{"event_criteria_numeric_rulesets", "numeric"}, Kind{"event_criteria_text_rulesets", "text"}}) {
    // The table name is put into the text, as a parameter cannot stand for a table; it comes from
    // the two literals above. The uuid is lowered and compared as text, so upper-case input
    // matches too.
    std::string sql = "DELETE FROM " + std::string(kind.table) +
                      " WHERE event_criteria_id IN (SELECT event_criteria_id FROM event_criteria_lookup "
                      "WHERE type = $1 AND check_uuid::text = lower($2::text)) RETURNING event_criteria_id";
    // The ids are collected first and the rows closed with the block, before the loop below sends
    // further statements through the same db. A criterion with three deleted rule sets appears
    // three times; the second and third rounds find nothing left to delete.
    std::vector<std::int32_t> ids;
    {
      auto rows = db.QueryContext(ctx, sql, kind.type, checkUUID);
      if (!rows) return fail(rows.error(), errors::ErrInvalidValue, "unable to delete check rulesets data");
      while (true) {
        if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
        if (!(*rows)->Next()) break;
        std::int32_t id = 0;
        if (auto st = (*rows)->Scan(&id); !st) return fail(st.error(), errors::ErrDatabase, "unable to delete check ruleset row");
        ids.push_back(id);
        ++out.Count;
      }
      // Next also ends the loop on a failure; without this test a cut-off list would pass as
      // complete and leave memberships behind.
      if (auto st = (*rows)->Err(); !st) return fail(st.error(), errors::ErrDatabase, "unable to retrieve check ruleset delete rows");
      if (auto st = (*rows)->Close(); !st) return fail(st.error(), errors::ErrDatabase, "unable to close delete check rulesets query rows");
    }
    for (std::int32_t id : ids) {
      const sqldb::Param idParam[] = {std::int64_t{id}};
      auto groups = affectedRows(db, ctx, "DELETE FROM event_contact_groups WHERE event_criteria_id = $1", idParam,
                          errors::ErrInvalidValue, "invalid check ruleset contact group delete query",
                          "unable to get delete check ruleset contact group count");
      if (!groups) return std::unexpected(groups.error());
      out.Count += *groups;

      std::vector<std::pair<std::int32_t, std::int32_t>> members;  // group, position
      {
        auto rows = db.QueryContext(ctx,
                                    "DELETE FROM event_criteria_group_members WHERE member_event_criteria_id = $1 "
                                    "RETURNING event_criteria_id, ordering",
                                    id);
        if (!rows) return fail(rows.error(), errors::ErrInvalidValue, "unable to delete check rulesets member data");
        while (true) {
          if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
          if (!(*rows)->Next()) break;
          std::pair<std::int32_t, std::int32_t> m;
          if (auto st = (*rows)->Scan(&m.first, &m.second); !st) {
            return fail(st.error(), errors::ErrDatabase, "unable to delete check ruleset member row");
          }
          members.push_back(m);
          ++out.Count;
          if (seen.insert(m.first).second) out.Groups.push_back(m.first);
        }
        if (auto st = (*rows)->Err(); !st) return fail(st.error(), errors::ErrDatabase, "unable to retrieve check ruleset member delete rows");
        if (auto st = (*rows)->Close(); !st) return fail(st.error(), errors::ErrDatabase, "unable to close delete check rulesets member rows");
      }
      // The deleted row left a hole: with members at 1, 2, 3 and 4 and the one at 2 removed, 3 and
      // 4 become 2 and 3.
      for (const auto& [group, position] : members) {
        const sqldb::Param p[] = {std::int64_t{group}, std::int64_t{position}};
        auto moved = affectedRows(db, ctx,
                           "UPDATE event_criteria_group_members SET ordering = ordering - 1 "
                           "WHERE event_criteria_id = $1 AND ordering >= $2",
                           p, errors::ErrInvalidValue, "invalid check ruleset contact group update ordering query",
                           "unable to get delete check ruleset update ordering count");
        if (!moved) return std::unexpected(moved.error());
        out.Count += *moved;
      }
    }
  }
  // Must come after both rounds: the rule set deletions find their criteria through
  // event_criteria_lookup, and with those rows gone they would match nothing.
  const sqldb::Param uuidParam[] = {std::string(checkUUID)};
  auto lookups = affectedRows(db, ctx, "DELETE FROM event_criteria_lookup WHERE check_uuid::text = lower($1::text)", uuidParam,
                       errors::ErrInvalidValue, "invalid check ruleset event criteria lookup delete query",
                       "unable to get delete event criteria lookup count");
  if (!lookups) return std::unexpected(lookups.error());
  out.Count += *lookups;
  return out;
}

}  // namespace dravik::check::db
