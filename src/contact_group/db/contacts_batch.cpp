// The rows of one kind beneath a group written in one statement, so that a group of many contacts
// costs one round trip per kind instead of two per contact. Each statement stores what the
// single-row saves would store one after another: rows whose identity is already stored (active or
// not) are made active again, every other row is added, in the order given. A later duplicate of
// an identity finds the row its first occurrence stored, so it adds nothing; an external contact
// without information has no identity and is always added.
#include "contact_group/db/contact_group_db.h"
#include "request/store_ids.h"
#include "sqldb/query.h"
#include "sqldb/store_reads.h"

namespace dravik::contact_group::db {
namespace {

// Which stored rows a list names, and which of its identities are new, come from one pass over the
// list and the group's rows sorted together by identity, never from a join that looks each entry up:
// a look-up is only as good as the table's statistics, and statistics that lag behind a group
// just saved let the planner look 10,000 entries up one by one in 10,000 rows (half a minute).
//
// Texts are sorted by their bytes ("C"), several times faster than by the database's language
// rules; the database's collation is deterministic, so texts it holds equal are equal byte for byte
// and the groups are the same.
//
// $1 group, $2 user, $3 methods, $4 informations. Every part of the statement sees the table as it
// was before it. New rows are inserted in the order given, so the database numbers them as a
// row-by-row save would.
constexpr std::string_view kExternalBatchSQL = R"(WITH item AS (
  SELECT c.method, c.info, c.n FROM unnest($3::text[], $4::text[]) WITH ORDINALITY AS c(method, info, n)
), side AS (
  SELECT s.method, s.info, s.n, s.id, count(s.id) OVER w AS stored, count(s.n) OVER w AS named,
         row_number() OVER o AS k
  FROM (SELECT method, info, n, NULL::integer AS id FROM item WHERE info <> ''
        UNION ALL
        SELECT contact_method, contact_info, NULL, custom_contact_id FROM contact_group_custom_contacts
        WHERE contact_group_id = $1::integer AND contact_info <> '') AS s
  WINDOW w AS (PARTITION BY s.method COLLATE "C", s.info COLLATE "C"),
         o AS (PARTITION BY s.method COLLATE "C", s.info COLLATE "C" ORDER BY s.n)
), saved AS (
  UPDATE contact_group_custom_contacts
  SET active = true, last_modified_by = $2::integer, last_modified_on = CURRENT_TIMESTAMP
  WHERE custom_contact_id IN (SELECT id FROM side WHERE id IS NOT NULL AND named > 0)
)
INSERT INTO contact_group_custom_contacts (contact_group_id, active, contact_method, contact_info, last_modified_by,
                                           last_modified_on)
SELECT $1::integer, true, a.method, a.info, $2::integer, CURRENT_TIMESTAMP
FROM (SELECT method, info, n FROM side WHERE n IS NOT NULL AND stored = 0 AND k = 1
      UNION ALL
      SELECT method, info, n FROM item WHERE info = '') AS a
ORDER BY a.n)";

// $1 group, $2 user, $3 user ids, $4 methods. The table has no key: the stored rows are updated by
// their identity, which the group's index narrows to one user's few rows.
constexpr std::string_view kUserBatchSQL = R"(WITH item AS (
  SELECT u.user_id, u.method, u.n, row_number() OVER (PARTITION BY u.user_id, u.method COLLATE "C" ORDER BY u.n) AS k
  FROM unnest($3::integer[], $4::text[]) WITH ORDINALITY AS u(user_id, method, n)
), side AS (
  SELECT s.user_id, s.method, s.n, count(*) FILTER (WHERE s.n IS NULL) OVER w AS stored
  FROM (SELECT user_id, method, n FROM item WHERE k = 1
        UNION ALL
        SELECT user_id, contact_method, NULL FROM contact_group_users WHERE contact_group_id = $1::integer) AS s
  WINDOW w AS (PARTITION BY s.user_id, s.method COLLATE "C")
), saved AS (
  UPDATE contact_group_users AS t
  SET active = true, last_modified_by = $2::integer, last_modified_on = CURRENT_TIMESTAMP
  FROM (SELECT user_id, method FROM side WHERE n IS NOT NULL AND stored > 0) AS i
  WHERE t.contact_group_id = $1::integer AND t.user_id = i.user_id AND t.contact_method = i.method
)
INSERT INTO contact_group_users (contact_group_id, user_id, contact_method, active, last_modified_by, last_modified_on)
SELECT $1::integer, user_id, method, true, $2::integer, CURRENT_TIMESTAMP
FROM side
WHERE n IS NOT NULL AND stored = 0
ORDER BY n)";

// $1 group, $2 user, $3 target groups, $4 seconds, $5 priorities. A priority given twice ends with
// the values of its last occurrence (the later save updates the row the earlier one wrote), placed
// where its first occurrence is. The logical row of a priority is the latest written one: all the
// rows of the group and priority that share the greatest last_modified_on are updated.
constexpr std::string_view kEscalationBatchSQL = R"(WITH item AS (
  SELECT e.target, e.seconds, e.priority,
         row_number() OVER (PARTITION BY e.priority ORDER BY e.n DESC) AS k,
         min(e.n) OVER (PARTITION BY e.priority) AS at
  FROM unnest($3::integer[], $4::integer[], $5::integer[]) WITH ORDINALITY AS e(target, seconds, priority, n)
), wanted AS (
  SELECT target, seconds, priority, at FROM item WHERE k = 1
), saved AS (
  UPDATE contact_group_escalations AS t
  SET escalation_contact_group_id = w.target, escalation_seconds = w.seconds, active = true,
      last_modified_by = $2::integer, last_modified_on = CURRENT_TIMESTAMP
  FROM wanted w
  WHERE t.contact_group_id = $1::integer AND t.priority = w.priority
    AND t.last_modified_on = (SELECT max(l.last_modified_on) FROM contact_group_escalations l
                              WHERE l.contact_group_id = $1::integer AND l.priority = w.priority)
  RETURNING t.priority
)
INSERT INTO contact_group_escalations (contact_group_id, escalation_contact_group_id, escalation_seconds, priority,
                                       active, last_modified_by, last_modified_on)
SELECT $1::integer, w.target, w.seconds, w.priority, true, $2::integer, CURRENT_TIMESTAMP
FROM wanted w
WHERE NOT EXISTS (SELECT 1 FROM saved s WHERE s.priority = w.priority)
ORDER BY w.at)";

template <class Row>
bool oneGroup(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    if (row.ContactGroupID != rows.front().ContactGroupID) return false;
  }
  return true;
}

// A row-by-row save writes every row before the first refused one and then answers the refusal,
// unless one of those writes failed first: the rows before it are written here for the same
// answer (the caller's transaction is rolled back either way). A refused first row writes nothing
// and needs no user.
template <class Row, class Write>
errors::Status writeUpToRefusal(const request::Context& ctx, std::vector<Row>& rows, Write write) {
  std::optional<errors::Error> refusal;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto st = rows[i].Validate(); !st) {
      refusal = std::move(st.error());
      rows.resize(i);
      break;
    }
  }
  if (!rows.empty()) {
    auto user = request::StoreUserID(ctx);
    if (!user) return std::unexpected(user.error());
    if (auto st = write(*user); !st) return st;
  }
  if (refusal) return std::unexpected(std::move(*refusal));
  return {};
}

// A failing statement is answered as the failing write of a row-by-row save is: a row read from a
// statement that failed does not scan, so the failure is "Database" with the message of that
// scan, unless the request has ended first.
errors::Status runBatch(const request::Context& ctx, sqldb::SQLDB* db, sqldb::SQLTX* tx, std::string_view sql,
                        std::vector<sqldb::Param> params, std::string_view failed) {
  sqldb::Query q{.DB = db, .Tx = tx, .SQL = std::string(sql), .Params = std::move(params)};
  q.Count = static_cast<std::int64_t>(q.Params.size());
  auto ran = q.Exec(ctx);
  if (auto st = sqldb::Live(ctx); !st) return st;
  if (!ran) return std::unexpected(errors::Wrap(ran.error(), errors::ErrDatabase, std::string(failed)));
  return {};
}

}  // namespace

errors::Status ContactGroupDB::SaveExternalContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    std::vector<ExternalContact> rows) {
  if (!oneGroup(rows)) return DB::SaveExternalContacts(ctx, tx, std::move(rows));
  return writeUpToRefusal(ctx, rows, [&](std::int32_t user) {
    sqldb::TextArray methods, infos;
    methods.reserve(rows.size());
    infos.reserve(rows.size());
    for (auto& row : rows) {
      methods.push_back(std::move(row.ContactMethod));
      infos.push_back(std::move(row.ContactInfo));
    }
    return runBatch(ctx, sql_.get(), tx, kExternalBatchSQL,
                    {std::int64_t{rows.front().ContactGroupID}, std::int64_t{user}, std::move(methods),
                     std::move(infos)},
                    "unable to scan save contact group external contact result");
  });
}

errors::Status ContactGroupDB::SaveUserContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                std::vector<UserContact> rows) {
  if (!oneGroup(rows)) return DB::SaveUserContacts(ctx, tx, std::move(rows));
  return writeUpToRefusal(ctx, rows, [&](std::int32_t user) {
    sqldb::Int64Array users;
    sqldb::TextArray methods;
    users.reserve(rows.size());
    methods.reserve(rows.size());
    for (auto& row : rows) {
      users.push_back(row.UserID);
      methods.push_back(std::move(row.ContactMethod));
    }
    return runBatch(ctx, sql_.get(), tx, kUserBatchSQL,
                    {std::int64_t{rows.front().ContactGroupID}, std::int64_t{user}, std::move(users),
                     std::move(methods)},
                    "unable to scan save contact group user contact result");
  });
}

errors::Status ContactGroupDB::SaveEscalations(const request::Context& ctx, sqldb::SQLTX* tx,
                                               std::vector<Escalation> rows) {
  if (!oneGroup(rows)) return DB::SaveEscalations(ctx, tx, std::move(rows));
  return writeUpToRefusal(ctx, rows, [&](std::int32_t user) {
    sqldb::Int64Array targets, seconds, priorities;
    for (const auto& row : rows) {
      targets.push_back(row.EscalationContactGroupID);
      seconds.push_back(row.EscalationSeconds);
      priorities.push_back(row.Priority);
    }
    return runBatch(ctx, sql_.get(), tx, kEscalationBatchSQL,
                    {std::int64_t{rows.front().ContactGroupID}, std::int64_t{user}, std::move(targets),
                     std::move(seconds), std::move(priorities)},
                    "unable to scan save contact group escalation result");
  });
}

}  // namespace dravik::contact_group::db
