// The agents' live state of a bundle's checks. Agents are asked one after the other; what one
// answers is kept in the cache for a minute, so repeated reads spare the agents.
#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "check/activation.h"
#include "check/bundle_rows.h"
#include "check/service.h"
#include "vantrel/documents.h"
#include "logger/log.h"

namespace dravik::check {

namespace {

constexpr std::int32_t kStateCacheSeconds = 60;

}  // namespace

errors::Result<BrokerState> Service::fetchBrokerState(const request::Context& ctx, const CheckBundle& cb,
                                                      const std::vector<db::CheckBundleCheck>& checks) {
  BrokerState out;
  for (const auto& row : checks) {
    const logger::Data fields{{"procedure", "fetchBrokerState"}, {"check_bundle", BundleLogJSON(cb)},
                              {"check", row.ToJSON()}};
    const std::string key = cache::KeyGetCurrentCheck(row.CheckUUID);
    std::optional<vantrel::Check> doc;
    std::uint64_t unusable = 0;
    if (mc_) {
      if (auto item = mc_->Get(ctx, key)) {
        if (auto cached = vantrel::ReadCheck(item->Value)) doc = std::move(*cached);
        else unusable = item->casid;
      }
    }
    if (!doc) {
      // Claimed before the broker is asked: a change of the check that drops the entry meanwhile
      // ends the claim, so the state read before it is not cached after it.
      cache::FillLease lease;
      if (mc_) lease = mc_->Lease(ctx, key, unusable);
      auto addr = getTavoAddress(ctx, row.TavoID);
      if (!addr) {
        log_->Write(ctx, logger::LvlError, addr.error(), &fields, "unable to get check tavo host");
        return std::unexpected(addr.error());
      }
      auto shown = Vantrel(addr->Address, addr->CNs)->TavoShowCheck(ctx, row.CheckUUID, {});
      if (!shown) {
        log_->Write(ctx, logger::LvlError, shown.error(), &fields, "unable to get check from broker");
        return std::unexpected(shown.error());
      }
      doc = std::move(*shown);
      if (mc_) {
        const cache::Item item{.Key = key, .Value = doc->CheckXML, .Expiration = kStateCacheSeconds};
        if (auto st = mc_->Fill(ctx, item, lease); !st) {
          log_->Write(ctx, logger::LvlWarn, st.error(), &fields, "unable to cache tavo check state");
        }
      }
    }
    if (doc->State.XMLName.Local.empty()) {
      auto err = errors::New(errors::ErrVantrel, "check returned from broker with null state");
      log_->Write(ctx, logger::LvlError, err, &fields, "check returned from broker with null state");
      return std::unexpected(std::move(err));
    }
    out.Statuses.push_back(doc->State.Status());
    auto& metrics = out.Metrics[row.CheckID];
    for (const auto& m : doc->State.Metrics("current")) {
      metrics.push_back(Metric{.CheckUUID = row.CheckUUID, .Name = m.Name,
                               .Type = std::string(getMetricTypeFromCode(m.Type)), .Status = "available",
                               .Tags = std::vector<std::string>{}});
    }
  }
  return out;
}

}  // namespace dravik::check
