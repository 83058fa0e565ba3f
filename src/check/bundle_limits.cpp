// What a bundle save checks and completes before it places anything: the update's missing fields,
// a broker for bundles that name none, the module, period, timeout and metric-limit rules, the
// "selector" rule, and the test run on an agent.
#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "check/activation.h"
#include "check/bundle_rows.h"
#include "check/service.h"
#include "config/keys_checks_email.h"
#include "config/keys_service.h"
#include "logger/log.h"

namespace dravik::check {

namespace {

// Treats an empty list in the request like a missing one. An empty stored list is not copied, so
// the field then stays as the request had it.
template <class T>
void fillList(std::optional<std::vector<T>>& field, const std::optional<std::vector<T>>& stored) {
  if ((!field || field->empty()) && stored && !stored->empty()) field = stored;
}

// Only an unset field is filled. A value that is set but empty is the caller's choice: Notes sent
// as "" replaces the stored note with an empty one.
template <class T>
void fillAbsent(std::optional<T>& field, const std::optional<T>& stored) {
  if (!field) field = stored;
}

json::Value accountLogJSON(const db::CheckAccountInfo& a) {
  return {{"account_id", a.AccountID}, {"metric_limit", a.MetricLimit}, {"metrics_used", a.MetricsUsed},
          {"payment_method", a.PaymentMethod}, {"permissions", a.Permissions}};
}

// A failure of this code whatever the inner one's was, the inner one nested.
errors::Error around(const errors::Code& code, std::string message, const errors::Error& inner) {
  errors::Error err = errors::New(code, std::move(message));
  err.Err = std::make_shared<const errors::Error>(inner);
  return err;
}

bool listed(const std::vector<std::int32_t>& ids, std::int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

void CheckBundle::fillFromExisting(const CheckBundle* existing) {
  // A bundle without a CID is being created, so there is nothing to inherit.
  if (CID.empty() || !existing) return;
  const CheckBundle& e = *existing;
  // These three plain fields have no unset state, so 0 or an empty text stands for "left out".
  if (AccountID == 0) AccountID = e.AccountID;
  if (ParentCheckID == 0) ParentCheckID = e.ParentCheckID;
  if (ParentCheckUUID.empty()) ParentCheckUUID = e.ParentCheckUUID;
  fillList(CheckUUIDs, e.CheckUUIDs);
  fillList(Checks, e.Checks);
  fillList(Brokers, e.Brokers);
  fillAbsent(ReverseConnectionURLs, e.ReverseConnectionURLs);
  fillAbsent(MetricFilters, e.MetricFilters);
  fillAbsent(Metrics, e.Metrics);
  fillAbsent(Tags, e.Tags);
  fillAbsent(Created, e.Created);
  fillAbsent(LastModified, e.LastModified);
  fillAbsent(LastModifiedBy, e.LastModifiedBy);
  fillAbsent(DisplayName, e.DisplayName);
  fillAbsent(MetricLimit, e.MetricLimit);
  fillAbsent(Notes, e.Notes);
  fillAbsent(Period, e.Period);
  fillAbsent(Status, e.Status);
  fillAbsent(Target, e.Target);
  fillAbsent(Timeout, e.Timeout);
  fillAbsent(Type, e.Type);
  // The configuration is taken whole or not at all. A request that sends one with a single item
  // keeps just that item; the stored ones are not merged in.
  fillAbsent(Configuration, e.Configuration);
}

errors::Status CheckBundle::autoPopulateBrokers(const request::Context& ctx, Service& svc,
                                                const db::CheckAccountInfo& account) {
  if (!Type) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid type for auto populate brokers: nil"));
  const bool free = account.PaymentMethod == "home";
  auto group = svc.Store()->GetTavoGroupWithModule(ctx, nullptr, account.AccountID, *Type, free);
  if (!group) return std::unexpected(group.error());
  // Replaces whatever list was there with this single entry. On either failure above, Brokers is
  // left untouched.
  Brokers = std::vector<std::string>{"/broker/" + std::to_string(group->TavoGroupID)};
  return {};
}

// Tests module, period, timeout and metric limit in that order and stops at the first failure. On
// success it returns how many metrics the save adds to the account's use, which is negative when
// an update needs fewer than its parent already uses.
errors::Result<std::int32_t> Service::checkErrorsUsageLimits(const request::Context& ctx, const CheckBundle& cb,
                                                             const db::CheckBundleCheck* parent,
                                                             const db::CheckAccountInfo& account,
                                                             std::int32_t groupCount, std::int32_t metricCount,
                                                             std::int32_t targetCount) {
  if (!cb.Type || cb.Type->empty()) {
    auto err = errors::New(errors::ErrInvalidValue, "no module specified");
    const logger::Data fields{{"procedure", "checkErrorsUsageLimits"}, {"req", BundleLogJSON(cb)}};
    log_->Write(ctx, logger::LvlWarn, err, &fields, "invalid request, no module specified");
    return std::unexpected(std::move(err));
  }
  // The "broker" module needs both conditions: a "saas" installation and an account on the
  // configured list.
  if (*cb.Type == "broker" &&
      (config::ServiceInstallType() != "saas" || !listed(config::CheckBrokerModuleAccounts(), account.AccountID))) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "cannot use the broker check module at this time"));
  }
  if (!cb.Period) return std::unexpected(errors::Validation("check_bundle", "period", "not specified"));
  // Integer division brings the setting to the seconds Period is counted in and rounds down: 1500
  // gives a minimum of 1.
  const std::int64_t minimum = config::CheckMinimumPeriod() / 1000;
  if (*cb.Period < minimum) {
    return std::unexpected(errors::Validation(
        "check_bundle", "period", fmt::format("must be at least: {} seconds, got: {}", minimum, *cb.Period)));
  }
  // Both ends are inclusive: the minimum itself and 300 are accepted.
  if (*cb.Period > 300) {
    return std::unexpected(errors::Validation("check_bundle", "period",
                                              fmt::format("must be no more than 300 seconds, got: {}", *cb.Period)));
  }
  if (!cb.Timeout) return std::unexpected(errors::Validation("check_bundle", "timeout", "not specified"));
  // Equality is refused too: with a period of 60, a timeout of 59.9 passes and 60 does not.
  if (*cb.Timeout >= static_cast<double>(*cb.Period)) {
    return std::unexpected(errors::Validation("check_bundle", "timeout", "timeout must be less than period"));
  }

  // 64-bit throughout: a 32-bit product could wrap and pass the limit.
  std::int64_t need = std::int64_t{metricCount} * targetCount;
  // The parent's use comes off before the multiplication, so it counts once per broker group. 10
  // metrics on 3 targets, a parent using 24 and 2 groups give (30 - 24) * 2 = 12.
  if (parent) need -= parent->MetricsUsed;
  need *= groupCount;
  // Reaching the limit exactly is allowed: with 488 of 500 in use, a need of 12 passes and 13 is
  // refused.
  if (std::int64_t{account.MetricLimit} >= std::int64_t{account.MetricsUsed} + need) {
    // Clamped because the result is 32-bit: a need beyond that range comes back as the nearest
    // bound instead of a wrapped number.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(need, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  }
  auto err = errors::New(
      errors::ErrInvalidValue,
      fmt::format("this request would cause the account to go over its metric limit, remaining metrics: {}, check "
                  "will use: {}",
                  std::int64_t{account.MetricLimit} - account.MetricsUsed, need));
  const logger::Data fields{{"procedure", "checkErrorsUsageLimits"}, {"req", BundleLogJSON(cb)},
                            {"account_info", accountLogJSON(account)}};
  log_->Write(ctx, logger::LvlWarn, err, &fields, "invalid request, account over metric limit");
  return std::unexpected(std::move(err));
}

// Bundles without filters, or without a "selector" rule, pass for every account.
errors::Status Service::verifySelectorFilterAccess(const CheckBundle& cb, const db::CheckAccountInfo& account) {
  if (!cb.MetricFilters) return {};
  for (const auto& rule : *cb.MetricFilters) {
    if (rule.empty() || rule[0] != "selector") continue;
    // The first "selector" rule settles the answer for the whole bundle, since access depends on
    // the service and the account and not on the rule. A development service, a listed account or
    // the "selector" permission is each enough.
    if (config::ServiceIsDev() || listed(config::CheckSelectorAccounts(), account.AccountID)) return {};
    if (std::find(account.Permissions.begin(), account.Permissions.end(), "selector") != account.Permissions.end()) {
      return {};
    }
    return std::unexpected(errors::New(errors::ErrInvalidValue, "rule type must be allow or deny, not selector"));
  }
  return {};
}

// Runs the definition on the group's least used agent and replaces cb.Metrics with what it
// reports. Where names match, the caller's entry is kept. If the caller has a and b and the agent
// reports b and c, the result is the caller's b and the reported c; a is dropped. A failure leaves
// cb.Metrics unchanged.
errors::Status Service::loadTestMetrics(const request::Context& ctx, std::int32_t groupID, std::string_view definition,
                                        CheckBundle& cb) {
  auto tavo = db_->GetLeastUsedTavo(ctx, nullptr, groupID);
  if (!tavo) {
    return std::unexpected(
        around(errors::ErrInvalidValue, "invalid broker selection: " + std::to_string(groupID), tavo.error()));
  }
  auto addr = getTavoAddress(ctx, tavo->TavoID);
  if (!addr) return std::unexpected(addr.error());
  auto reported = getTestMetrics(ctx, definition, addr->Address, addr->CNs);
  if (!reported) return std::unexpected(reported.error());
  std::vector<Metric> metrics;
  metrics.reserve(reported->size());
  for (auto& m : *reported) {
    // Points into cb.Metrics, so that list must stay in place until the loop ends; the result is
    // built apart and assigned afterwards. If the caller repeats a name, the first entry wins.
    const Metric* own = nullptr;
    if (cb.Metrics) {
      for (const auto& mine : *cb.Metrics) {
        if (mine.Name == m.Name) {
          own = &mine;
          break;
        }
      }
    }
    metrics.push_back(own ? *own : std::move(m));
  }
  cb.Metrics = std::move(metrics);
  return {};
}

errors::Result<std::vector<Metric>> Service::getTestMetrics(const request::Context& ctx, std::string_view definition,
                                                            std::string addr,
                                                            std::shared_ptr<const vantrel::ClusterCNs> cns) {
  // The definition must come without an XML declaration of its own, since XML allows just one, at
  // the very start.
  const std::string text = std::string(kAgentXMLDeclaration) + std::string(definition);
  auto doc = Vantrel(std::move(addr), std::move(cns))->TavoTestCheck(ctx, text, {});
  if (!doc) {
    // Failures of the test run carry ErrVantrel whatever their own code was, with the cause nested
    // inside.
    return std::unexpected(around(errors::ErrVantrel, "unable to submit test check to broker", doc.error()));
  }
  std::vector<Metric> out;
  for (const auto& m : doc->State.Metrics("current")) {
    out.push_back(Metric{.Name = m.Name, .Type = std::string(getMetricTypeFromCode(m.Type)), .Status = "available",
                         .Tags = std::vector<std::string>{}});
  }
  // Sorting by name makes the order independent of the agent's, and loadTestMetrics carries it
  // into the bundle. Equal names keep the order they were reported in.
  std::stable_sort(out.begin(), out.end(), [](const Metric& a, const Metric& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace dravik::check
