// An account update: the account's fields, its pending invites and its member roles written in one
// transaction, then a fresh read.
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/detail/service_helpers.h"
#include "account/service.h"
#include "sqldb/tx_guard.h"

namespace dravik::account {
namespace {

using LinksByUser = std::map<std::int32_t, std::map<std::string, db::UserAccountRole>>;

// Brings a stored account in line with a request. SaveAccount checks the caller and opens the
// transaction; saveInTransaction writes the account row first, and saveInvites and saveMembers
// then compare the requested lists with the stored ones, delete what is no longer wanted and save
// the rest. An error from any of these steps travels back to SaveAccount, which closes the
// transaction with it, so a rejected member list also discards the account and invite changes made
// before it. Cache entries are dropped on both outcomes.
errors::Error invalidRequest(std::string message) { return errors::New(errors::ErrInvalidRequest, std::move(message)); }

}  // namespace

errors::Result<Account> Service::SaveAccount(const request::Context& ctx, const Account* v) {
  if (v == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid account request"));
  auto userID = detail::CallerID(ctx);
  if (!userID) return std::unexpected(std::move(userID.error()));
  const logger::Data data{{"procedure", "SaveAccount"}, {"account", v->ToJSON()}};

  // The conversion comes before the permission check because the ID of the account to check is
  // taken from the request body.
  auto mapped = accountToDB(*v);
  if (!mapped) {
    log_->Write(ctx, logger::LvlError, mapped.error(), &data, "invalid account data");
    return std::unexpected(std::move(mapped.error()));
  }
  // A body that carries back the built UI URL of a read keeps the stored URL name; a bare name
  // renames it.
  if (v->UIBaseURL.find("://") != std::string::npos) mapped->AccountURL.reset();

  // The check asks for admin rights, not just write. Its failures, store errors included, are
  // answered as a refusal, with the cause kept in the log.
  if (auto st = CheckPermissions(ctx, request::PermAdmin, mapped->AccountID, *userID); !st) {
    log_->Write(ctx, logger::LvlWarn, st.error(), &data, "unable to verify account permissions");
    return std::unexpected(errors::New(errors::ErrForbidden, "account access forbidden"));
  }

  auto result = [&]() -> errors::Result<Account> {
    auto began = db_->BeginTx(ctx, {});
    if (!began) {
      log_->Write(ctx, logger::LvlError, began.error(), &data, "unable to begin transaction");
      return std::unexpected(std::move(began.error()));
    }
    sqldb::TxGuard guard(std::move(*began));
    // Starts as the requested account so that forgetCached has an ID to work with even if the very
    // first write fails; a successful write replaces it with the stored row.
    db::Account saved = *mapped;
    auto done = saveInTransaction(ctx, guard.Tx(), *mapped, *v, data, saved);
    if (!done) {
      if (auto st = guard.Close(done); !st) {
        log_->Write(ctx, logger::LvlError, st.error(), &data, "error closing transaction");
      }
      // The zero user ID means that no user entry is dropped, since an update does not write a
      // user record here.
      forgetCached(ctx, saved, 0);
      return std::unexpected(std::move(done.error()));
    }
    if (auto st = guard.Close(nullptr); !st) {
      log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to close transaction");
      forgetCached(ctx, saved, 0);
      return std::unexpected(std::move(st.error()));
    }
    // The save filled the cache inside its transaction; a reader elsewhere that missed meanwhile
    // read the row as it was before the commit and may have cached it since. Dropping the entries
    // now lets the read below cache the committed row.
    forgetCached(ctx, saved, 0);
    // This read makes its own permission check and runs after the commit, so an error from it
    // reaches the caller although the update stays in place.
    return GetAccountByID(ctx, saved.AccountID);
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Status Service::saveInTransaction(const request::Context& ctx, sqldb::SQLTX* tx, const db::Account& mapped,
                                          const Account& v, const logger::Data& data, db::Account& saved) {
  auto stored = db_->SaveAccount(ctx, tx, &mapped);
  if (!stored) {
    log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to save account");
    return std::unexpected(std::move(stored.error()));
  }
  // The stored row, not the request, is passed on, because the member check needs the account
  // owner as it now stands in the database.
  saved = std::move(*stored);
  // An absent list leaves that part untouched. A present but empty one is a real request: for
  // invites it removes them all, and for members it is refused because the owner is missing.
  if (v.Invites) {
    if (auto st = saveInvites(ctx, tx, saved, *v.Invites, data); !st) return st;
  }
  if (v.Users) {
    if (auto st = saveMembers(ctx, tx, saved, *v.Users, data); !st) return st;
  }
  return {};
}

// Compares by email address. With invites for a and b stored and b and c requested, a is deleted
// and b and c are saved; b is written again so that a changed role takes effect.
errors::Status Service::saveInvites(const request::Context& ctx, sqldb::SQLTX* tx, const db::Account& saved,
                                    const std::vector<Invite>& invites, const logger::Data& data) {
  std::map<std::string, db::Invite> wanted;
  for (const auto& invite : invites) {
    db::Invite v;
    v.AccountID = saved.AccountID;
    v.Email = invite.Email;
    v.RoleName = invite.Role;
    // If the request names an address twice, the last entry wins. Addresses are compared exactly,
    // so a difference in letter case makes two entries.
    wanted.insert_or_assign(invite.Email, std::move(v));
  }

  auto existing = db_->GetInvites(ctx, tx, saved.AccountID);
  if (!existing) {
    log_->Write(ctx, logger::LvlError, existing.error(), &data, "unable to get existing account invites");
    return std::unexpected(std::move(existing.error()));
  }
  std::map<std::string, db::Invite> dropped;
  for (auto& invite : *existing) {
    if (!wanted.contains(invite.Email)) dropped.insert_or_assign(invite.Email, std::move(invite));
  }
  // Both store calls are skipped when they would get an empty list.
  if (!dropped.empty()) {
    std::vector<db::Invite> list;
    for (auto& [email, invite] : dropped) list.push_back(std::move(invite));
    if (auto count = db_->DeleteInvites(ctx, tx, list); !count) {
      log_->Write(ctx, logger::LvlError, count.error(), &data, "unable to deactivate account invites");
      return std::unexpected(std::move(count.error()));
    }
  }
  if (!wanted.empty()) {
    std::vector<const db::Invite*> list;
    // The list holds pointers into wanted, so that map must stay alive and unchanged until
    // SaveInvites returns.
    for (const auto& [email, invite] : wanted) list.push_back(&invite);
    if (auto done = db_->SaveInvites(ctx, tx, list); !done) {
      log_->Write(ctx, logger::LvlError, done.error(), &data, "unable to save account invites");
      return std::unexpected(std::move(done.error()));
    }
  }
  return {};
}

// Compares by user and role, not by user alone. If user 8 holds roles R and S and the request
// lists only S, the R link is deleted and the S link is saved again.
errors::Status Service::saveMembers(const request::Context& ctx, sqldb::SQLTX* tx, const db::Account& saved,
                                    const std::vector<User>& users, const logger::Data& data) {
  LinksByUser wanted;
  for (const auto& user : users) {
    auto link = userToDB(user, saved.AccountID);
    if (!link) {
      log_->Write(ctx, logger::LvlError, link.error(), &data, "invalid user data");
      return std::unexpected(std::move(link.error()));
    }
    // Several entries for one user add up to a set of roles, and a repeated pair of user and role
    // collapses into one link.
    wanted[link->UserID].insert_or_assign(link->RoleName, *link);
  }

  auto stored = db_->GetUserAccountRoles(ctx, tx, saved.AccountID);
  if (!stored) {
    log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get existing account users");
    return std::unexpected(std::move(stored.error()));
  }
  LinksByUser existing;
  for (auto& link : *stored) existing[link.UserID].insert_or_assign(link.RoleName, link);

  std::vector<db::UserAccountRole> removed;
  for (const auto& [userID, roles] : existing) {
    const auto kept = wanted.find(userID);
    for (const auto& [role, link] : roles) {
      // A user missing from the request loses every role; a user still listed loses only the roles
      // no longer named.
      if (kept == wanted.end() || !kept->second.contains(role)) removed.push_back(link);
    }
  }

  // A user joins an account only by accepting an invite, and the owner stays an admin member.
  std::vector<const db::UserAccountRole*> toSave;
  bool ownerListed = false;
  bool ownerAdmin = false;
  for (const auto& [userID, roles] : wanted) {
    // Membership is judged by user ID alone, so an existing member may be given a new role while
    // an unknown user is refused.
    if (!existing.contains(userID)) {
      auto err = invalidRequest(fmt::format("unable to add user {} directly to account", userID));
      log_->Write(ctx, logger::LvlError, err, &data, "unable to add new user");
      return std::unexpected(std::move(err));
    }
    // The owner comes from the row just saved, so a request that also changes the owner is
    // measured against the new one. Without an owner no entry can match, and the list is refused
    // below.
    const bool owner = saved.AccountOwner && *saved.AccountOwner == userID;
    for (const auto& [role, link] : roles) {
      toSave.push_back(&link);
      // The role name must match exactly. The owner may hold further roles as long as this one is
      // among them.
      if (owner && role == "Admin") ownerAdmin = true;
    }
    if (owner) ownerListed = true;
  }
  // Both owner checks come before the first change to the role links, so a refused list never
  // reaches the deletes and saves below.
  if (!ownerListed) {
    auto err = invalidRequest("unable to remove account owner from account");
    log_->Write(ctx, logger::LvlError, err, &data, "unable to remove account owner");
    return std::unexpected(std::move(err));
  }
  if (!ownerAdmin) {
    auto err = invalidRequest("unable to remove account owner admin role");
    log_->Write(ctx, logger::LvlError, err, &data, "unable to remove account owner admin role");
    return std::unexpected(std::move(err));
  }

  if (!removed.empty()) {
    if (auto count = db_->DeleteUserAccountRoles(ctx, tx, removed); !count) {
      log_->Write(ctx, logger::LvlError, count.error(), &data, "unable to delete user account roles");
      return std::unexpected(std::move(count.error()));
    }
    // Retirement gets the same links as the deletion and runs in the same transaction, so if it
    // fails the role deletion is not kept either.
    if (auto count = db_->RetireUserAuthTokens(ctx, tx, removed); !count) {
      log_->Write(ctx, logger::LvlError, count.error(), &data, "unable to retire removed user API authentication tokens");
      return std::unexpected(std::move(count.error()));
    }
  }
  if (!toSave.empty()) {
    // The pointers lead into wanted, which must outlive this call. Unchanged links are included,
    // since the list is built from the whole request and not from the differences.
    if (auto done = db_->SaveUserAccountRoles(ctx, tx, toSave); !done) {
      log_->Write(ctx, logger::LvlError, done.error(), &data, "unable to save user account roles");
      return std::unexpected(std::move(done.error()));
    }
  }
  return {};
}

}  // namespace dravik::account
