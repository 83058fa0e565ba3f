// Settings of the request tokens and the help-desk sign-on, the OAuth 2.0 sign-in providers, the
// web domains with the super-access lists and default authorised accounts, and LDAP.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/rsa_keys.h"
#include "toolkit/safe_format.h"

namespace dravik::config {

namespace keys {
inline constexpr std::string_view TokenSigningMethod = "qorvanta/service/api/token/signing_method";
inline constexpr std::string_view TokenPrivateKeyFile = "qorvanta/service/api/token/private_key_file";
inline constexpr std::string_view TokenPublicKeyFile = "qorvanta/service/api/token/public_key_file";
inline constexpr std::string_view TokenHMACKeyFile = "qorvanta/service/api/token/hmac_key_file";
inline constexpr std::string_view TokenHMACKey = "qorvanta/service/api/token/hmac_key";
inline constexpr std::string_view TokenPrivateKey = "qorvanta/service/api/token/private_key";
inline constexpr std::string_view TokenPublicKey = "qorvanta/service/api/token/public_key";
inline constexpr std::string_view TokenExpiresIn = "qorvanta/service/api/token/expires_in";
inline constexpr std::string_view TokenIssuer = "qorvanta/service/api/token/issuer";
inline constexpr std::string_view JWTFreshdeskPrivateKeyFile = "qorvanta/service/api/jwt/freshdesk/private_key_file";
inline constexpr std::string_view JWTFreshdeskRedirectURL = "qorvanta/service/api/jwt/freshdesk/redirect_url_template";
inline constexpr std::string_view JWTFreshdeskLoginURL = "qorvanta/service/api/jwt/freshdesk/login_url";
inline constexpr std::string_view JWTFreshdeskAuthURL = "qorvanta/service/api/jwt/freshdesk/auth_url";
inline constexpr std::string_view OAuth2HMACKey = "qorvanta/service/api/oauth2/hmac_key";
inline constexpr std::string_view WebDomain = "qorvanta/web/domain";
inline constexpr std::string_view WebCustomerBaseDomain = "qorvanta/web/customer_base_domain";
inline constexpr std::string_view WebKavuDomain = "qorvanta/web/kavu_domain";
inline constexpr std::string_view WebKavuAlertPath = "qorvanta/web/kavu_alert_path";
inline constexpr std::string_view WebLoginDomain = "qorvanta/web/login_domain";
inline constexpr std::string_view WebShareDomain = "qorvanta/web/share_domain";
inline constexpr std::string_view WebSnapshotDomain = "qorvanta/web/snapshot_domain";
inline constexpr std::string_view WebSuperLogins = "qorvanta/super_access/logins";
inline constexpr std::string_view WebSuperAccounts = "qorvanta/super_access/accounts";
inline constexpr std::string_view WebForceSSL = "qorvanta/web/force_ssl";
inline constexpr std::string_view AccountDefaultAuthorizedAccountList =
    "qorvanta/account/default_authorized_account_list";
inline constexpr std::string_view LDAPUseRemoteIP = "qorvanta/service/api/ldap/use_remote_ip";
}  // namespace keys

// Tokens. The HMAC keys have no built-in value: unset, they read as an empty byte string.
std::string TokenSigningMethod();  // "HS512" or "RS512"
std::string TokenPrivateKeyFile();
std::string TokenPublicKeyFile();
std::string TokenHMACKeyFile();
std::string TokenHMACKey();        // the key's bytes
RSAKey TokenPrivateKey();          // none when empty or not an RSA private key
RSAKey TokenPublicKey();           // none when empty or not an RSA public key or certificate
std::chrono::nanoseconds TokenExpiresIn();
std::string TokenIssuer();
std::string JWTFreshdeskPrivateKeyFile();
std::string JWTFreshdeskRedirectURL();
std::string JWTFreshdeskLoginURL();
std::string JWTFreshdeskAuthURL();

// OAuth 2.0 sign-in. The provider name is matched in any case: "github", "google", "slack";
// any other name gives the empty text.
std::string OAuth2HMACKey();  // the key's bytes
std::string OAuth2ClientID(std::string_view provider);
std::string OAuth2ClientSecret(std::string_view provider);
std::string OAuth2UserInfoURL(std::string_view provider);

// Web domains and access lists.
std::string WebDomain();
std::string WebCustomerBaseDomain();
std::string WebKavuDomain();
std::string WebLoginDomain();
std::string WebShareDomain();
std::string WebSnapshotDomain();
bool WebForceSSL();
// Application name to the token that grants it super access; none when unset or not a JSON
// object of texts.
std::optional<std::map<std::string, std::string>> WebSuperLogins();
// Application name to the account id its super-access requests act in; none when unset or when
// any member is not a whole number in the 32-bit range.
std::optional<std::map<std::string, std::int32_t>> WebSuperAccounts();
// The account ids given to every new account; items that are not decimal 32-bit numbers are left out.
std::vector<std::int32_t> AccountDefaultAuthorizedAccountList();

// The alert path setting used as a format ("%s" verbs) and filled with the operands. The setting
// is outside text, so it goes through the safe formatter: a missing or surplus operand shows as
// a marker, never as undefined behaviour.
std::string WebKavuAlertPathFormat();
template <class... Args>
std::string WebKavuAlertPath(const Args&... args) {
  return toolkit::Sprintf(WebKavuAlertPathFormat(), args...);
}

// LDAP.
bool LDAPUseRemoteIP();

}  // namespace dravik::config
