// Saving a provisioning change. Every store call runs by itself, so a failing step leaves what the
// steps before it wrote.
#include <string>

#include <nlohmann/json.hpp>

#include "broker/csr.h"
#include "broker/service.h"
#include "config/keys_service.h"
#include "logger/log.h"
#include "logger/request_processed.h"
#include "request/accessors.h"
#include "request/store_ids.h"
#include "sqldb/tx_guard.h"

namespace dravik::broker {
namespace {

errors::Error invalid(std::string message) { return errors::New(errors::ErrInvalidValue, std::move(message)); }

template <class T>
bool differs(const std::optional<T>& given, const std::optional<T>& stored) {
  // An unset given value means "leave it alone" and never counts as a difference. A given 443
  // differs from an unset or another stored port but not from a stored 443, and a given empty text
  // differs from an unset one.
  return given && (!stored || *given != *stored);
}

}  // namespace

// Merges the request into the stored row R: only members the request gives can change it. The
// order is rights, group, plain fields, CSR and rebuild rules, aggregators, then the write and the
// commit. The rebuild mark and the address change follow only after the commit, and the answer is
// read afresh from the store.
errors::Result<ProvisionBroker> Service::SaveProvisionBroker(const request::Context& ctx, std::string_view cn,
                                                             const ProvisionBroker& req) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermAdmin); !st) return std::unexpected(st.error());
  const logger::Data processedData{{"procedure", "SaveProvisionBroker"}, {"cn", std::string(cn)}};
  logger::RequestProcessed processed(*log_, ctx, processedData);
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  const std::int32_t A = *account;

  // Rendered once, because every line written through logged or failed carries the whole request.
  const json::Value pb = req.ToJSON();
  auto logged = [&](unsigned level, const errors::Error* err, const char* message, logger::Data more = {}) {
    more.emplace("procedure", "SaveProvisionBroker");
    more.emplace("pb", pb);
    log_->Write(ctx, level, err ? logger::ErrorArg(*err) : logger::ErrorArg(), &more, message);
  };
  // Unlike logged, this leaves the request out and carries only the data of the step.
  auto debug = [&](const char* message, logger::Data more) {
    more.emplace("procedure", "SaveProvisionBroker");
    log_->Write(ctx, logger::LvlDebug, logger::ErrorArg(), &more, message);
  };
  // Logs at error level and hands back the value the caller returns as it is. It serves failing
  // calls; most refusals caused by the request itself are returned without it.
  auto failed = [&](const errors::Error& err, const char* message, logger::Data more = {}) {
    logged(logger::LvlError, &err, message, std::move(more));
    return std::unexpected(err);
  };

  // The agent's row is held from the read below to the write of the merged record, so that another
  // save of the agent under way commits first and this one starts from what it wrote. The other
  // rows this save touches go on outside the transaction as before; the hold does not keep them
  // from referring to the agent's row.
  auto began = db_->BeginTx(ctx, sqldb::TxOptions{});
  if (!began) return failed(began.error(), "unable to begin transaction");
  // The guard now owns the transaction. Only calls given guard.Tx() take part in it; those given
  // nullptr run outside.
  sqldb::TxGuard guard(std::move(*began));
  // The lock has to come before the read. The other way round, another save could commit between
  // the two and the merge would write its changes away from a stale R.
  if (auto locked = db_->LockProvisionBroker(ctx, guard.Tx(), cn); !locked) {
    return failed(locked.error(), "unable to find the broker to be provisioned");
  }
  auto found = db_->GetProvisionBroker(ctx, guard.Tx(), cn);
  if (!found) return failed(found.error(), "unable to find the broker to be provisioned");
  db::ProvisionBroker R = std::move(*found);
  debug("retrieved provision broker", {{"pro", R.ToJSON()}});

  // S compares accounts only. The permission is a separate matter, and the check for public agents
  // below asks for both.
  const bool S = A == config::SuperadminAccountID();
  const bool madePublic = req.MakePublic.value_or(false);
  // A row without an account is a public agent, so every change to one needs these rights, even
  // when the request does not mention make_public.
  if (madePublic || !R.AccountID) {
    // Outside an "inside" installation, callers from other accounts are told that the feature is
    // not offered. Callers of an "inside" installation and the super-admin's account go on to the
    // second check, which asks for the super permission as well as that account.
    if (config::ServiceInstallType() != "inside" && !S) {
      return std::unexpected(
          errors::New(errors::ErrForbidden, "provisioning a public broker is not available in SaaS"));
    }
    if (!request::ContextHasPermissions(ctx, request::PermSuper) || !S) {
      return std::unexpected(errors::New(errors::ErrForbidden, "only a superadmin can provision a public broker"));
    }
  }
  if (R.AccountID && *R.AccountID != A && !S) {
    return std::unexpected(errors::New(errors::ErrNotFound, "provision broker data could not be found"));
  }
  // Lets a caller make the save depend on the status it last saw. The comparison uses the status
  // read under the lock, before this save changes it: asserting "active" on a row that is
  // "pending" ends here.
  if (req.AssertStatus && *req.AssertStatus != R.Status) {
    return std::unexpected(invalid("cannot update, assert status failure: " + *req.AssertStatus));
  }
  // MakePublic has three states, and an unset optional does not equal false, so only an explicit
  // false is refused here.
  if (req.MakePublic == false && !R.AccountID) return std::unexpected(invalid("a public broker cannot be made private"));
  const bool makePublic = madePublic || !R.AccountID;
  // Cleared before the group is looked up, because FindClusterByName is given R.AccountID and must
  // search with the account the agent will have after the save.
  if (makePublic) R.AccountID.reset();

  // The group: another one by id, another one by name, or the current one under a new name.
  bool renamed = false;
  // An id alone moves the agent to that group. renamed stays false, so the owner check further
  // down covers the new group.
  if (req.ClusterID && !req.ClusterName && *req.ClusterID != R.ClusterID) {
    R.ClusterID = *req.ClusterID;
  } else if (req.ClusterName && *req.ClusterName != R.ClusterName) {
    const std::string& name = *req.ClusterName;
    if (req.ClusterID) R.ClusterID = *req.ClusterID;
    auto named = db_->FindClusterByName(ctx, nullptr, R.AccountID, name);
    if (!named) return failed(named.error(), "unable to get broker cluster by name");
    std::int32_t chosen = *named;
    // A group already bears the name. If it is group 9, a request that also gives cluster_id 7
    // contradicts itself and is refused; with cluster_id 9, or none, the agent moves to group 9.
    if (*named > 0 && req.ClusterID && *req.ClusterID != *named) {
      auto err = invalid("given cluster_id without unique cluster_name");
      logged(logger::LvlWarn, &err, "given cluster_id without unique cluster_name");
      return std::unexpected(err);
    }
    // Zero means no group has this name, so the request renames group R.ClusterID, which is the
    // given id if there was one. The owner is checked first because the rename runs outside the
    // transaction and stays even if a later step fails.
    if (*named == 0) {
      auto owner = db_->GetBrokerAccount(ctx, nullptr, R.ClusterID);
      if (!owner) return failed(owner.error(), "unable to get broker account information (1)");
      if (*owner != A && !S) {
        auto err = errors::New(errors::ErrForbidden, "access to cluster denied");
        logged(logger::LvlWarn, &err, "access to cluster denied");
        return std::unexpected(err);
      }
      debug("validated tavo group account", {{"tavo_group_account", *owner}});
      auto updated = db_->UpdateClusterName(ctx, nullptr, R.ClusterID, name);
      if (!updated) return failed(updated.error(), "unable to update cluster name");
      debug("updated cluster name", {{"tavo_group_id", *updated}, {"cluster_name", name}});
      if (*updated > 0) updateCheckTags(ctx, *updated);
      chosen = *updated;
      // Skips the owner check below, which was already made above for the group being renamed.
      renamed = true;
    }
    R.ClusterID = chosen;
    R.ClusterName = name;
  }
  // Runs for requests that name no group too, so the owner of the agent's current group is checked
  // on such saves as well.
  if (!renamed) {
    // Nobody but the super-admin places an agent into a public group or another account's group.
    auto owner = db_->GetBrokerAccount(ctx, nullptr, R.ClusterID);
    if (!owner) return failed(owner.error(), "unable to get broker account information");
    if (*owner != A && !S) {
      auto err = errors::New(errors::ErrForbidden, "access to cluster denied");
      logged(logger::LvlError, &err, "access to cluster denied");
      return std::unexpected(err);
    }
    debug("validated tavo group account", {{"tavo_group_account", *owner}});
  }

  std::optional<std::string> oldAddress;  // set when the address changes
  if (differs(req.IPAddress, R.IP)) {
    oldAddress = R.IP.value_or("");
    R.IP = req.IPAddress;
  }
  if (differs(req.Port, R.Port)) R.Port = req.Port;
  if (differs(req.Latitude, R.Latitude)) R.Latitude = req.Latitude;
  if (differs(req.Longitude, R.Longitude)) R.Longitude = req.Longitude;
  if (req.PreferReverseConnection) R.PreferReverse = *req.PreferReverseConnection != 0;
  // tavo_name wins over name when both are given. The reserved names are tested only on a change,
  // so an agent that already bears one can still be saved.
  if (const auto& name = req.TavoName ? req.TavoName : req.Name; name && *name != R.TavoName) {
    if (*name == "zelk" || *name == "composite") {
      return std::unexpected(invalid("the selected name: " + *name + " is reserved; please choose another"));
    }
    R.TavoName = *name;
  }
  if (differs(req.ExternalHost, R.ExternalHost)) R.ExternalHost = req.ExternalHost;
  if (differs(req.ExternalPort, R.ExternalPort)) R.ExternalPort = req.ExternalPort;
  if (differs(req.ClusterIP, R.ClusterIP)) R.ClusterIP = req.ClusterIP;

  // makePublic also holds for an agent that is public already, so tags are refused for it as well.
  // FromJSON leaves Tags unset for an empty list, so that case does not get here.
  if (req.Tags) {
    if (makePublic) return std::unexpected(invalid("public brokers cannot have tags"));
    R.Tags = req.Tags;
  }
  if (makePublic) R.AccountID.reset();

  const bool rebuild = req.Rebuild.value_or(false);
  // A new CSR puts the agent back to "pending", a status the rebuild rules below do not accept,
  // hence the refusal of both at once. Sending the stored CSR again along with rebuild is fine,
  // since it does not differ.
  if (differs(req.CSR, R.CSR)) {
    if (rebuild) return std::unexpected(invalid("cannot change CSR with rebuild"));
    if (auto st = checkCSR(*req.CSR, R.CN); !st) return std::unexpected(st.error());
    R.CSR = req.CSR;
    R.Status = "pending";
    R.Cert = "";  // until a certificate is issued for the new request
    debug("validated CSR", {{"csr", *req.CSR}});
  }
  if (rebuild) {
    if (R.Status != "active" && R.Status != "provisioned") {
      return std::unexpected(invalid("cannot rebuild a broker that is not active"));
    }
    // Looks at the merged row, so a request may set the address and ask for the rebuild together.
    // An agent that prefers reverse connections needs no address, but both kinds need a CSR.
    if ((R.IP && !R.IP->empty()) || R.PreferReverse) {
      if (!R.CSR || R.CSR->empty()) return std::unexpected(invalid("cannot rebuild a broker without a CSR"));
    } else {
      return std::unexpected(invalid("cannot rebuild a broker with no IP address"));
    }
  }

  // Only an agent without aggregators gets them, one from each group: with three groups, three are
  // assigned. Their descriptions go into R so that the row saved below carries them.
  if (R.Brimcasts.empty()) {
    auto groups = db_->GetBrimcastGroups(ctx, nullptr);
    if (!groups) return failed(groups.error(), "unable to get brimcast groups");
    for (const std::int32_t group : *groups) {
      auto choice = db_->GetLeastUsedBrimcast(ctx, nullptr, group, A);
      if (!choice) {
        return failed(choice.error(), "unable to get least used brimcast",
                      {{"brimcast_group_id", group}, {"account_id", A}});
      }
      auto added = db_->AddTavoToBrimcast(ctx, nullptr, choice->BrimcastID, R.TavoID);
      if (!added) {
        return failed(added.error(), "unable to assign tavo to brimcast",
                      {{"brimcast_id", choice->BrimcastID}, {"tavo_id", R.TavoID}});
      }
      R.Brimcasts.push_back(choice->Description);
      debug("updated brimcast assignment", {{"brimcast_id", choice->BrimcastID}, {"tavo_id", R.TavoID}});
    }
  }

  auto saved = db_->SaveProvisionBroker(ctx, guard.Tx(), R);
  if (!saved) return failed(saved.error(), "unable to save broker provisioning data");
  // The follow-up steps run outside the transaction, so it is closed before them. If closing
  // fails, neither the rebuild mark nor the address change is attempted.
  if (auto st = guard.Close(nullptr); !st) return failed(st.error(), "unable to save broker provisioning data");
  debug("saved provision broker", {{"pro", saved->ToJSON()}});

  if (rebuild) {
    auto marked = db_->MarkForReconstitute(ctx, nullptr, R.CN);
    if (!marked) return failed(marked.error(), "unable to mark broker for reconstitute", {{"cn", R.CN}});
    debug("marked for reconstitute", {{"cn", R.CN}});
  }
  if (oldAddress) {
    if (auto st = addressChanged(ctx, *saved, *oldAddress, req); !st) return std::unexpected(st.error());
  }
  // Access was settled by the checks above; the read's own rule would answer the super-admin "not
  // found" for an owned agent it has just changed.
  auto stored = db_->GetProvisionBroker(ctx, nullptr, cn);
  // The change is already committed at this point, so an error here does not mean it was lost. The
  // line is logged under the name of the read and without the request.
  if (!stored) {
    const logger::Data data{{"procedure", "GetProvisionBroker"}, {"cn", std::string(cn)}};
    log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get provision broker");
    return std::unexpected(stored.error());
  }
  return provisionBrokerFromDB(*stored);
}

}  // namespace dravik::broker
