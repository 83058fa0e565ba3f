// A check bundle's configuration: an ordered list of key/value pairs and the names of its histogram
// metrics, in its JSON form (the "config" member of a bundle) and its XML form (the "config"
// element of a check definition).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "json/json.h"

namespace pugi {
class xml_node;
}

namespace dravik::check {

struct ConfigItem {
  std::string Key{};
  // A text, a number (double), a boolean, null, a list or a text-keyed map of such values. The XML
  // reader gives texts only; the JSON reader keeps the JSON kind.
  json::Value Value{};
};

// Keys are compared byte for byte, occur at most once and keep the order of their first Set.
struct Config {
  std::vector<ConfigItem> Items{};
  std::vector<std::string> Histograms{};

  std::optional<json::Value> Get(std::string_view key) const;
  // The value in place, or null: for a look that needs no copy.
  const json::Value* Find(std::string_view key) const;
  // Only a text value gives a text.
  std::optional<std::string> GetString(std::string_view key) const;
  // Replaces the value in place, else appends.
  void Set(std::string_view key, json::Value value);
  void Delete(std::string_view key);

  // "{...}" with the items in order and no blanks; histogram names are not part of it.
  std::string MarshalJSON() const;
  // Reads a JSON object token by token (texts name the next value, member names and string values
  // alike); lists and maps nested deeper than 64 levels are refused. Failures are "InvalidValue".
  static errors::Result<Config> UnmarshalJSON(std::string_view text);

  // The element named `name`: one element per item (a "value" element with a "name" attribute when
  // the key is no element name), then one "histogram:value" element per histogram name.
  errors::Result<std::string> MarshalXML(std::string_view name) const;
  // Flattens the element's leaf elements into text items; "histogram:value" elements give the
  // histogram names.
  static Config UnmarshalXML(const pugi::xml_node& element);
};

// Whether a key may be written as an XML element name: ASCII letters, digits, "_", "-", "." and ":",
// starting with a letter or "_", and not starting with "xml" in any case.
bool isValidXMLElementName(std::string_view key);

}  // namespace dravik::check
