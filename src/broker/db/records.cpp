/*
 * Turns the store's records into JSON objects and supplies the default module list, the check of a
 * condition report and a check's tag set. Absent values follow one of two conventions: putIf
 * leaves the key out, while orNull writes the key with null. Groups and their agents use the
 * first; served agents, condition reports and provisioning records use the second, with
 * provisioning tags as the exception. Changing the helper used for a key therefore changes what a
 * reader of the JSON sees for a missing value.
 */
#include "broker/db/records.h"

#include <nlohmann/json.hpp>

#include "toolkit/host_port.h"

namespace dravik::broker::db {

namespace {

// Presence alone decides here, so zero and false are still written: a port holding 0 gives "port":
// 0, and an inactive group gives "active": false.
template <class T>
void putIf(json::Value& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}
// As a non-template this overload wins over the template for an optional string, so a present but
// empty string is dropped just like an absent one.
void putIf(json::Value& out, const char* key, const std::optional<std::string>& value) {
  if (value && !value->empty()) out[key] = *value;
}
void putIf(json::Value& out, const char* key, const std::vector<std::string>& value) {
  if (!value.empty()) out[key] = value;
}
// Unlike putIf, a present empty string or list is kept as it is, so "" and [] stay distinct from
// null.
template <class T>
json::Value orNull(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// An agent as an aggregator sees it (the agents it serves, their conditions): where it listens
// and whose it is first, the record's own members, then its cluster.
template <class Agent, class Own>
json::Value servedAgentJSON(const Agent& agent, Own&& own) {
  json::Value out = json::Value::object();
  out["tavo_id"] = agent.TavoID;
  out["ipaddress"] = orNull(agent.IPAddress);
  out["port"] = orNull(agent.Port);
  out["cn"] = agent.CN;
  out["account_id"] = orNull(agent.AccountID);
  // The callback fills the same object before the cluster keys are set, so a key it wrote under
  // one of those two names would be overwritten.
  own(out);
  out["cluster_seq"] = agent.ClusterSeq;
  out["cluster_definition"] = orNull(agent.ClusterDef);
  return out;
}

}  // namespace

const ModuleList& SharedDefaultModules() {
  // Built once, on the first call, with initialisation that the language makes thread-safe. The
  // vector is const, so no holder of the shared pointer can change the list for the others.
  static const ModuleList modules = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
      "tcp", "mysql", "dns", "snmp", "resmon", "selfcheck", "broker", "statsd", "memcached", "ldap", "redis",
      "googleanalytics:m7", "googleanalytics:m1", "json", "nginx", "nrpe", "postgres", "oracle",
      "googleanalytics:m2", "haproxy", "googleanalytics:m4", "newrelic_rpm", "ntp", "imap", "sqlserver", "smtp",
      "cim", "munin", "collectd", "httptrap", "jmx", "dhcp", "pop3", "prometheus", "googleanalytics:m5",
      "varnish", "http", "googleanalytics:m6", "ssh2", "qorvantawindowsagent", "googleanalytics:m3", "dcm",
      "ping_icmp"});
  return modules;
}

const std::vector<std::string>& DefaultModules() { return *SharedDefaultModules(); }

json::Value TavoGroupDetails::ToJSON() const {
  json::Value out = json::Value::object();
  putIf(out, "tavo_id", TavoID);
  putIf(out, "ipaddress", IPAddress);
  putIf(out, "port", Port);
  putIf(out, "cn", CN);
  putIf(out, "external_host", ExternalHost);
  putIf(out, "external_port", ExternalPort);
  putIf(out, "cluster_ip", ClusterIP);
  putIf(out, "version", Version);
  putIf(out, "skew", Skew);
  // The list sits behind a pointer that may be null, hence the test before the dereference; a null
  // and an empty list both leave the key out.
  if (Modules) putIf(out, "modules", *Modules);
  if (!CheckCounts.empty()) {
    json::Value counts = json::Value::object();
    for (const auto& [module, count] : CheckCounts) counts[module] = count;
    out["check_counts"] = std::move(counts);
  }
  putIf(out, "status", Status);
  putIf(out, "name", Name);
  return out;
}

json::Value TavoGroup::ToJSON() const {
  json::Value out = json::Value::object();
  out["tavo_group_id"] = TavoGroupID;
  putIf(out, "name", Name);
  putIf(out, "account_id", AccountID);
  putIf(out, "active", Active);
  putIf(out, "longitude", Longitude);
  putIf(out, "latitude", Latitude);
  putIf(out, "type", Type);
  if (!Details.empty()) {
    json::Value details = json::Value::array();
    for (const auto& d : Details) details.push_back(d.ToJSON());
    out["details"] = std::move(details);
  }
  putIf(out, "tags", Tags);
  return out;
}

json::Value BrimcastTavos::ToJSON() const {
  // The lambda may capture this because servedAgentJSON runs it before returning and does not keep
  // it.
  return servedAgentJSON(*this, [this](json::Value& out) {
    out["prefer_reverse_connection"] = PreferReverse;
    out["name"] = Name;
  });
}

// Reports only the first failure, in the order product, version, address. Absent fields pass, but
// a present empty product is refused, and so is version 0, while 1 passes. CN is not checked.
errors::Status ConditionUpdate::Validate() const {
  constexpr std::string_view object = "broker condition_update";
  if (Product && *Product != "broker" && *Product != "pelto") {
    return std::unexpected(errors::Validation(object, "product", *Product));
  }
  if (Version && *Version <= 0) return std::unexpected(errors::Validation(object, "version", *Version));
  if (SrcIP && !toolkit::IsIPAddress(*SrcIP)) {
    return std::unexpected(errors::Validation(object, "src_ip", *SrcIP));
  }
  return {};
}

json::Value ConditionUpdate::ToJSON() const {
  json::Value out = json::Value::object();
  out["cn"] = CN;
  out["product"] = orNull(Product);
  out["version"] = orNull(Version);
  out["skew"] = orNull(Skew);
  // Keeps the difference between no report and an empty one: absent modules give null, an empty
  // list gives [].
  out["modules"] = orNull(Modules);
  out["src_ip"] = orNull(SrcIP);
  return out;
}

json::Value ConditionBroker::ToJSON() const {
  return servedAgentJSON(*this, [this](json::Value& out) {
    out["name"] = Name;
    out["check_uuid"] = orNull(CheckUUID);
  });
}

json::Value ProvisionBroker::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CN;
  out["_cert"] = orNull(Cert);
  out["_brimcasts"] = Brimcasts;
  out["cluster_id"] = ClusterID;
  out["cluster_ip"] = orNull(ClusterIP);
  out["cluster_name"] = ClusterName;
  out["csr"] = orNull(CSR);
  out["external_host"] = orNull(ExternalHost);
  out["external_port"] = orNull(ExternalPort);
  out["ipaddress"] = orNull(IP);
  out["latitude"] = orNull(Latitude);
  out["longitude"] = orNull(Longitude);
  out["tavo_name"] = TavoName;
  out["port"] = orNull(Port);
  out["prefer_reverse_connection"] = PreferReverse;
  out["rebuild"] = Rebuild;
  out["assert_status"] = Status;
  // Tags are the one optional here that is left out instead of written as null, and an empty list
  // is left out as well.
  if (Tags && !Tags->empty()) out["tags"] = *Tags;
  return out;
}

json::Value Selfcheck::ToJSON() const {
  json::Value out = json::Value::object();
  out["check_uuid"] = CheckUUID;
  out["account_id"] = AccountID;
  return out;
}

// Each system tag is a category and a value joined by a colon, so check 12 gives "__check_id:12".
// The bundle's tags are appended without removing duplicates, and the check's UUID is not part of
// the set.
std::vector<std::string> CheckTags::TagSet() const {
  std::vector<std::string> out = {
      "__check_id:" + std::to_string(CheckID),
      "__check_bundle_id:" + std::to_string(CheckBundleID),
      "__check_name:" + CheckName,
      "__check_broker:" + CheckBroker,
      "__check_target:" + CheckTarget,
      "__check_module:" + CheckModule,
      "__account:" + std::to_string(AccountID),
  };
  out.insert(out.end(), Tags.begin(), Tags.end());
  return out;
}

// Keeps ids as numbers and the bundle's tags apart under "tags", where TagSet flattens everything
// into strings.
json::Value CheckTags::ToJSON() const {
  json::Value out = json::Value::object();
  out["__check_uuid"] = CheckUUID;
  out["__check_id"] = CheckID;
  out["__check_bundle_id"] = CheckBundleID;
  out["__check_name"] = CheckName;
  out["__check_broker"] = CheckBroker;
  out["__check_target"] = CheckTarget;
  out["__check_module"] = CheckModule;
  out["__account"] = AccountID;
  out["tags"] = Tags;
  return out;
}

}  // namespace dravik::broker::db
