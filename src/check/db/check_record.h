// The stored records of checks: one check row joined with its bundle, agent and broker group, and
// the count of checks or bundles per module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace dravik::check::db {

struct Check {
  std::int32_t CheckID = 0;
  std::string CheckUUID{};
  std::optional<std::int32_t> AccountID{};
  std::optional<bool> Active{};
  std::optional<std::int32_t> LastModifiedBy{};
  std::optional<std::string> LastModifiedOn{};  // the database's text form
  std::optional<std::int64_t> LastModifiedOnEpoch{};
  std::optional<std::int32_t> CheckBundleID{};
  std::optional<std::string> CheckModule{};
  std::optional<std::string> CurrentDefinition{};
  std::optional<std::int32_t> TavoGroupID{};
  std::optional<std::int32_t> TavoAccountID{};  // none for a public group
  std::optional<std::string> IPAddress{};
  std::optional<std::int32_t> Port{};
  std::optional<std::string> ExternalHost{};
  std::optional<std::int32_t> ExternalPort{};
  std::optional<std::string> Target{};
  std::optional<std::string> DisplayName{};
  std::optional<std::string> TavoName{};
  // "ipaddress|port|external_host|external_port" of each active agent of the group.
  std::vector<std::string> ClusterBrokers{};
  std::vector<std::string> Tags{};

  // Every key but "check_id" and "check_uuid" left out when empty; the definition is logged by
  // its length only.
  json::Value ToJSON() const;
};

struct CheckList {
  std::vector<Check> Checks{};
  bool More = false;
};

struct CheckCount {
  std::string CheckModule{};
  std::int64_t Count = 0;

  json::Value ToJSON() const;
};

// One entry of the change log: a definition sent to an agent (or a deletion asked of one) with the
// agent's answer or the error met.
struct LogCheckChangeInfo {
  std::int32_t CheckID = 0;
  std::string SendXML{};
  std::string ResponseXML{};
  std::int32_t ResponseCode = 0;
  std::string ChangeType{};  // "creation", "modification", "reactivation", "deactivation"
};

// What removing a check's alert rule sets touched: rows in all, and the rule-set groups that lost a
// member, in the order met.
struct EventCriteriaRemoval {
  std::int64_t Count = 0;
  std::vector<std::int32_t> Groups{};
};

}  // namespace dravik::check::db
