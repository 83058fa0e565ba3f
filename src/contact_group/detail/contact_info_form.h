// The JSON forms of a contact's information per method: the keys in their written order, which
// of them are left out when empty, and the one reader and writer every form shares.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dravik::contact_group::detail {

struct InfoKey {
  std::string_view Name;
  bool OmitEmpty = false;
};

// The form of the method ("opsgenie" reads as "http"); none for a method without one.
std::optional<std::span<const InfoKey>> InfoFormOf(std::string_view method);

using InfoValues = std::map<std::string, std::string, std::less<>>;

// The text as the form: one JSON object (or null) whose keys of the form hold texts or null;
// other keys are dropped. None when the text is not such a value.
std::optional<InfoValues> ParseInfo(std::span<const InfoKey> form, std::string_view text);

// Compact JSON in the form's key order, empty optional keys left out.
std::string WriteInfo(std::span<const InfoKey> form, const InfoValues& values);

inline std::string_view Get(const InfoValues& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace dravik::contact_group::detail
