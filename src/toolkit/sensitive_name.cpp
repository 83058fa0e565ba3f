/*
 * Looks for fixed words anywhere in a lower-cased copy of the name, so a longer word that contains
 * one matches too: "monkey" counts because of "key".
 */
#include "toolkit/sensitive_name.h"

#include <array>
#include <string>

namespace dravik::toolkit {

namespace {
// "pass" covers "password" and "passphrase"; "auth" covers "authorization" and "auth_token".
constexpr std::array<std::string_view, 9> kSensitive = {"pass",      "token", "secret", "key",       "share",
                                                         "auth",      "community", "dsn", "credential"};
}  // namespace

// Only ASCII letters are folded, whatever the locale; an empty name matches nothing.
bool SensitiveName(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto word : kSensitive)
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace dravik::toolkit
