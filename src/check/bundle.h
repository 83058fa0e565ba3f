// A check bundle as the API shows it and takes it: one check of one module against one target,
// run on one or more brokers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check/config.h"
#include "check/metric.h"
#include "errors/errors.h"
#include "json/json.h"

namespace dravik::request {
class Context;
}

namespace dravik::check {

class Service;
namespace db {
struct CheckAccountInfo;
}

struct CheckBundle {
  std::string CID{};  // "/check_bundle/<id>"; read-only
  std::int32_t AccountID = 0;             // never in JSON
  std::int32_t ParentCheckID = 0;         // never in JSON
  std::string ParentCheckUUID{};          // never in JSON
  std::vector<std::string> CheckStatus{};  // read-only; left out when empty
  std::optional<std::vector<std::string>> CheckUUIDs{};  // read-only
  std::optional<std::vector<std::string>> Checks{};      // read-only
  std::optional<std::int64_t> Created{};
  std::optional<std::int64_t> LastModified{};   // read-only
  std::optional<std::string> LastModifiedBy{};  // read-only, "/user/<id>"
  std::optional<std::vector<std::string>> ReverseConnectionURLs{};  // read-only
  std::optional<std::vector<std::string>> Brokers{};
  std::optional<Config> Configuration{};  // "config"
  std::optional<std::string> DisplayName{};
  std::optional<std::vector<std::vector<std::string>>> MetricFilters{};
  std::optional<std::int32_t> MetricLimit{};  // left out when unset
  std::optional<std::vector<Metric>> Metrics{};
  std::optional<std::string> Notes{};
  std::optional<std::int64_t> Period{};
  std::optional<std::string> Status{};
  std::optional<std::vector<std::string>> Tags{};
  std::optional<std::string> Target{};
  std::optional<double> Timeout{};
  std::optional<std::string> Type{};  // module, optionally ":" and a sub-type
  std::vector<std::int32_t> GroupsAffected{};  // never in JSON

  // Clears what only the service fills, so a caller's values never reach the store. Created is kept.
  void NullReadOnly();

  // An update (CID set) takes every field the request left out from the stored bundle. Empty
  // CheckUUIDs, Checks and Brokers count as left out; other lists sent empty stay empty.
  void fillFromExisting(const CheckBundle* existing);
  // Names one broker group offering the bundle's module: a free one for a "home" account.
  errors::Status autoPopulateBrokers(const request::Context& ctx, Service& svc, const db::CheckAccountInfo& account);

  // Unset values and lists are null; "_check_status" and "metric_limit" are left out when empty.
  json::Value ToJSON() const;
  // The text of ToJSON's document, written without building it.
  void WriteJSON(json::Stream& out) const;
  // Unknown members are ignored; a member of the wrong kind fails with "InvalidValue" naming it,
  // and the configuration reader's own failures pass unchanged.
  static errors::Result<CheckBundle> FromJSON(const json::Value& doc);
};

}  // namespace dravik::check
