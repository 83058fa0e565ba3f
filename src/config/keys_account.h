// Settings of our own for the account service: the development web domains whose installations
// link to the web application over plain HTTP, the mail domain of the users that every new account
// gets, and the placeholder password those users are stored with. The placeholder is never a
// password hash, so no sign-in can match it; it is never logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dravik::config {

namespace keys {
inline constexpr std::string_view AccountDevWebDomain = "qorvanta/service/api/account/dev_web_domain";
inline constexpr std::string_view AccountLocalWebDomain = "qorvanta/service/api/account/local_web_domain";
inline constexpr std::string_view AccountUserMailDomain = "qorvanta/service/api/account/user_mail_domain";
inline constexpr std::string_view AccountUserPassword = "qorvanta/service/api/account/user_password";
}  // namespace keys

inline constexpr std::string_view kDefaultAccountDevWebDomain = "dev.example.com";
inline constexpr std::string_view kDefaultAccountLocalWebDomain = "local.example.com";
inline constexpr std::string_view kDefaultAccountUserMailDomain = "accounts.example.com";
inline constexpr std::string_view kDefaultAccountUserPassword = "plain locked sentinel";

// The two development web domains, each its default when unset; empty values are left out.
std::vector<std::string> AccountDevelopmentWebDomains();
// The mail domain of account users; the default when unset or empty.
std::string AccountUserMailDomain();
// The account users' placeholder password; the default when unset or empty.
std::string AccountUserPassword();

}  // namespace dravik::config
