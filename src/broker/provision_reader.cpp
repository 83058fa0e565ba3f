// The lenient reader of provisioning requests: numbers may come as texts, flags as numbers or
// texts. The addresses an agent is dialled at are checked here, since they end up inside URLs.
#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "broker/broker.h"
#include "json/integer.h"
#include "toolkit/host_port.h"
#include "toolkit/json_text.h"
#include "toolkit/parse_number.h"

namespace dravik::broker {
namespace {

using Refusal = std::unexpected<errors::Error>;

// The value shown in the error is the one passed in. For lists the caller passes the failing
// element and not the whole array, so the message points at the entry that was wrong.
Refusal refuse(std::string_view key, const json::Value& v) {
  return Refusal(errors::Validation("provision_broker", key, toolkit::JSONShown(v)));
}

// A number gives a value in every case, a text gives what ParseDecimalInt32 makes of it, and any
// other kind, null included, gives nullopt, which the callers turn into a refusal.
std::optional<std::int32_t> int32Of(const json::Value& v) {
  // Outside the 32-bit range (NaN too) a number reads as INT32_MIN, not as a refusal.
  if (v.is_number()) {
    // The fraction is cut off, so 8080.9 reads as 8080, while 3000000000 does not fit and reads as
    // -2147483648.
    return json::IntegerOf<std::int32_t>(v, json::Fraction::Truncated).value_or(std::numeric_limits<std::int32_t>::min());
  }
  if (v.is_string()) return toolkit::ParseDecimalInt32(v.get<std::string>());
  return std::nullopt;
}

std::optional<bool> flagOf(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  // Compared as a double so that fractions count: 1 and 0.5 are true, 0 and -1 are false.
  if (v.is_number()) return v.get<double>() > 0;
  if (v.is_string()) return toolkit::ParseBool(v.get<std::string>());
  return std::nullopt;
}

// An IP literal or a host name of letters, digits, "-", "_" and ".": nothing that could change the
// host or the path of the URL it is put into.
bool dialable(std::string_view host) {
  // Empty text passes, so a request can blank an address. An IPv6 literal can pass only here,
  // because its colons fail the character test below.
  if (host.empty() || toolkit::IsIPAddress(host)) return true;
  // The ranges are spelled out so that the locale has no say. "/", ":", "@" and the bytes of
  // non-ASCII letters all fail, so "agent:80" is refused.
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Entries are appended as they are read, so after a refusal out may hold the ones before it;
// readKey passes a local list and drops it then.
errors::Status readBrimcasts(const json::Value& v, std::vector<Brimcast>& out) {
  if (!v.is_array()) return refuse("_brimcasts", v);
  for (const auto& e : v) {
    if (!e.is_object()) return refuse("_brimcasts", e);
    Brimcast b;
    // Each of the three members may be absent and then stays unset, but one that is present as
    // null is refused, since null is no text or number. Other members are ignored.
    if (auto it = e.find("cn"); it != e.end()) {
      if (!it->is_string()) return refuse("_brimcasts", *it);
      b.CN = it->get<std::string>();
    }
    if (auto it = e.find("host"); it != e.end()) {
      if (!it->is_string()) return refuse("_brimcasts", *it);
      b.Host = it->get<std::string>();
    }
    if (auto it = e.find("port"); it != e.end()) {
      auto port = int32Of(*it);
      if (!port) return refuse("_brimcasts", *it);
      b.Port = port;
    }
    out.push_back(std::move(b));
  }
  return {};
}

// A key that matches no branch falls through to the end and counts as success, so unknown members
// are ignored. A known key with a null value is refused in each branch.
errors::Status readKey(ProvisionBroker& p, const std::string& key, const json::Value& v) {
  // The table pairs a key with a pointer to the member it fills, so one loop does the type check
  // and the assignment. A further optional text needs only a row here.
  const std::pair<const char*, std::optional<std::string> ProvisionBroker::*> texts[] = {
      {"_cert", &ProvisionBroker::Cert},           {"assert_status", &ProvisionBroker::AssertStatus},
      {"cluster_ip", &ProvisionBroker::ClusterIP}, {"cluster_name", &ProvisionBroker::ClusterName},
      {"csr", &ProvisionBroker::CSR},              {"external_host", &ProvisionBroker::ExternalHost},
      {"ipaddress", &ProvisionBroker::IPAddress},  {"name", &ProvisionBroker::Name},
      {"tavo_name", &ProvisionBroker::TavoName},
  };
  if (key == "_cid" || key == "_status") {
    if (!v.is_string()) return refuse(key, v);
    (key == "_cid" ? p.CID : p.Status) = v.get<std::string>();
    return {};
  }
  for (const auto& [name, field] : texts) {
    if (key != name) continue;
    if (!v.is_string()) return refuse(key, v);
    const std::string text = v.get<std::string>();
    if ((key == "ipaddress" || key == "external_host") && !dialable(text)) return refuse(key, v);
    p.*field = text;
    return {};
  }
  const std::pair<const char*, std::optional<std::int32_t> ProvisionBroker::*> numbers[] = {
      {"cluster_id", &ProvisionBroker::ClusterID},
      {"external_port", &ProvisionBroker::ExternalPort},
      {"port", &ProvisionBroker::Port},
  };
  for (const auto& [name, field] : numbers) {
    if (key != name) continue;
    auto n = int32Of(v);
    if (!n) return refuse(key, v);
    p.*field = n;
    return {};
  }
  if (key == "latitude" || key == "longitude") {
    // Stricter than the integers above: a coordinate written as the text "52.5" is refused.
    if (!v.is_number()) return refuse(key, v);
    (key == "latitude" ? p.Latitude : p.Longitude) = v.get<double>();
    return {};
  }
  if (key == "make_public" || key == "rebuild" || key == "prefer_reverse_connection") {
    auto flag = flagOf(v);
    if (!flag) return refuse(key, v);
    // The reverse preference is kept as 1 or 0 and not as a bool, the same form
    // provisionBrokerFromDB gives it.
    if (key == "make_public") p.MakePublic = flag;
    else if (key == "rebuild") p.Rebuild = flag;
    else p.PreferReverseConnection = *flag ? 1 : 0;
    return {};
  }
  if (key == "tags") {
    if (!v.is_array()) return refuse(key, v);
    std::vector<std::string> tags;
    for (const auto& e : v) {
      if (!e.is_string()) return refuse(key, e);
      tags.push_back(e.get<std::string>());
    }
    // An empty list leaves Tags unset, as if the key had not been sent, so a save keeps the stored
    // tags. ToJSON writes an empty list for no tags, and sending that back for a public agent is
    // therefore not refused as tagging it.
    if (!tags.empty()) p.Tags = std::move(tags);
    return {};
  }
  if (key == "_brimcasts") {
    std::vector<Brimcast> brimcasts;
    if (auto st = readBrimcasts(v, brimcasts); !st) return st;
    if (!brimcasts.empty()) p.Brimcasts = std::move(brimcasts);
  }
  return {};
}

}  // namespace

// Stops at the first member that fails and drops what was read so far. An empty object is accepted
// and gives a record in which nothing is asked for.
errors::Result<ProvisionBroker> ProvisionBroker::FromJSON(const json::Value& doc) {
  if (!doc.is_object()) {
    return std::unexpected(errors::Wrap(
        errors::New(errors::ErrInvalidValue, "cannot read " + std::string(doc.type_name()) + " as an object"),
        errors::ErrInvalidValue, "unable to decode provision broker value from JSON data"));
  }
  // Members in the body's order: of two bad ones the first written is reported.
  ProvisionBroker p;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (auto st = readKey(p, it.key(), it.value()); !st) return std::unexpected(st.error());
  }
  return p;
}

}  // namespace dravik::broker
