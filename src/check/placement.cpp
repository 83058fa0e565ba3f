// Where a check runs and what it collects: the agent chosen for it, how that agent is reached
// (directly or through an aggregator's reverse connection), the metric set of its bundle, and the
// tag set written for it to the time-series database.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check/filterset.h"
#include "check/service.h"
#include "toolkit/host_port.h"
#include "toolkit/sensitive_name.h"
#include "vantrel/reverse.h"

namespace dravik::check {

namespace {

// Used whenever the stored row gives no port for the address that was chosen.
constexpr std::string_view kDefaultTavoPort = "43191";

std::string tavoURL(std::string_view host, std::string_view port) {
  return "https://" + toolkit::JoinHostPort(host, port);
}

// An empty Host means that no address is known, which getTavoAddress tests at its end; Port starts
// out as the default.
struct Endpoint {
  std::string Host{};
  std::string Port{kDefaultTavoPort};
};

// The agent's own address: its IP and port, else its external host and port.
Endpoint ownEndpoint(const db::TavoInfo& row) {
  Endpoint e;
  if (row.IP) {
    e.Host = *row.IP;
    if (row.Port) e.Port = std::to_string(*row.Port);
  }
  if (e.Host.empty() && row.ExternalHost) {
    e.Host = *row.ExternalHost;
    if (row.ExternalPort) e.Port = std::to_string(*row.ExternalPort);
  }
  return e;
}

}  // namespace

// Works on a copy, so the bundle keeps its real values while the log gets a placeholder for each
// direct "config" entry whose key counts as sensitive. Use this rather than ToJSON when a bundle
// goes into log fields.
json::Value BundleLogJSON(const CheckBundle& bundle) {
  json::Value out = bundle.ToJSON();
  if (auto it = out.find("config"); it != out.end() && it->is_object()) {
    for (auto item = it->begin(); item != it->end(); ++item)
      if (toolkit::SensitiveName(item.key())) item.value() = std::string(toolkit::RedactedValue);
  }
  return out;
}

// On success the check carries the chosen agent's id and address and the agent's CN is returned;
// on failure the check is untouched, since its fields are written only after the lookup has
// succeeded.
errors::Result<std::string> Service::getCheckTavo(const request::Context& ctx, db::CheckBundleCheck& check,
                                                  std::int32_t tavoGroupID) {
  // A check of the broker module watches the very agent it names.
  auto tavo = [&]() -> errors::Result<db::TavoInfo> {
    // For the broker module the number is used as an agent id, not a group id, so no choice by
    // load takes place.
    if (check.CheckModule != "broker") return db_->GetLeastUsedTavo(ctx, nullptr, tavoGroupID);
    auto info = db_->GetTavoInfo(ctx, nullptr, tavoGroupID);
    if (!info) return std::unexpected(std::move(info.error()));
    return std::move(info->Tavo);
  }();
  if (!tavo) {
    const logger::Data fields{
        {"procedure", "getCheckTavo"}, {"check", check.ToJSON()}, {"tavo_group_id", tavoGroupID}};
    log_->Write(ctx, logger::LvlError, tavo.error(), &fields, "unable to get tavo information for check");
    // The caller chose the group, so whatever the store says it is a bad choice.
    errors::Error err = errors::New(errors::ErrInvalidValue, "invalid broker selection: " + std::to_string(tavoGroupID));
    // The store's error becomes the cause of the one returned. It is moved from here, so the log
    // write above has to come first.
    err.Err = std::make_shared<const errors::Error>(std::move(tavo.error()));
    return std::unexpected(std::move(err));
  }
  check.TavoID = tavo->TavoID;
  // Address fields are copied one by one: where the row has no value, the check keeps the one it
  // came with.
  if (tavo->IP) check.IP = tavo->IP;
  if (tavo->Port) check.Port = tavo->Port;
  if (tavo->ExternalHost) check.ExternalHost = tavo->ExternalHost;
  if (tavo->ExternalPort) check.ExternalPort = tavo->ExternalPort;
  return tavo->CN;
}

// Builds the set in layers, parent metrics first and the bundle's own on top, so for a repeated
// name the later entry wins. Histograms holds copies of exactly those entries of All whose type is
// "histogram", and each change below must keep the two in step.
errors::Result<BundleMetrics> Service::getCheckBundleMetrics(const request::Context& ctx, const CheckBundle& bundle,
                                                             bool testMode) {
  BundleMetrics out;
  auto put = [&out](Metric m) {
    if (m.Type == "histogram") {
      out.Histograms[m.Name] = m;
    } else {
      // A name may have been a histogram in an earlier layer. If the parent stores "latency" as a
      // histogram and the bundle lists it as active with another type, the old copy has to go or
      // the two maps would disagree.
      out.Histograms.erase(m.Name);
    }
    out.All[m.Name] = std::move(m);
  };
  // A test run skips the parent's stored metrics and starts from the bundle's own list alone.
  if (!testMode && !bundle.ParentCheckUUID.empty()) {
    auto rows = db_->GetCheckMetrics(ctx, nullptr, false, {bundle.ParentCheckUUID});
    if (!rows) {
      const logger::Data fields{{"procedure", "getCheckBundleMetrics"}, {"check_bundle", BundleLogJSON(bundle)}};
      log_->Write(ctx, logger::LvlError, rows.error(), &fields, "unable to get parent check metrics");
      return std::unexpected(std::move(rows.error()));
    }
    for (const auto& row : *rows) put(metricFromDB(row));
  }
  if (bundle.Metrics) {
    for (const auto& m : *bundle.Metrics) {
      // Metrics that are about to be removed are validated too, and the first invalid one fails
      // the whole call.
      if (auto st = m.Validate(); !st) return std::unexpected(std::move(st.error()));
      if (m.Status == "active") {
        put(m);
      } else {
        // With "a" and "b" active on the parent and "b" listed here under another status, only "a"
        // remains. Erasing a name that is not there does nothing.
        out.All.erase(m.Name);
        out.Histograms.erase(m.Name);
      }
    }
  }
  const std::string type = bundle.Type.value_or("");
  const bool hasFilters = bundle.MetricFilters && !bundle.MetricFilters->empty();
  // An empty set is accepted when the bundle has no type, has a flex module or brings metric
  // filters; otherwise the check would have nothing to collect.
  if (!type.empty() && !isFlexModule(type) && out.All.empty() && !hasFilters) {
    auto err = errors::New(errors::ErrInvalidValue, "you must select at least one metric to collect");
    const logger::Data fields{{"procedure", "getCheckBundleMetrics"}, {"check_bundle", BundleLogJSON(bundle)}};
    log_->Write(ctx, logger::LvlWarn, err, &fields, "invalid request, no metrics selected");
    return std::unexpected(std::move(err));
  }
  return out;
}

// Resolves the asked agent's URL and, over it and its group, a map from CN to host. The asked
// agent must be active and end up with a host; other members that are not active are left out of
// the map.
errors::Result<TavoAddress> Service::getTavoAddress(const request::Context& ctx, std::int32_t tavoID) {
  auto info = db_->GetTavoInfo(ctx, nullptr, tavoID);
  if (!info) return std::unexpected(errors::Wrap(info.error(), errors::ErrDatabase, "unable to get broker information"));

  // The pointers refer into info, which stays alive and unchanged until the return. The asked
  // agent comes first and is recognised below by its address in memory, not by its id.
  std::vector<const db::TavoInfo*> rows{&info->Tavo};
  for (const auto& other : info->Group) rows.push_back(&other);
  Endpoint agent{};
  auto cns = std::make_shared<vantrel::ClusterCNs>();
  for (const db::TavoInfo* row : rows) {
    const bool self = row == &info->Tavo;
    if (row->Status != "active") {
      if (self) return std::unexpected(errors::New(errors::ErrInvalidValue, "broker is not active"));
      continue;
    }
    Endpoint e = ownEndpoint(*row);
    if (row->PreferReverseConnection) {
      (*cns)[row->BrimcastCN] = row->BrimcastHost;
      // The aggregator's client gets a map of its own with a single entry, because cns is still
      // being filled at this point.
      auto aggregator = Vantrel(tavoURL(row->BrimcastHost, std::to_string(row->BrimcastPort)),
                                std::make_shared<const vantrel::ClusterCNs>(
                                    vantrel::ClusterCNs{{row->BrimcastCN, row->BrimcastHost}}));
      // Asked once for each active row that prefers a reverse connection. A failure is only
      // logged, and the row then keeps its own endpoint, as it also does when the aggregator lists
      // no connection for its CN.
      auto reverses = aggregator->BrimcastShowReverse(ctx);
      if (!reverses) {
        const logger::Data fields{{"procedure", "getTavoAddress"}, {"id", tavoID},
                                  {"brimcast_host", row->BrimcastHost}, {"brimcast_port", row->BrimcastPort}};
        log_->Write(ctx, logger::LvlError, reverses.error(), &fields, "unable to get brimcast reverse connections");
      } else if (auto reverse = vantrel::ReverseEndpoint(*reverses, row->CN, row->BrimcastHost)) {
        // An IPv6 proxy address comes back with its host bare, so the URL brackets it once and the
        // CN map holds a host that can be dialled.
        e = Endpoint{.Host = std::move(reverse->Host), .Port = std::move(reverse->Port)};
      }
    }
    (*cns)[row->CN] = e.Host;
    // The map has taken its copy of the host by now, so the endpoint can be moved from.
    if (self) agent = std::move(e);
  }
  if (agent.Host.empty()) return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to determine check broker host"));
  return TavoAddress{.Address = tavoURL(agent.Host, agent.Port),
                     .CN = info->Tavo.CN,
                     .CNs = std::move(cns),
                     .GroupName = info->Tavo.TavoGroupName};
}

// Six fixed tags come first, then the display name if there is one, then the bundle's own tags
// unchanged. Check 42 yields "__check_id:42"; repeated tags are not merged.
std::vector<std::string> Service::getCheckTags(const CheckBundle& bundle, const db::CheckBundleCheck& check,
                                               std::string_view tavoGroupName) {
  std::vector<std::string> tags{
      "__account:" + std::to_string(check.AccountID),
      "__check_id:" + std::to_string(check.CheckID),
      "__check_bundle_id:" + std::to_string(check.CheckBundleID),
      "__check_broker:" + std::string(tavoGroupName),
      "__check_target:" + check.Target,
      "__check_module:" + check.CheckModule,
  };
  if (bundle.DisplayName) tags.push_back("__check_name:" + *bundle.DisplayName);
  if (bundle.Tags) tags.insert(tags.end(), bundle.Tags->begin(), bundle.Tags->end());
  return tags;
}

}  // namespace dravik::check
