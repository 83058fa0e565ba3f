// An account's invites saved and withdrawn as lists, each in one statement instead of one to three
// per invite, storing and answering what SaveInvite and the withdraw statement store and answer
// when run one invite after another.
#include <map>

#include "account/db/account_db.h"
#include "account/db/detail/role_ids.h"
#include "account/db/detail/statements.h"
#include "account/db/detail/wrap.h"
#include "request/accessors.h"
#include "sqldb/sqldb.h"

namespace dravik::account::db {
namespace {

using detail::wrap;

// $1 inviter, then per invite in list order $2 account, $3 e-mail, $4 role id. An invite's identity
// is its account, address in any letter case and role. Invites of one identity in the list end as
// one row, as one after another would leave it: the first renews the open invite of that identity
// (the lowest id among several, where one by one takes whichever the database gives first) or adds
// one, and each later one renews that row with its own e-mail, so the row keeps the last e-mail and
// sits where the first would have added it. The open invite is looked up per identity through the
// (account, lower(email)) index, a plan that holds whatever the table's statistics say.
//
// The answer has no joins either, only parts told apart by their first column: 0 gives each
// invite's position and the position of its identity's first invite; 1 the renewed rows, by that
// first position; 2 the id each added identity was given; 3 the added rows.
constexpr std::string_view kSaveInvitesSQL = R"(WITH item AS (
  SELECT i.account_id, i.email, i.role, i.n,
         min(i.n) OVER (PARTITION BY i.account_id, lower(i.email), i.role) AS at,
         row_number() OVER (PARTITION BY i.account_id, lower(i.email), i.role ORDER BY i.n DESC) AS latest
  FROM unnest($2::integer[], $3::text[], $4::integer[]) WITH ORDINALITY AS i(account_id, email, role, n)
), found AS (
  SELECT w.account_id, w.email, w.role, w.at, m.invite_id
  FROM item w
  LEFT JOIN LATERAL (
    SELECT v.invite_id FROM invites v
    WHERE v.account_id = w.account_id AND lower(v.email) = lower(w.email) AND v.role = w.role
      AND v.accepted_on IS NULL AND v.declined_on IS NULL
    ORDER BY v.invite_id LIMIT 1) AS m ON true
  WHERE w.latest = 1
), fresh AS (
  SELECT account_id, email, role, at, nextval(pg_get_serial_sequence('invites', 'invite_id'))::integer AS invite_id
  FROM (SELECT * FROM found WHERE invite_id IS NULL ORDER BY at) AS f
), renewed AS (
  UPDATE invites SET inviter_id = $1::integer, account_id = f.account_id, role = f.role, email = f.email, active = true
  FROM found f
  WHERE invites.invite_id = f.invite_id
  RETURNING f.at, invites.invite_id, invites.inviter_id, invites.account_id, invites.role, invites.email,
            invites.invited_on, invites.active, invites.accepted_on, invites.declined_on
), added AS (
  INSERT INTO invites (invite_id, inviter_id, account_id, role, email, invited_on, active)
  SELECT invite_id, $1::integer, account_id, role, email, CURRENT_TIMESTAMP, true FROM fresh ORDER BY at
  RETURNING invite_id, inviter_id, account_id, role, email, invited_on, active, accepted_on, declined_on
)
SELECT 0, n, at, NULL::integer, NULL::integer, NULL::integer, NULL::integer, NULL::text, NULL::timestamptz,
       NULL::boolean, NULL::timestamptz, NULL::timestamptz
FROM item
UNION ALL
SELECT 1, at, NULL, invite_id, inviter_id, account_id, role, email, invited_on, active, accepted_on, declined_on
FROM renewed
UNION ALL
SELECT 2, at, invite_id, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM fresh
UNION ALL
SELECT 3, NULL, NULL, invite_id, inviter_id, account_id, role, email, invited_on, active, accepted_on, declined_on
FROM added)";

// Each invite of the list withdraws every invite of its address in the account; an address listed
// twice counts its rows twice, as two withdraw statements would.
constexpr std::string_view kDeleteInvitesSQL = R"(WITH item AS (
  SELECT i.account_id, lower(i.email) AS address
  FROM unnest($1::integer[], $2::text[]) AS i(account_id, email)
), hit AS (
  UPDATE invites SET active = false
  WHERE (account_id, lower(email)) IN (SELECT account_id, address FROM item)
  RETURNING account_id, lower(email) AS address
)
SELECT COALESCE(sum(listed * withdrawn), 0)::bigint
FROM (SELECT count(*) FILTER (WHERE part = 0) AS listed, count(*) FILTER (WHERE part = 1) AS withdrawn
      FROM (SELECT account_id, address, 0 AS part FROM item
            UNION ALL
            SELECT account_id, address, 1 FROM hit) AS both_parts
      GROUP BY account_id, address) AS counted)";

// One row of the answer of kSaveInvitesSQL.
struct SavedPart {
  std::int32_t part = 0;
  std::optional<std::int64_t> a, b;
  Invite row;
};

errors::Status scanPart(sqldb::SQLRows& rows, SavedPart& p) {
  std::optional<std::int32_t> id, inviter, account, role;
  std::optional<std::string> email;
  auto st = rows.Scan(&p.part, &p.a, &p.b, &id, &inviter, &account, &role, &email, &p.row.InvitedOn, &p.row.Active,
                      &p.row.AcceptedOn, &p.row.DeclinedOn);
  p.row.InviteID = id.value_or(0);
  p.row.InviterID = inviter.value_or(0);
  p.row.AccountID = account.value_or(0);
  p.row.RoleID = role.value_or(0);
  p.row.Email = email.value_or("");
  return st;
}

}  // namespace

errors::Result<std::vector<Invite>> AccountDB::SaveInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           std::span<const Invite* const> invites) {
  // One by one, the save stops at the first invite refused or whose role is unknown, the invites
  // before it saved: the same invites are written here before that answer.
  std::vector<const Invite*> list;
  std::optional<errors::Error> stop;
  for (const Invite* v : invites) {
    if (v == nullptr) continue;
    if (auto st = v->Validate(); !st) {
      stop = std::move(st.error());
      break;
    }
    list.push_back(v);
  }
  std::vector<Invite> out;
  if (!list.empty()) {
    auto inviter = request::ContextUserID(ctx);
    if (!inviter) {
      return std::unexpected(errors::Wrap(inviter.error(), errors::ErrForbidden, "unable to get user id from context"));
    }

    sqldb::TextArray names;
    for (const Invite* v : list) names.push_back(v->RoleName);
    auto roles = detail::RoleIDsByName(ctx, db_.get(), tx, std::move(names), "unable to scan account invite role data");
    if (!roles) return std::unexpected(std::move(roles.error()));

    sqldb::Int64Array accounts, roleIDs;
    sqldb::TextArray emails;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto role = roles->find(list[i]->RoleName);
      if (role == roles->end()) {
        stop = errors::New(errors::ErrNotFound, "account invite role not found " + list[i]->RoleName);
        list.resize(i);
        break;
      }
      accounts.push_back(list[i]->AccountID);
      emails.push_back(list[i]->Email);
      roleIDs.push_back(role->second);
    }
    if (!list.empty()) {
      auto write =
          detail::Complete(db_.get(), tx, std::string(kSaveInvitesSQL),
                           {std::int64_t{*inviter}, std::move(accounts), std::move(emails), std::move(roleIDs)});
      auto rows = write.QueryRows(ctx);
      if (!rows) return wrap(rows.error(), errors::ErrDatabase, "unable to scan account invite save result");
      std::vector<SavedPart> parts;
      while ((*rows)->Next()) {
        SavedPart p;
        if (auto st = scanPart(**rows, p); !st) {
          return wrap(st.error(), errors::ErrDatabase, "unable to scan account invite save result");
        }
        parts.push_back(std::move(p));
      }
      if (auto st = (*rows)->Err(); !st) {
        return wrap(st.error(), errors::ErrDatabase, "unable to scan account invite save result");
      }
      if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));

      // The row of each identity, by the position of its first invite.
      std::map<std::int64_t, Invite> byFirst;
      std::map<std::int64_t, std::int64_t> addedAt;  // id given → first position
      std::map<std::int64_t, std::int64_t> firstOf;  // position → first position
      for (auto& p : parts) {
        if (p.part == 0 && p.a && p.b) firstOf[*p.a] = *p.b;
        if (p.part == 1 && p.a) byFirst[*p.a] = std::move(p.row);
        if (p.part == 2 && p.a && p.b) addedAt[*p.b] = *p.a;
      }
      for (auto& p : parts) {
        if (p.part != 3) continue;
        if (auto at = addedAt.find(p.row.InviteID); at != addedAt.end()) byFirst[at->second] = std::move(p.row);
      }
      // Each invite answers the row as its own save left it: with its own e-mail, the rest shared.
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto first = firstOf.find(static_cast<std::int64_t>(i) + 1);
        auto row = first == firstOf.end() ? byFirst.end() : byFirst.find(first->second);
        if (row == byFirst.end()) {
          return std::unexpected(errors::New(errors::ErrDatabase, "unable to scan account invite save result"));
        }
        Invite saved = row->second;
        saved.Email = list[i]->Email;
        saved.RoleName = list[i]->RoleName;
        out.push_back(std::move(saved));
      }
    }
  }
  if (stop) return std::unexpected(std::move(*stop));
  return out;
}

errors::Result<std::int64_t> AccountDB::DeleteInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      std::span<const Invite> invites) {
  if (invites.empty()) return 0;
  sqldb::Int64Array accounts;
  sqldb::TextArray emails;
  for (const auto& v : invites) {
    accounts.push_back(v.AccountID);
    emails.push_back(v.Email);
  }
  auto q = detail::Complete(db_.get(), tx, std::string(kDeleteInvitesSQL), {std::move(accounts), std::move(emails)});
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrDatabase, "unable to delete account invite data");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::int64_t total = 0;
  if (auto st = (*row)->Scan(&total); !st) {
    return wrap(st.error(), errors::ErrDatabase, "unable to delete account invite data");
  }
  return total;
}

}  // namespace dravik::account::db
