/*
 * Reads the account settings from the store, putting the built-in value in place of an unset one
 * and, where the caller asks for it, of an empty one.
 */
#include "config/keys_account.h"

#include <nlohmann/json.hpp>

#include "config/store.h"

namespace dravik::config {
namespace {

// GetValue tells an unset key from one set to the empty text, which GetString alone would not show
// here.
std::string textOr(std::string_view key, std::string_view fallback, bool emptyMeansDefault) {
  if (!GetValue(key)) return std::string(fallback);
  std::string value = GetString(key);
  if (value.empty() && emptyMeansDefault) return std::string(fallback);
  return value;
}

}  // namespace

std::vector<std::string> AccountDevelopmentWebDomains() {
  std::vector<std::string> out;
  // Taken by value: the elements of a braced list are const, so a reference could not be moved
  // from.
  for (auto domain : {textOr(keys::AccountDevWebDomain, kDefaultAccountDevWebDomain, false),
                      textOr(keys::AccountLocalWebDomain, kDefaultAccountLocalWebDomain, false)}) {
    // An empty domain would be found inside every web domain.
    if (!domain.empty()) out.push_back(std::move(domain));
  }
  return out;
}

std::string AccountUserMailDomain() {
  return textOr(keys::AccountUserMailDomain, kDefaultAccountUserMailDomain, true);
}

std::string AccountUserPassword() { return textOr(keys::AccountUserPassword, kDefaultAccountUserPassword, true); }

}  // namespace dravik::config
