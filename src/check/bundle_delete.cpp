// Deleting a bundle: every check is withdrawn from its agent, one at a time and each under its own
// deadline, before the bundle is marked deleted. Nothing is removed from the store, so a delete
// stopped part-way is completed by repeating it.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "check/activation.h"
#include "check/bundle_rows.h"
#include "check/detail/bundle_lock.h"
#include "check/detail/bundle_steps.h"
#include "check/service.h"
#include "logger/log.h"
#include "request/accessors.h"

namespace dravik::check {

DeletedBundle Service::DeleteCheckBundle(const request::Context& reqCtx, std::int32_t id) {
  DeletedBundle out;
  if (auto st = request::ContextHasPermissions(reqCtx, request::PermWrite); !st) {
    out.Failure = st.error();
    return out;
  }
  const logger::Data data{{"procedure", "DeleteCheckBundle"}, {"id", id}};
  auto timed = reqCtx.WithTimeout(detail::stepTimeout());
  const request::Context& ctx = timed.first;
  auto fail = [&out](const errors::Error& err) {
    out.Count = 0;
    out.Failure = err;
  };
  [&] {
    auto account = request::ContextAccountID(ctx);
    if (!account) {
      fail(errors::Wrap(account.error(), errors::ErrForbidden, "unable to get account id from context"));
      return;
    }
    auto info = db_->GetAccountInfo(ctx, nullptr, *account, 0);
    if (!info) {
      log_->Write(ctx, logger::LvlError, info.error(), &data, "unable to get account information");
      fail(info.error());
      return;
    }
    // After a save of the bundle running now, never between its read and its last write.
    auto lock = detail::BundleLock::Take(reqCtx, ctx, *db_, id);
    if (!lock) {
      log_->Write(ctx, logger::LvlError, lock.error(), &data, "unable to lock check bundle");
      fail(lock.error());
      return;
    }
    auto bundle = db_->GetCheckBundleByID(ctx, nullptr, id);
    if (!bundle) {
      log_->Write(ctx, logger::LvlError, bundle.error(), &data, "unable to get check bundle");
      fail(bundle.error());
      return;
    }
    auto checks = db_->GetCheckBundleChecks(ctx, nullptr, {id});
    if (!checks) {
      const logger::Data fields{{"procedure", "DeleteCheckBundle"}, {"req", bundle->ToJSON()}};
      log_->Write(ctx, logger::LvlError, checks.error(), &fields, "unable to get check bundle checks");
      fail(checks.error());
      return;
    }
    for (auto& check : *checks) {
      // Each withdrawal gets the whole time-out of its own, counted from the request's context.
      auto [stepCtx, stepCancel] = reqCtx.WithTimeout(detail::stepTimeout());
      std::vector<std::int32_t> groups;
      auto withdrawn = deactivateCheck(stepCtx, check, groups);
      stepCancel();
      if (!out.GroupsAffected) out.GroupsAffected.emplace();
      detail::addGroups(*out.GroupsAffected, groups);
      if (!withdrawn) {
        const logger::Data fields{{"procedure", "DeleteCheckBundle"}, {"id", id}, {"check", check.ToJSON()}};
        log_->Write(ctx, logger::LvlError, withdrawn.error(), &fields, "unable to deactivate check");
        fail(withdrawn.error());
        return;
      }
    }
    if (!out.GroupsAffected) out.GroupsAffected.emplace();
    errors::Result<std::int64_t> marked = db_->DeleteCheckBundle(ctx, lock->Tx(), id);
    if (marked) {
      if (auto st = lock->Close(nullptr); !st) marked = std::unexpected(st.error());
    }
    if (!marked) {
      log_->Write(ctx, logger::LvlError, marked.error(), &data, "unable to delete check bundle");
      fail(marked.error());
      return;
    }
    detail::invalidateAccountCache(mc_.get(), *log_, ctx, "DeleteCheckBundle", *account, info->AccountURL);
    out.Count = 1;
  }();
  timed.second();
  log_->Write(reqCtx, logger::LvlDebug, out.Failure ? logger::ErrorArg(*out.Failure) : logger::ErrorArg(), &data,
              "request processed");
  return out;
}

}  // namespace dravik::check
