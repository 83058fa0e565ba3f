// The broker resource as the API shows it: broker groups with their agents, the agents an
// aggregator serves, agents' condition reports and the provisioning record of an agent.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "broker/db/records.h"
#include "errors/errors.h"
#include "json/json.h"
#include "json/stream.h"

namespace dravik::broker {

// One agent of a group.
struct Details {
  std::optional<std::string> ClusterIP{};
  std::optional<std::string> CN{};
  std::optional<std::string> ExternalHost{};
  std::optional<std::int32_t> ExternalPort{};
  std::optional<std::string> IPAddress{};
  std::int32_t MinimumVersionRequired = 0;
  db::ModuleList Modules{};  // none is shown as an empty list
  std::optional<std::map<std::string, std::int64_t>> CheckCounts{};  // only when counting was asked for
  std::optional<std::string> Name{};
  std::optional<std::int32_t> Port{};
  std::optional<double> Skew{};
  std::optional<std::string> Status{};
  std::optional<std::int32_t> Version{};

  json::Value ToJSON() const;
  // The text of ToJSON's document, written without building it.
  void WriteJSON(json::Stream& out) const;
};

// One broker group.
struct Broker {
  std::string CID{};
  std::vector<broker::Details> Details{};
  double Latitude = 0;
  double Longitude = 0;
  std::string Name{};
  std::vector<std::string> Tags{};
  std::string Type{};

  json::Value ToJSON() const;
  // The text of ToJSON's document, written without building it.
  void WriteJSON(json::Stream& out) const;
};

// One agent an aggregator serves.
struct BrimcastTavos {
  std::int32_t TavoID = 0;
  std::string IPAddress{};
  std::int32_t Port = 0;
  std::string CN{};
  std::int32_t AccountID = 0;
  bool PreferReverseConnection = false;
  std::string Name{};
  std::int64_t ClusterSeq = 0;
  std::string ClusterDefinition{};

  json::Value ToJSON() const;
};

// One condition report of an aggregator about an agent.
struct ConditionUpdate {
  std::string CN{};
  std::int32_t TavoID = 0;  // filled by the store; not part of the JSON
  std::optional<std::string> Product{};
  std::optional<std::int32_t> Version{};
  std::optional<double> Skew{};
  std::optional<std::vector<std::string>> Modules{};
  std::optional<std::string> SrcIP{};

  // Keys the record lacks are ignored; a value of the wrong type is refused.
  static std::expected<ConditionUpdate, std::string> FromJSON(const json::Value& doc);
  json::Value ToJSON() const;
};

// One agent whose condition is to be measured.
struct ConditionBroker {
  std::int32_t TavoID = 0;
  std::string IPAddress{};
  std::int32_t Port = 0;
  std::string CN{};
  std::int32_t AccountID = 0;
  std::string Name{};
  std::string CheckUUID{};
  std::int64_t ClusterSeq = 0;
  std::string ClusterDefinition{};

  json::Value ToJSON() const;
};

// One aggregator of a provisioning record.
struct Brimcast {
  std::optional<std::string> CN{};
  std::optional<std::string> Host{};
  std::optional<std::int32_t> Port{};
};

// The provisioning record of an agent: what answers show, and what a request may change (a field
// a request leaves out stays absent).
struct ProvisionBroker {
  std::string CID{};
  std::optional<std::string> Cert{};
  std::string Status{};
  std::vector<Brimcast> Brimcasts{};
  std::optional<std::string> AssertStatus{};  // requests only
  std::optional<std::int32_t> ClusterID{};
  std::optional<std::string> ClusterIP{};
  std::optional<std::string> ClusterName{};
  std::optional<std::string> CSR{};
  std::optional<std::string> ExternalHost{};
  std::optional<std::int32_t> ExternalPort{};
  std::optional<std::string> IPAddress{};
  std::optional<double> Latitude{};
  std::optional<double> Longitude{};
  std::optional<bool> MakePublic{};       // requests only
  std::optional<std::string> Name{};      // requests only: the agent's name when tavo_name is absent
  std::optional<std::string> TavoName{};
  std::optional<std::int32_t> Port{};
  std::optional<std::int32_t> PreferReverseConnection{};  // 1 or 0
  std::optional<bool> Rebuild{};
  std::optional<std::vector<std::string>> Tags{};
  std::optional<std::int32_t> AccountID{};  // none: a public group; not part of the JSON

  // The lenient reader of request bodies; every refusal is an "InvalidValue" error of its own.
  static errors::Result<ProvisionBroker> FromJSON(const json::Value& doc);
  json::Value ToJSON() const;
};

// Takes the group: its texts and lists move into the answer.
Broker brokerFromDB(db::TavoGroup group, bool countChecks);
ConditionUpdate conditionUpdateFromDB(const db::ConditionUpdate& row);
db::ConditionUpdate conditionUpdateToDB(const ConditionUpdate& update);
ConditionBroker conditionBrokerFromDB(const db::ConditionBroker& row);
BrimcastTavos brimcastTavosFromDB(const db::BrimcastTavos& row);
ProvisionBroker provisionBrokerFromDB(const db::ProvisionBroker& row);
// An aggregator text as the store keeps it (CN, host, port, external host, external port) split at
// single blanks into at most five pieces, the last taking the rest.
std::vector<std::string> brimcastPieces(const std::string& text);

}  // namespace dravik::broker
