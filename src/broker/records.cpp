// The JSON forms of the broker records and their copies from the store's rows.
#include <nlohmann/json.hpp>

#include "broker/broker.h"
#include "config/keys_lumbra.h"
#include "json/integer.h"
#include "json/stream.h"
#include "toolkit/parse_number.h"

namespace dravik::broker {
namespace {

// Unset becomes null, so the key is present in the answer either way. Members that must vanish
// when unset are guarded with an if instead.
template <class T>
json::Value orNull(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value();
}

// Most agents report no modules and carry the one default list of some forty names: its text is
// written once per HTML mode instead of once per agent and answer.
std::string writtenDefaultModules(bool escapeHTML) {
  std::string text;
  json::Stream(text, escapeHTML).Texts(*db::SharedDefaultModules());
  return text;
}

const std::string& defaultModulesText(bool escapeHTML) {
  // Filled on first use and kept for the life of the process; the language makes that first
  // filling safe across threads. Index 1 holds the text with HTML escaping. The two can differ, so
  // a stream must be given the one for its own mode.
  static const std::string texts[2] = {writtenDefaultModules(false), writtenDefaultModules(true)};
  return texts[escapeHTML ? 1 : 0];
}

}  // namespace

// WriteJSON below gives the same form without building a tree first. Both name the same keys in
// the same order, so a key added or renamed in one must be changed in the other too.
json::Value Details::ToJSON() const {
  json::Value out = json::Value::object();
  out["cluster_ip"] = orNull(ClusterIP);
  out["cn"] = orNull(CN);
  out["external_host"] = orNull(ExternalHost);
  out["external_port"] = orNull(ExternalPort);
  out["ipaddress"] = orNull(IPAddress);
  out["minimum_version_required"] = MinimumVersionRequired;
  // No list is written as an empty array, never as null.
  out["modules"] = Modules ? json::Value(*Modules) : json::Value::array();
  // The key is left out altogether when there are no counts. brokerFromDB fills them only when the
  // caller asked, so its absence tells "not asked" from an empty set of counts.
  if (CheckCounts) {
    json::Value counts = json::Value::object();
    for (const auto& [module, n] : *CheckCounts) counts[module] = n;
    out["check_counts"] = std::move(counts);
  }
  out["name"] = orNull(Name);
  out["port"] = orNull(Port);
  // The skew goes out as a formatted text and not as a number, or as null when unset.
  out["skew"] = Skew ? json::Value(json::FormatFloat(*Skew)) : json::Value();
  out["status"] = orNull(Status);
  out["version"] = orNull(Version);
  return out;
}

void Details::WriteJSON(json::Stream& out) const {
  out.BeginObject();
  out.Key("cluster_ip").Optional(ClusterIP);
  out.Key("cn").Optional(CN);
  out.Key("external_host").Optional(ExternalHost);
  out.Key("external_port").Optional(ExternalPort);
  out.Key("ipaddress").Optional(IPAddress);
  out.Key("minimum_version_required").Integer(MinimumVersionRequired);
  out.Key("modules");
  // A shortcut for the default list: its ready text is put in as it stands. The branch below would
  // write the same names, so the choice affects only the cost and not the answer.
  if (Modules == db::SharedDefaultModules()) out.Written(defaultModulesText(out.EscapesHTML()));
  else if (Modules) out.Texts(*Modules);
  else out.BeginArray().EndArray();
  if (CheckCounts) {
    out.Key("check_counts").BeginObject();
    for (const auto& [module, n] : *CheckCounts) out.Key(module).Integer(n);
    out.EndObject();
  }
  out.Key("name").Optional(Name);
  out.Key("port").Optional(Port);
  out.Key("skew");
  if (Skew) out.Text(json::FormatFloat(*Skew));
  else out.Null();
  out.Key("status").Optional(Status);
  out.Key("version").Optional(Version);
  out.EndObject();
}

json::Value Broker::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  json::Value details = json::Value::array();
  for (const auto& d : Details) details.push_back(d.ToJSON());
  out["_details"] = std::move(details);
  // Coordinates leave here as texts, whereas ProvisionBroker::ToJSON writes them as numbers. A
  // reader of both answers has to handle each form.
  out["_latitude"] = json::FormatFloat(Latitude);
  out["_longitude"] = json::FormatFloat(Longitude);
  out["_name"] = Name;
  out["_tags"] = Tags;
  out["_type"] = Type;
  return out;
}

// The streaming twin of ToJSON above, which must keep the same keys and forms. The agents are
// written straight into the open array through Details::WriteJSON.
void Broker::WriteJSON(json::Stream& out) const {
  out.BeginObject();
  out.Key("_cid").Text(CID);
  out.Key("_details").BeginArray();
  for (const auto& d : Details) d.WriteJSON(out);
  out.EndArray();
  out.Key("_latitude").Text(json::FormatFloat(Latitude));
  out.Key("_longitude").Text(json::FormatFloat(Longitude));
  out.Key("_name").Text(Name);
  out.Key("_tags").Texts(Tags);
  out.Key("_type").Text(Type);
  out.EndObject();
}

json::Value BrimcastTavos::ToJSON() const {
  json::Value out = json::Value::object();
  out["tavo_id"] = TavoID;
  out["ipaddress"] = IPAddress;
  out["port"] = Port;
  out["cn"] = CN;
  out["account_id"] = AccountID;
  out["prefer_reverse_connection"] = PreferReverseConnection;
  out["name"] = Name;
  out["cluster_seq"] = ClusterSeq;
  out["cluster_definition"] = ClusterDefinition;
  return out;
}

// For every key known here null means the same as leaving it out: the member keeps its default.
// Unknown keys are skipped without an error, and tavo_id is among them, so an agent id sent in the
// body has no effect. The error is a plain text naming the first field of the wrong type.
std::expected<ConditionUpdate, std::string> ConditionUpdate::FromJSON(const json::Value& doc) {
  if (!doc.is_object()) return std::unexpected("cannot read " + std::string(doc.type_name()) + " as a condition update");
  ConditionUpdate u;
  auto wrong = [](const char* key) { return std::unexpected(std::string("wrong type of field \"") + key + "\""); };
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& v = *it;
    if (key == "cn") {
      if (!v.is_string() && !v.is_null()) return wrong("cn");
      if (v.is_string()) u.CN = v.get<std::string>();
    } else if (key == "product" || key == "src_ip") {
      if (v.is_null()) continue;
      if (!v.is_string()) return wrong(key == "product" ? "product" : "src_ip");
      (key == "product" ? u.Product : u.SrcIP) = v.get<std::string>();
    } else if (key == "version") {
      if (v.is_null()) continue;
      // A number beyond 32 bits, such as 3000000000, is refused here, while the reader of
      // provisioning requests turns it into INT32_MIN.
      const auto version = json::IntegerOf<std::int32_t>(v);
      if (!version) return wrong("version");
      u.Version = *version;
    } else if (key == "skew") {
      if (v.is_null()) continue;
      // Only a number will do, although Details writes its skew as a text.
      if (!v.is_number()) return wrong("skew");
      u.Skew = v.get<double>();
    } else if (key == "modules") {
      if (v.is_null()) continue;
      if (!v.is_array()) return wrong("modules");
      // Collected apart so that Modules is set only when every element is a text. An empty array
      // gives a list that is set but empty, which conditionUpdateToDB then leaves out of the row.
      std::vector<std::string> modules;
      for (const auto& m : v) {
        if (!m.is_string()) return wrong("modules");
        modules.push_back(m.get<std::string>());
      }
      u.Modules = std::move(modules);
    }
  }
  return u;
}

// The same form as the store's record, which log lines carry.
json::Value ConditionUpdate::ToJSON() const { return conditionUpdateToDB(*this).ToJSON(); }

json::Value ConditionBroker::ToJSON() const {
  json::Value out = json::Value::object();
  out["tavo_id"] = TavoID;
  out["ipaddress"] = IPAddress;
  out["port"] = Port;
  out["cn"] = CN;
  out["account_id"] = AccountID;
  out["name"] = Name;
  out["check_uuid"] = CheckUUID;
  out["cluster_seq"] = ClusterSeq;
  out["cluster_definition"] = ClusterDefinition;
  return out;
}

// Unset members take one of three forms. Most become null, assert_status, make_public and name are
// left out, and the reverse preference, rebuild and tags fall back to 0, false and an empty list.
// SaveProvisionBroker logs this form of the request too.
json::Value ProvisionBroker::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  out["_cert"] = orNull(Cert);
  out["_status"] = Status;
  json::Value brimcasts = json::Value::array();
  for (const auto& b : Brimcasts) {
    json::Value item = json::Value::object();
    // Only the known parts are written, so an aggregator whose text could not be split appears as
    // an empty object.
    if (b.CN) item["cn"] = *b.CN;
    if (b.Host) item["host"] = *b.Host;
    if (b.Port) item["port"] = *b.Port;
    brimcasts.push_back(std::move(item));
  }
  out["_brimcasts"] = std::move(brimcasts);
  if (AssertStatus) out["assert_status"] = *AssertStatus;
  out["cluster_id"] = orNull(ClusterID);
  out["cluster_ip"] = orNull(ClusterIP);
  out["cluster_name"] = orNull(ClusterName);
  out["csr"] = orNull(CSR);
  out["external_host"] = orNull(ExternalHost);
  out["external_port"] = orNull(ExternalPort);
  out["ipaddress"] = orNull(IPAddress);
  out["latitude"] = orNull(Latitude);
  out["longitude"] = orNull(Longitude);
  if (MakePublic) out["make_public"] = *MakePublic;
  if (Name) out["name"] = *Name;
  out["tavo_name"] = orNull(TavoName);
  out["port"] = orNull(Port);
  out["prefer_reverse_connection"] = PreferReverseConnection.value_or(0);
  out["rebuild"] = Rebuild.value_or(false);
  out["tags"] = Tags.value_or(std::vector<std::string>{});
  return out;
}

// Takes the group by value and moves its texts and lists out. A caller that passes its group with
// std::move must read what it needs from it beforehand. Group 12 gets the CID "/broker/12".
Broker brokerFromDB(db::TavoGroup group, bool countChecks) {
  Broker b;
  b.CID = "/broker/" + std::to_string(group.TavoGroupID);
  b.Name = std::move(group.Name).value_or("");
  b.Latitude = group.Latitude.value_or(0);
  b.Longitude = group.Longitude.value_or(0);
  b.Type = std::move(group.Type).value_or("");
  b.Tags = std::move(group.Tags);
  // Read once for the whole group, so all its agents show the same minimum even if the setting
  // changes meanwhile.
  const std::int32_t minimum = config::VantrelMinimumVersion();
  b.Details.reserve(group.Details.size());
  for (auto& d : group.Details) {
    Details out{.ClusterIP = std::move(d.ClusterIP), .CN = std::move(d.CN), .ExternalHost = std::move(d.ExternalHost),
                .ExternalPort = d.ExternalPort, .IPAddress = std::move(d.IPAddress),
                .MinimumVersionRequired = minimum, .Modules = std::move(d.Modules), .Name = std::move(d.Name),
                .Port = d.Port, .Skew = d.Skew, .Status = std::move(d.Status), .Version = d.Version};
    // Counts present in the row are dropped unless asked for, which keeps check_counts out of the
    // JSON.
    if (countChecks) out.CheckCounts = std::move(d.CheckCounts);
    b.Details.push_back(std::move(out));
  }
  return b;
}

ConditionUpdate conditionUpdateFromDB(const db::ConditionUpdate& row) {
  ConditionUpdate u{.CN = row.CN, .TavoID = row.TavoID, .Product = row.Product, .Version = row.Version,
                    .Skew = row.Skew, .SrcIP = row.SrcIP};
  // An empty list counts as none, as it does on the way into the store, so a record keeps its
  // meaning through a save and the answer to it.
  if (row.Modules && !row.Modules->empty()) u.Modules = row.Modules;
  return u;
}

db::ConditionUpdate conditionUpdateToDB(const ConditionUpdate& update) {
  db::ConditionUpdate row{.CN = update.CN, .TavoID = update.TavoID, .Product = update.Product,
                          .Version = update.Version, .Skew = update.Skew, .SrcIP = update.SrcIP};
  // An empty list is never handed to the store: an update with "modules": [] gives the same row as
  // one without the key.
  if (update.Modules && !update.Modules->empty()) row.Modules = update.Modules;
  return row;
}

// Missing values turn into empty texts and zeros, because this record has no unset state for them.
// An account id of 0 therefore also stands for a row without an account.
ConditionBroker conditionBrokerFromDB(const db::ConditionBroker& row) {
  return ConditionBroker{.TavoID = row.TavoID, .IPAddress = row.IPAddress.value_or(""), .Port = row.Port.value_or(0),
                         .CN = row.CN, .AccountID = row.AccountID.value_or(0), .Name = row.Name,
                         .CheckUUID = row.CheckUUID.value_or(""), .ClusterSeq = row.ClusterSeq,
                         .ClusterDefinition = row.ClusterDef.value_or("")};
}

BrimcastTavos brimcastTavosFromDB(const db::BrimcastTavos& row) {
  return BrimcastTavos{.TavoID = row.TavoID, .IPAddress = row.IPAddress.value_or(""), .Port = row.Port.value_or(0),
                       .CN = row.CN, .AccountID = row.AccountID.value_or(0),
                       .PreferReverseConnection = row.PreferReverse, .Name = row.Name, .ClusterSeq = row.ClusterSeq,
                       .ClusterDefinition = row.ClusterDef.value_or("")};
}

// Cuts at the first four blanks and keeps the rest, further blanks included, as the last piece.
// The result has between one and five pieces: "a b" gives two, an empty text gives one empty
// piece, and two blanks in a row give an empty piece between them.
std::vector<std::string> brimcastPieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (pieces.size() < 4) {
    auto blank = text.find(' ', start);
    if (blank == std::string::npos) break;
    pieces.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// An aggregator text is five words: CN, host, port, external host, external port. The answer
// names the CN and the external host and port.
Brimcast brimcastFromText(const std::string& text) {
  const auto pieces = brimcastPieces(text);
  if (pieces.size() != 5) return {};
  Brimcast b{.CN = pieces[0], .Host = pieces[3]};
  // A port that does not parse stays unset, while the CN and the host are still given.
  if (auto port = toolkit::ParseDecimalInt32(pieces[4])) b.Port = *port;
  return b;
}

// AssertStatus, MakePublic and Name exist only in requests and are not set here, so ToJSON leaves
// them out of answers. AccountID is copied, but ToJSON does not write it.
ProvisionBroker provisionBrokerFromDB(const db::ProvisionBroker& row) {
  ProvisionBroker p;
  p.CID = row.CN;
  // A certificate of nothing but white space is answered as null. Such rows are normal:
  // SaveProvisionBroker stores an empty text when a new CSR comes in.
  if (row.Cert && row.Cert->find_first_not_of(" \t\r\n\v\f") != std::string::npos) p.Cert = row.Cert;
  // Each stored text gives one entry, even an unusable one, so the answer has as many aggregators
  // as the row.
  for (const auto& text : row.Brimcasts) p.Brimcasts.push_back(brimcastFromText(text));
  p.ClusterID = row.ClusterID;
  p.ClusterName = row.ClusterName;
  p.TavoName = row.TavoName;
  p.Status = row.Status;
  p.ClusterIP = row.ClusterIP;
  p.CSR = row.CSR;
  p.ExternalHost = row.ExternalHost;
  p.ExternalPort = row.ExternalPort;
  p.IPAddress = row.IP;
  p.Latitude = row.Latitude;
  p.Longitude = row.Longitude;
  p.Port = row.Port;
  // Tags are set even when the row has none, unlike in a request, where unset means "do not
  // change".
  p.Tags = row.Tags.value_or(std::vector<std::string>{});
  p.PreferReverseConnection = row.PreferReverse ? 1 : 0;
  p.Rebuild = row.Rebuild;
  p.AccountID = row.AccountID;
  return p;
}

}  // namespace dravik::broker
