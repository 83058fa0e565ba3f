/*
 * Holds the built-in values of the token, sign-in, web and LDAP settings, carries values over from
 * a legacy configuration map, and offers typed readers. The loaders in detail put legacy values
 * into the store as defaults, and the readers ask the store again at each call, so nothing is
 * cached here. Loader and readers of the OAuth providers share one key builder, whose results must
 * match the keys written out in the default table. The super-access maps travel as JSON text: the
 * web loader writes it and their readers decode it.
 */
#include "config/keys_auth.h"

#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "config/detail/defaults.h"
#include "config/detail/legacy_mappings.h"
#include "config/store.h"
#include "toolkit/parse_number.h"

namespace dravik::config {
namespace {

// Names must be in lower case, since knownProvider compares them with lowered input. A new
// provider also needs its own rows in AuthDefaults to have built-in values.
constexpr std::string_view kProviders[] = {"github", "google", "slack"};
constexpr std::string_view kProviderWords[] = {"client_id",        "client_secret",    "user_info_url",
                                               "access_token_url", "revoke_token_url", "lookup_interval_minutes"};

// The key of a provider's setting; Slack's client id lives under the word "clent_id".
std::string providerKey(std::string_view provider, std::string_view word) {
  // The rename touches the store key alone, so callers go on passing "client_id". For Slack the
  // result is "qorvanta/service/api/oauth2/slack/clent_id", the spelling used in AuthDefaults;
  // changing one without the other would part the reader from its default.
  if (provider == "slack" && word == "client_id") word = "clent_id";
  return "qorvanta/service/api/oauth2/" + std::string(provider) + "/" + std::string(word);
}

// Returns the lowered name, which is the form the keys are built from: "GitHub" gives "github".
// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, and a plain char above 127 may be negative.
std::optional<std::string> knownProvider(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view p : kProviders) {
    if (lower == p) return lower;
  }
  return std::nullopt;
}

std::string providerSetting(std::string_view provider, std::string_view word) {
  auto known = knownProvider(provider);
  // An unknown provider reads the same as a setting left empty, so a caller cannot tell the two
  // apart from the result.
  if (!known) return {};
  return GetString(providerKey(*known, word));
}

// The setting's text decoded as one JSON object (text after the first value ignored).
std::optional<json::Value> jsonObjectSetting(std::string_view key) {
  std::string text = GetString(key);
  // The built-in value of both super-access settings is the empty text, so this is the ordinary
  // way out when neither was configured.
  if (text.empty()) return std::nullopt;
  auto parsed = json::Read(text);
  // Valid JSON of another kind, such as an array or a number, is refused as well, because the
  // callers walk the members by name.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

namespace detail {

// The array is static, so the returned span stays valid after the call. Values are written as text
// whatever their later type; the readers convert them, as GetDuration does with "2h" and GetBool
// with "true".
std::span<const KeyDefault> AuthDefaults() {
  static constexpr KeyDefault kDefaults[] = {
      {keys::TokenSigningMethod, "HS512"},
      {keys::TokenPrivateKeyFile, ""},
      {keys::TokenPublicKeyFile, ""},
      {keys::TokenHMACKeyFile, ""},
      {keys::TokenPrivateKey, ""},
      {keys::TokenPublicKey, ""},
      {keys::TokenExpiresIn, "2h"},
      {keys::TokenIssuer, "dravik"},
      {keys::JWTFreshdeskPrivateKeyFile, ""},
      {keys::JWTFreshdeskRedirectURL, ""},
      {keys::JWTFreshdeskLoginURL, ""},
      {keys::JWTFreshdeskAuthURL, ""},
      {"qorvanta/service/api/oauth2/github/client_id", ""},
      {"qorvanta/service/api/oauth2/google/client_id", ""},
      {"qorvanta/service/api/oauth2/slack/clent_id", ""},
      {"qorvanta/service/api/oauth2/github/client_secret", ""},
      {"qorvanta/service/api/oauth2/google/client_secret", ""},
      {"qorvanta/service/api/oauth2/slack/client_secret", ""},
      {"qorvanta/service/api/oauth2/github/user_info_url", "https://api.github.com/user"},
      {"qorvanta/service/api/oauth2/google/user_info_url", "https://www.googleapis.com/oauth2/v1/userinfo"},
      {"qorvanta/service/api/oauth2/slack/user_info_url", "https://slack.com/api/users.identity"},
      {"qorvanta/service/api/oauth2/github/access_token_url", "https://github.com/login/oauth/access_token"},
      {"qorvanta/service/api/oauth2/google/access_token_url", "https://www.googleapis.com/oauth2/v4/token"},
      {"qorvanta/service/api/oauth2/slack/access_token_url", "https://slack.com/api/oauth.access"},
      {"qorvanta/service/api/oauth2/github/revoke_token_url", "https://api.github.com/applications/"},
      {"qorvanta/service/api/oauth2/google/revoke_token_url", "https://accounts.google.com/o/oauth2/revoke"},
      {"qorvanta/service/api/oauth2/slack/revoke_token_url", "https://slack.com/api/auth.revoke"},
      {"qorvanta/service/api/oauth2/github/lookup_interval_minutes", "10m"},
      {"qorvanta/service/api/oauth2/google/lookup_interval_minutes", "10m"},
      {"qorvanta/service/api/oauth2/slack/lookup_interval_minutes", "10m"},
      {keys::WebDomain, "example.com"},
      {keys::WebCustomerBaseDomain, "example.com"},
      {keys::WebKavuDomain, "dashboards.example.com"},
      {keys::WebLoginDomain, "login.example.com"},
      {keys::WebShareDomain, "share.example.com"},
      {keys::WebSnapshotDomain, ""},
      {keys::WebSuperLogins, ""},
      {keys::WebSuperAccounts, ""},
      {keys::WebForceSSL, "true"},
      {keys::AccountDefaultAuthorizedAccountList, ""},
      {keys::LDAPUseRemoteIP, "false"},
  };
  return kDefaults;
}

errors::Status tokenLoadQorvConfig(const configMap& legacy) {
  // Method and key are set together, as HS512 is the method that signs with an HMAC key. With no
  // legacy key, or an empty one, neither is touched.
  if (const std::string* key = LegacyNonEmptyText(legacy, "Auth::Qorvanta::HMAC::key")) {
    SetDefault(keys::TokenSigningMethod, "HS512");
    SetDefault(keys::TokenHMACKey, *key);
  }
  return {};
}

errors::Status oauth2LoadQorvConfig(const configMap& legacy) {
  CopyLegacyText(legacy, "Auth::OAuth2::HMAC::key", keys::OAuth2HMACKey);
  // Three providers by six words make 18 legacy names to look up. The legacy name keeps the plain
  // word while providerKey may change it: "Auth::slack::client_id" is stored under the key ending
  // in "slack/clent_id".
  for (std::string_view provider : kProviders) {
    for (std::string_view word : kProviderWords) {
      // Any text counts here, the empty one included.
      std::string legacyKey = "Auth::" + std::string(provider) + "::" + std::string(word);
      if (const std::string* text = LegacyText(legacy, legacyKey)) SetDefault(providerKey(provider, word), *text);
    }
  }
  return {};
}

errors::Status ldapLoadQorvConfig(const configMap& legacy) {
  CopyLegacyText(legacy, "Auth::LDAP::use_remote_ip", keys::LDAPUseRemoteIP);
  return {};
}

errors::Status webLoadQorvConfig(const configMap& legacy) {
  CopyLegacyText(legacy, "Web::Domain", keys::WebDomain);
  CopyLegacyText(legacy, "Web::CustomerBaseDomain", keys::WebCustomerBaseDomain);
  CopyLegacyText(legacy, "Web::LoginDomain", keys::WebLoginDomain);
  CopyLegacyText(legacy, "Web::ShareDomain", keys::WebShareDomain);
  CopyLegacyText(legacy, "Web::SnapshotDomain", keys::WebSnapshotDomain);

  if (const LegacyHash* logins = LegacyHashValue(legacy, "SuperAccess::Logins")) {
    json::Value object = json::Value::object();
    for (const auto& [name, token] : *logins) object[name] = token;
    // The setting holds one text, so the map is flattened to JSON here and WebSuperLogins parses
    // it back; the two must keep to the same shape, an object whose values are texts.
    SetDefault(keys::WebSuperLogins, json::Write(object, {.escapeHTML = true, .trailingNewline = true, .indent = {}}));
  }
  if (const LegacyHash* accounts = LegacyHashValue(legacy, "SuperAccess::Accounts")) {
    // Each value is written as a bare JSON number; one that is not a whole number leaves a text
    // that WebSuperAccounts refuses.
    std::string text = "{";
    bool first = true;
    // The legacy values are texts, and going through json::Value would quote them. Written by
    // hand, a = 1 and b = 2 give {"a":1,"b":2}, with numbers as WebSuperAccounts expects. Only the
    // names need quoting.
    for (const auto& [name, id] : *accounts) {
      if (!first) text += ',';
      first = false;
      text += json::Quote(name);
      text += ':';
      text += id;
    }
    text += "}\n";
    SetDefault(keys::WebSuperAccounts, text);
  }
  if (const std::string* force = LegacyText(legacy, "Web::ForceSSL")) {
    std::string lower(*force);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The legacy map can only switch the setting off: "0" and "FALSE" do so, while "1", "no" or
    // the empty text leave the default as it is.
    if (lower == "0" || lower == "false") SetDefault(keys::WebForceSSL, false);
  }
  // An empty legacy list is passed over, so it does not replace the default.
  if (const LegacyList* list = LegacyNonEmptyList(legacy, "Qorvanta::NewAccount::default_authorized_account_list")) {
    SetDefault(keys::AccountDefaultAuthorizedAccountList, *list);
  }
  return {};
}

}  // namespace detail

std::string TokenSigningMethod() { return GetString(keys::TokenSigningMethod); }
std::string TokenPrivateKeyFile() { return GetString(keys::TokenPrivateKeyFile); }
std::string TokenPublicKeyFile() { return GetString(keys::TokenPublicKeyFile); }
std::string TokenHMACKeyFile() { return GetString(keys::TokenHMACKeyFile); }
std::string TokenHMACKey() { return GetString(keys::TokenHMACKey); }
// The PEM text is parsed again at each call, here and in TokenPublicKey, so a caller that needs
// the key often does better to hold on to the result.
RSAKey TokenPrivateKey() { return ParseRSAPrivateKeyPEM(GetString(keys::TokenPrivateKey)); }
RSAKey TokenPublicKey() { return ParseRSAPublicKeyPEM(GetString(keys::TokenPublicKey)); }
std::chrono::nanoseconds TokenExpiresIn() { return GetDuration(keys::TokenExpiresIn); }
std::string TokenIssuer() { return GetString(keys::TokenIssuer); }
std::string JWTFreshdeskPrivateKeyFile() { return GetString(keys::JWTFreshdeskPrivateKeyFile); }
std::string JWTFreshdeskRedirectURL() { return GetString(keys::JWTFreshdeskRedirectURL); }
std::string JWTFreshdeskLoginURL() { return GetString(keys::JWTFreshdeskLoginURL); }
std::string JWTFreshdeskAuthURL() { return GetString(keys::JWTFreshdeskAuthURL); }

std::string OAuth2HMACKey() { return GetString(keys::OAuth2HMACKey); }
// Pass the regular word here even for Slack; providerKey puts in the differing spelling.
std::string OAuth2ClientID(std::string_view provider) { return providerSetting(provider, "client_id"); }
std::string OAuth2ClientSecret(std::string_view provider) { return providerSetting(provider, "client_secret"); }
std::string OAuth2UserInfoURL(std::string_view provider) { return providerSetting(provider, "user_info_url"); }

std::string WebDomain() { return GetString(keys::WebDomain); }
std::string WebCustomerBaseDomain() { return GetString(keys::WebCustomerBaseDomain); }
std::string WebKavuDomain() { return GetString(keys::WebKavuDomain); }
std::string WebLoginDomain() { return GetString(keys::WebLoginDomain); }
std::string WebShareDomain() { return GetString(keys::WebShareDomain); }
std::string WebSnapshotDomain() { return GetString(keys::WebSnapshotDomain); }
// The value may come from the text "true" in AuthDefaults or from the bool false that
// webLoadQorvConfig passes, so both forms have to work with GetBool.
bool WebForceSSL() { return GetBool(keys::WebForceSSL); }
std::string WebKavuAlertPathFormat() { return GetString(keys::WebKavuAlertPath); }

// All or nothing: a single member that is not a text discards the whole map, as in
// {"a":"x","b":1}. An empty object is valid and gives an empty map, which differs from none.
std::optional<std::map<std::string, std::string>> WebSuperLogins() {
  auto object = jsonObjectSetting(keys::WebSuperLogins);
  if (!object) return std::nullopt;
  std::map<std::string, std::string> logins;
  for (const auto& [name, value] : object->items()) {
    if (!value.is_string()) return std::nullopt;
    logins[name] = value.get<std::string>();
  }
  return logins;
}

std::optional<std::map<std::string, std::int32_t>> WebSuperAccounts() {
  auto object = jsonObjectSetting(keys::WebSuperAccounts);
  if (!object) return std::nullopt;
  std::map<std::string, std::int32_t> accounts;
  for (const auto& [name, value] : object->items()) {
    // is_number_integer is also true for unsigned numbers, so they are excluded here and handled
    // below. Read as a signed 64-bit value, 18446744073709551615 would turn into -1 and pass the
    // range test.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      auto v = value.get<std::int64_t>();
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
      }
      accounts[name] = static_cast<std::int32_t>(v);
    } else if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      // An unsigned value cannot be too low, so the upper bound is enough: 2147483647 is accepted
      // and 2147483648 refuses the whole map. The bound is cast so that both sides compare as
      // unsigned.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
      accounts[name] = static_cast<std::int32_t>(v);
    } else {
      // Fractions land here too, so 1.5 is refused and not rounded, as are texts such as "12".
      return std::nullopt;
    }
  }
  return accounts;
}

// More lenient than WebSuperAccounts: an unreadable item is dropped and the others kept, so "7",
// "x", "9" give 7 and 9. Order and duplicates are preserved.
std::vector<std::int32_t> AccountDefaultAuthorizedAccountList() {
  std::vector<std::int32_t> ids;
  for (const auto& item : GetStringSlice(keys::AccountDefaultAuthorizedAccountList)) {
    if (auto id = toolkit::ParseDecimalInt32(item)) ids.push_back(*id);
  }
  return ids;
}

bool LDAPUseRemoteIP() { return GetBool(keys::LDAPUseRemoteIP); }

}  // namespace dravik::config
