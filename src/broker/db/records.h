// The records of the agent-estate store: broker groups with their agents, the agents an aggregator
// serves, agents' condition reports, provisioning records, selfchecks and the check-tag sources of
// a group. Their JSON forms are what log entries carry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::broker::db {

// Reported for an agent whose stored module list is absent or empty.
const std::vector<std::string>& DefaultModules();

// An agent's module list. The agents that reported none share the one default list, so a copy of
// their records copies no names.
using ModuleList = std::shared_ptr<const std::vector<std::string>>;
const ModuleList& SharedDefaultModules();

struct TavoGroupDetails {
  std::optional<std::int32_t> TavoID{};
  std::optional<std::string> IPAddress{};
  std::optional<std::int32_t> Port{};
  std::optional<std::string> CN{};
  std::optional<std::string> ExternalHost{};
  std::optional<std::int32_t> ExternalPort{};
  std::optional<std::string> ClusterIP{};
  std::optional<std::int32_t> Version{};
  std::optional<double> Skew{};
  ModuleList Modules{};  // the store always gives a list; none counts as empty
  std::map<std::string, std::int64_t> CheckCounts{};  // by module, when asked for
  std::optional<std::string> Status{};
  std::optional<std::string> Name{};

  json::Value ToJSON() const;  // every key left out when empty
};

struct TavoGroup {
  std::int32_t TavoGroupID = 0;
  std::optional<std::string> Name{};
  std::optional<std::int32_t> AccountID{};  // none: a public group
  std::optional<bool> Active{};
  std::optional<double> Longitude{};
  std::optional<double> Latitude{};
  std::optional<std::string> Type{};  // "qorvanta" (public) or "enterprise"
  std::vector<TavoGroupDetails> Details{};
  std::vector<std::string> Tags{};

  json::Value ToJSON() const;  // every key but "tavo_group_id" left out when empty
};

// Group id -> module -> number of active checks.
using CheckCountMap = std::map<std::int32_t, std::map<std::string, std::int64_t>>;

struct BrimcastTavos {
  std::int32_t TavoID = 0;
  std::optional<std::string> IPAddress{};
  std::optional<std::int32_t> Port{};
  std::string CN{};
  std::optional<std::int32_t> AccountID{};
  bool PreferReverse = false;
  std::string Name{};
  std::int64_t ClusterSeq = 0;
  std::optional<std::string> ClusterDef{};

  json::Value ToJSON() const;
};

struct ConditionUpdate {
  std::string CN{};
  std::int32_t TavoID = 0;  // filled by the store, never written
  std::optional<std::string> Product{};
  std::optional<std::int32_t> Version{};
  std::optional<double> Skew{};
  std::optional<std::vector<std::string>> Modules{};  // absent differs from empty
  std::optional<std::string> SrcIP{};

  // A present product must be "broker" or "pelto", a present version above 0, a present source
  // address an IP address.
  errors::Status Validate() const;
  json::Value ToJSON() const;
};

struct ConditionBroker {
  std::int32_t TavoID = 0;
  std::optional<std::string> IPAddress{};
  std::optional<std::int32_t> Port{};
  std::string CN{};
  std::optional<std::int32_t> AccountID{};
  std::string Name{};
  std::optional<std::string> CheckUUID{};
  std::int64_t ClusterSeq = 0;
  std::optional<std::string> ClusterDef{};

  json::Value ToJSON() const;  // every key written, null when absent
};

struct ProvisionBroker {
  std::string CN{};
  std::int32_t TavoID = 0;  // never written
  std::optional<std::string> Cert{};
  std::vector<std::string> Brimcasts{};  // descriptions of the assigned aggregators
  std::int32_t ClusterID = 0;
  std::optional<std::string> ClusterIP{};
  std::string ClusterName{};
  std::optional<std::string> CSR{};
  std::optional<std::string> ExternalHost{};
  std::optional<std::int32_t> ExternalPort{};
  std::optional<std::string> IP{};
  std::optional<double> Latitude{};
  std::optional<double> Longitude{};
  std::string TavoName{};
  std::optional<std::int32_t> Port{};
  bool PreferReverse = false;
  bool Rebuild = false;
  std::string Status{};
  std::optional<std::vector<std::string>> Tags{};  // absent: a save leaves the tags alone
  std::optional<std::int32_t> AccountID{};          // never written; none: a public group

  json::Value ToJSON() const;
};

struct Selfcheck {
  std::string CheckUUID{};
  std::int32_t AccountID = 0;

  json::Value ToJSON() const;
};

struct CheckTags {
  std::string CheckUUID{};
  std::int32_t CheckID = 0;
  std::int32_t CheckBundleID = 0;
  std::string CheckName{};
  std::string CheckBroker{};
  std::string CheckTarget{};
  std::string CheckModule{};
  std::int32_t AccountID = 0;
  std::vector<std::string> Tags{};

  // The check's tag set: the seven system tags, then the bundle's tags in their stored order.
  std::vector<std::string> TagSet() const;
  json::Value ToJSON() const;
};

}  // namespace dravik::broker::db
