/*
 * Turns a stored check into the API's form and renders that form as JSON, either as a document or
 * straight to a stream. The conversion copies the plain fields first, then reads the secrets out
 * of the check's current definition; if there is no definition or it cannot be read, the check is
 * returned without any URL. The agent's own URL and those of its cluster are built by one helper
 * from the same check UUID and key. A host that is empty or a port of 0 means no URL, so a partly
 * filled record yields fewer fields and not an error.
 */
#include <charconv>

#include <nlohmann/json.hpp>

#include "check/check.h"
#include "check/detail/definition_secrets.h"
#include "config/keys_checks_email.h"
#include "toolkit/host_port.h"

namespace dravik::check {

namespace {

// The whole text must be a number that fits: "8080" gives 8080, while "", "80x" and "99999999999"
// give 0, which the caller takes as no port.
std::int32_t readPort(std::string_view text) {
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Built in one buffer: a list answer makes several of these per check.
std::string reverseURL(std::string_view host, std::int32_t port, std::string_view uuid, std::string_view key) {
  constexpr std::string_view scheme = "plix_reverse://", path = "/check/";
  // Ample for any 32-bit number, which needs at most 11 characters with its sign.
  char digits[16];
  const auto [digitsEnd, ec] = std::to_chars(digits, digits + sizeof digits, port);
  const std::string_view portText(digits, ec == std::errc() ? static_cast<std::size_t>(digitsEnd - digits) : 0);
  std::string url;
  // The single 1s are the ":" before the port and the "#" before the key. The sum has to follow
  // the appends below for the text to fit without growing.
  url.reserve(scheme.size() + host.size() + 1 + portText.size() + path.size() + uuid.size() +
              (key.empty() ? 0 : 1 + key.size()));
  url.append(scheme).append(host).append(1, ':').append(portText).append(path).append(uuid);
  if (!key.empty()) url.append(1, '#').append(key);
  return url;
}

}  // namespace

json::Value Check::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  out["_active"] = Active;
  out["_broker"] = BrokerCID;
  out["_check_bundle"] = CheckBundleCID;
  out["_check_uuid"] = CheckUUID;
  // "_details" is present in every answer, as null when unset, whereas the reverse URLs are left
  // out when empty.
  if (Details) {
    json::Value details = json::Value::object();
    for (const auto& [key, value] : *Details) details[key] = value;
    out["_details"] = std::move(details);
  } else {
    out["_details"] = nullptr;
  }
  if (!ReverseURL.empty()) out["_reverse_url"] = ReverseURL;
  if (!ReverseURLs.empty()) out["_reverse_urls"] = ReverseURLs;
  return out;
}

// Has to keep the same keys and the same conditions as ToJSON, so a field added to one belongs in
// the other too.
void Check::WriteJSON(json::Stream& out) const {
  out.BeginObject();
  out.Key("_cid").Text(CID);
  out.Key("_active").Flag(Active);
  out.Key("_broker").Text(BrokerCID);
  out.Key("_check_bundle").Text(CheckBundleCID);
  out.Key("_check_uuid").Text(CheckUUID);
  out.Key("_details");
  if (Details) {
    out.BeginObject();
    for (const auto& [key, value] : *Details) out.Key(key).Text(value);
    out.EndObject();
  } else {
    out.Null();
  }
  if (!ReverseURL.empty()) out.Key("_reverse_url").Text(ReverseURL);
  if (!ReverseURLs.empty()) out.Key("_reverse_urls").Texts(ReverseURLs);
  out.EndObject();
}

Check checkFromDB(db::Check s, std::string_view installType) {
  Check c;
  c.CID = "/check/" + std::to_string(s.CheckID);
  // s.CheckUUID is moved from here, so the URLs below read c.CheckUUID.
  c.CheckUUID = std::move(s.CheckUUID);
  c.AccountID = s.AccountID.value_or(0);
  c.Active = s.Active.value_or(false);
  if (s.TavoGroupID) c.BrokerCID = "/broker/" + std::to_string(*s.TavoGroupID);
  if (s.CheckBundleID) c.CheckBundleCID = "/check_bundle/" + std::to_string(*s.CheckBundleID);
  c.CheckModule = std::move(s.CheckModule).value_or("");
  c.Target = std::move(s.Target).value_or("");
  c.DisplayName = std::move(s.DisplayName).value_or("");
  c.TavoName = std::move(s.TavoName).value_or("");

  if (!s.CurrentDefinition) return c;
  auto secrets = detail::ReadDefinitionSecrets(*s.CurrentDefinition);
  if (!secrets) return c;

  // An external host stored as an empty text counts as none. The view points into s, which lives
  // until the function returns.
  const std::string_view host = s.ExternalHost && !s.ExternalHost->empty() ? std::string_view(*s.ExternalHost)
                                 : s.IPAddress ? std::string_view(*s.IPAddress)
                                               : std::string_view();
  // Chosen apart from the host: an external host with external port 0 is combined with the agent's
  // own port.
  std::int32_t port = s.ExternalPort && *s.ExternalPort != 0 ? *s.ExternalPort : s.Port.value_or(0);
  if (!host.empty() && port != 0) c.ReverseURL = reverseURL(host, port, c.CheckUUID, secrets->SecretKey);

  if (c.CheckModule == "httptrap" && !secrets->Secret.empty()) {
    std::string trapHost;
    if (installType == "inside" || (s.TavoAccountID && *s.TavoAccountID != 0)) {
      // An IPv6 host goes in brackets, as in every submission URL.
      trapHost = toolkit::BracketHost(host) + ":" + std::to_string(port);
    } else {
      trapHost = config::CheckTrapHost();
    }
    // Without a configured trap host there is no public endpoint to name.
    if (!trapHost.empty()) {
      c.Details = std::map<std::string, std::string>{
          {"submission_url", "https://" + trapHost + "/module/httptrap/" + c.CheckUUID + "/" + secrets->Secret}};
    }
  }

  // An entry reads as host, port, external host and external port, split at "|". For "a|100||200"
  // the empty third part leaves host "a", and the fourth replaces port 100, giving "a" with 200. A
  // plain "a|100" ends after two parts and is used as it stands.
  c.ReverseURLs.reserve(s.ClusterBrokers.size());
  for (const auto& entry : s.ClusterBrokers) {
    std::string_view rest = entry;
    std::string_view parts[4];
    int n = 0;
    while (n < 4) {
      // The fourth part takes the rest of the text, further bars included. Such a rest does not
      // read as a port, so the second part's port stays.
      auto bar = n < 3 ? rest.find('|') : std::string_view::npos;
      parts[n++] = rest.substr(0, bar);
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    std::string_view agentHost = parts[0];
    std::int32_t agentPort = n > 1 ? readPort(parts[1]) : 0;
    if (n > 2 && !parts[2].empty()) agentHost = parts[2];
    if (n > 3) {
      std::int32_t external = readPort(parts[3]);
      if (external != 0) agentPort = external;
    }
    if (!agentHost.empty() && agentPort != 0) {
      c.ReverseURLs.push_back(reverseURL(agentHost, agentPort, c.CheckUUID, secrets->SecretKey));
    }
  }
  return c;
}

}  // namespace dravik::check
