// The bundle-metrics resource: the stored metrics of a bundle's parent check, with what its agent
// reports now on request, and changes to them saved through the bundle save. The agent's check
// document is shared through the cache for a minute, so repeated reads spare the agent.
#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "check/bundle_metrics.h"
#include "check/detail/bundle_lock.h"
#include "check/detail/bundle_steps.h"
#include "check/move.h"
#include "check/service.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "vantrel/documents.h"

namespace dravik::check {

namespace {

constexpr std::int32_t kCurrentCheckCacheSeconds = 60;
// The account agents keep their self checks under.
constexpr std::int32_t kSelfCheckAccount = 1;

void processed(logger::Logger& log, const request::Context& ctx, const logger::Data& data, const errors::Error* err) {
  log.Write(ctx, logger::LvlDebug, err ? logger::ErrorArg(*err) : logger::ErrorArg(), &data, "request processed");
}

std::string accountPart(std::int32_t account) { return "account_" + std::to_string(account); }

// The agent's current document of the parent check: from the cache unless told not to, else from
// the agent, whose answer then fills the cache. Cache trouble only costs the agent a request.
errors::Result<vantrel::Check> currentCheck(Service& svc, const request::Context& ctx, const db::ParentCheckInfo& parent,
                                            std::int32_t account, bool noCache, const logger::Data& data) {
  logger::Logger& log = *svc.Log();
  cache::MemcacheClient* mc = noCache ? nullptr : svc.Cache().get();
  const std::string key = cache::KeyGetCurrentCheck(parent.CheckUUID);
  cache::FillLease lease;
  if (mc) {
    std::uint64_t unusable = 0;
    auto item = mc->Get(ctx, key);
    if (!item) {
      if (!errors::ErrorHas(&item.error(), "key was not found in cache")) {
        log.Write(ctx, logger::LvlWarn, item.error(), &data, "unable to retrieve cached check info");
      }
    } else {
      unusable = item->casid;
      if (!item->Value.empty()) {
        auto doc = vantrel::ReadCheck(item->Value);
        if (doc) return doc;
        log.Write(ctx, logger::LvlWarn, doc.error(), &data, "unable to decode cached check xml response");
      }
    }
    // Claimed before the agent is asked: a change of the check that drops the entry meanwhile
    // ends the claim, so the document read before it is not cached after it.
    lease = mc->Lease(ctx, key, unusable);
  }

  auto addr = svc.getTavoAddress(ctx, parent.TavoID);
  if (!addr) {
    auto err = errors::Wrap(addr.error(), errors::ErrInvalidValue, "unable to determine check tavo host");
    log.Write(ctx, logger::LvlError, err, &data, "unable to determine check tavo host");
    return std::unexpected(std::move(err));
  }
  auto client = svc.Vantrel(addr->Address, addr->CNs);
  auto doc = client->TavoShowCheck(ctx, parent.CheckUUID, {accountPart(account)});
  if (!doc && doc.error().Status == 404 && parent.CheckModule == "selfcheck" && account != kSelfCheckAccount) {
    doc = client->TavoShowCheck(ctx, parent.CheckUUID, {accountPart(kSelfCheckAccount)});
  }
  if (!doc) {
    auto err = errors::Wrap(doc.error(), errors::ErrClient, "unable to get check information from broker");
    log.Write(ctx, logger::LvlError, err, &data, "unable to get check information from broker");
    return std::unexpected(std::move(err));
  }
  if (mc && !doc->CheckXML.empty()) {
    const cache::Item item{.Key = key, .Value = doc->CheckXML, .Expiration = kCurrentCheckCacheSeconds};
    if (auto st = mc->Fill(ctx, item, lease); !st) {
      log.Write(ctx, logger::LvlWarn, st.error(), &data, "unable to update get_current_check cache");
    }
  }
  return doc;
}

void sortByName(std::vector<Metric>& metrics) {
  std::stable_sort(metrics.begin(), metrics.end(), [](const Metric& a, const Metric& b) { return a.Name < b.Name; });
}

}  // namespace

errors::Result<CheckBundleMetrics> Service::GetCheckBundleMetrics(const request::Context& ctx, std::int32_t id,
                                                                  bool getAvailFromDB, bool queryBroker,
                                                                  bool noCache) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetCheckBundleMetrics"}, {"id", id}};
  auto result = [&]() -> errors::Result<CheckBundleMetrics> {
    auto account = request::ContextAccountID(ctx);
    if (!account) {
      auto err = errors::Wrap(account.error(), errors::ErrForbidden, "unable to get account id from context");
      log_->Write(ctx, logger::LvlError, err, &data, "unable to get account id from context");
      return std::unexpected(std::move(err));
    }
    auto parent = db_->GetParentCheckInfo(ctx, nullptr, id);
    if (!parent) {
      log_->Write(ctx, logger::LvlError, parent.error(), &data, "unable to get parent check information");
      return std::unexpected(std::move(parent.error()));
    }
    auto rows = db_->GetCheckMetrics(ctx, nullptr, getAvailFromDB, {parent->CheckUUID});
    if (!rows) {
      log_->Write(ctx, logger::LvlError, rows.error(), &data, "unable to get check metrics");
      return std::unexpected(std::move(rows.error()));
    }

    CheckBundleMetrics out{.CID = std::string(kBundleMetricsPrefix) + std::to_string(id)};
    std::unordered_set<std::string> seen;  // check UUID followed by the metric name
    for (const auto& row : *rows) {
      if (!seen.insert(row.CheckUUID + row.MetricName).second) continue;
      Metric m = metricFromDB(row);
      m.Result = "success";
      m.Tags.reset();
      out.Metrics.push_back(std::move(m));
    }

    if (queryBroker) {
      auto doc = currentCheck(*this, ctx, *parent, *account, noCache, data);
      if (!doc) return std::unexpected(std::move(doc.error()));
      // A metric already listed keeps its entry, whatever type a later set reports for it.
      for (std::string_view set : std::array<std::string_view, 3>{"current", "previous", "inprogress"}) {
        for (auto& m : doc->State.Metrics(set)) {
          if (!seen.insert(parent->CheckUUID + m.Name).second) continue;
          out.Metrics.push_back(Metric{.CheckUUID = parent->CheckUUID, .Name = std::move(m.Name),
                                       .Type = std::string(getMetricTypeFromCode(m.Type)), .Status = "available",
                                       .Result = "success"});
        }
      }
    }
    sortByName(out.Metrics);
    return out;
  }();
  processed(*log_, ctx, data, result ? nullptr : &result.error());
  return result;
}

errors::Result<CheckBundleMetrics> Service::SaveCheckBundleMetrics(const request::Context& ctx,
                                                                   CheckBundleMetrics req) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "SaveCheckBundleMetrics"}, {"req", req.ToJSON()}};
  auto result = [&]() -> errors::Result<CheckBundleMetrics> {
    const auto id = idAfter(req.CID, kBundleMetricsPrefix);
    if (!id || *id < 1) return std::unexpected(errors::Validation("check_bundle_metrics", "_cid", req.CID));

    // The merge starts from the bundle as the last write of it left it; the save then ends the lock.
    auto [waitCtx, stopWaiting] = ctx.WithTimeout(detail::stepTimeout());
    auto lock = detail::BundleLock::Take(ctx, waitCtx, *db_, *id);
    stopWaiting();
    if (!lock) {
      log_->Write(ctx, logger::LvlError, lock.error(), &data, "unable to lock check bundle");
      return std::unexpected(std::move(lock.error()));
    }
    auto bundle = GetCheckBundleByID(ctx, *id, true, false);
    if (!bundle) {
      log_->Write(ctx, logger::LvlError, bundle.error(), &data, "unable to retrieve check bundle");
      return std::unexpected(std::move(bundle.error()));
    }

    // Each selection replaces the bundle's first metric of its name, or joins the list.
    std::vector<Metric>& merged = bundle->Metrics ? *bundle->Metrics : bundle->Metrics.emplace();
    std::unordered_map<std::string, std::size_t> firstOfName;
    for (std::size_t i = 0; i < merged.size(); ++i) firstOfName.emplace(merged[i].Name, i);
    bool changed = false;
    std::vector<std::string> setMetricType;
    for (auto& m : req.Metrics) {
      // The result is ours to give: a text the caller sent would otherwise pass for one.
      m.Result.reset();
      if (auto st = m.Validate(); !st) return std::unexpected(std::move(st.error()));
      setMetricType.push_back(m.Name);
      const auto [at, added] = firstOfName.emplace(m.Name, merged.size());
      if (added) {
        merged.push_back(m);
        changed = true;
        continue;
      }
      Metric current = std::move(merged[at->second]);
      current.CheckUUID.clear();
      if (current.Equals(m)) {
        m.Result = "noop";
      } else {
        changed = true;
      }
      merged[at->second] = m;
    }
    if (!changed) return std::move(req);

    auto saved = saveCheckBundle(ctx, std::move(*bundle), false, false, false, {}, setMetricType, &*lock);
    if (!saved) {
      log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save check bundle");
      return std::unexpected(std::move(saved.error()));
    }
    auto fresh = GetCheckBundleMetrics(ctx, *id, true, true, true);
    if (!fresh) {
      log_->Write(ctx, logger::LvlError, fresh.error(), &data, "unable to retrieve updated check bundle metrics");
      return std::unexpected(std::move(fresh.error()));
    }
    std::unordered_map<std::string_view, const Metric*> freshByName;
    for (const auto& m : fresh->Metrics) freshByName.emplace(m.Name, &m);
    for (auto& m : req.Metrics) {
      const bool noop = m.Result == "noop";
      if (!noop) m.Result = "failure";
      auto at = freshByName.find(m.Name);
      if (at == freshByName.end()) continue;
      m = *at->second;
      m.Result = noop ? "noop" : "success";
    }
    return std::move(req);
  }();
  processed(*log_, ctx, data, result ? nullptr : &result.error());
  return result;
}

}  // namespace dravik::check
