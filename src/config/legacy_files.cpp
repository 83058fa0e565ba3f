// Finding, merging and mapping the legacy configuration files.
#include <filesystem>

#include "config/detail/legacy_mappings.h"
#include "config/legacy.h"
#include "config/store.h"

namespace dravik::config {
namespace detail {

// Null means that the key is absent or holds a list or hash. The pointer refers into the table, so
// it is valid only while the table lives and the entry stays in place.
const std::string* LegacyText(const configMap& legacy, std::string_view key) {
  auto it = legacy.find(std::string(key));
  if (it == legacy.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

// Treats an empty text like a missing one, so callers need a single null check.
const std::string* LegacyNonEmptyText(const configMap& legacy, std::string_view key) {
  const std::string* text = LegacyText(legacy, key);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// A non-null result has at least one item, which is what lets convertLegacyDSN call front()
// unchecked.
const LegacyList* LegacyNonEmptyList(const configMap& legacy, std::string_view key) {
  auto it = legacy.find(std::string(key));
  if (it == legacy.end()) return nullptr;
  const auto* list = std::get_if<LegacyList>(&it->second);
  return list != nullptr && !list->empty() ? list : nullptr;
}

const LegacyHash* LegacyHashValue(const configMap& legacy, std::string_view key) {
  auto it = legacy.find(std::string(key));
  if (it == legacy.end()) return nullptr;
  return std::get_if<LegacyHash>(&it->second);
}

// An absent, empty or non-text entry leaves the setting's present default alone.
void CopyLegacyText(const configMap& legacy, std::string_view legacyKey, std::string_view key) {
  if (const std::string* text = LegacyNonEmptyText(legacy, legacyKey)) SetDefault(key, *text);
}

// Items "a", "b" and "c" become the single text "a b c"; a missing or empty list sets nothing.
void JoinLegacyList(const configMap& legacy, std::string_view legacyKey, std::string_view key) {
  const LegacyList* list = LegacyNonEmptyList(legacy, legacyKey);
  if (list == nullptr) return;
  std::string joined;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) joined += ' ';
    joined += (*list)[i];
  }
  SetDefault(key, joined);
}

}  // namespace detail

std::optional<std::string> getQorvConfigFile(std::string_view name) {
  namespace fs = std::filesystem;
  for (const auto& directory : LegacyDirectories()) {
    fs::path path = fs::path(directory) / name;
    // With an error code these calls do not throw: a path that cannot be examined counts as absent
    // and the search moves to the next directory.
    std::error_code ec;
    if (fs::exists(path, ec) && !fs::is_directory(path, ec)) return path.string();
  }
  return std::nullopt;
}

// The order is the precedence, lowest first. For host "db1" the names are "qorvanta.conf",
// "qorvanta.db1.local.conf" and "local.conf"; an empty host name drops the middle one.
std::vector<std::string> legacyFileNames() {
  std::vector<std::string> names{"qorvanta.conf"};
  const std::string& host = errors::HostName();
  if (!host.empty()) names.push_back("qorvanta." + host + ".local.conf");
  names.push_back("local.conf");
  return names;
}

configMap readQorvConfigMap() {
  configMap merged;
  for (const auto& name : legacyFileNames()) {
    auto path = getQorvConfigFile(name);
    if (!path) continue;
    auto parsed = ParseFile(*path);
    // A file that cannot be opened is skipped like one that was not found, so an empty table is a
    // possible result.
    if (!parsed) continue;
    // A later file replaces the whole value of a key, even one of another kind; lists and hashes
    // are not combined.
    for (auto& [key, value] : *parsed) merged[key] = std::move(value);
  }
  return merged;
}

errors::Status loadFromConfigMap(const configMap& legacy) {
  using namespace detail;
  using Step = errors::Status (*)(const configMap&);
  // The arrays fix the order of the steps. Defaults set by steps that ran before a failing one are
  // not rolled back.
  static constexpr Step kBeforeLogging[] = {serviceLoadQorvConfig, cacheLoadQorvConfig,   checkLoadQorvConfig,
                                            dbLoadQorvConfig,      dbAdminLoadQorvConfig, lumbraLoadQorvConfig};
  static constexpr Step kAfterLogging[] = {oauth2LoadQorvConfig, ldapLoadQorvConfig,  mqLoadQorvConfig,
                                           vantrelLoadQorvConfig, tokenLoadQorvConfig, traceLoadQorvConfig,
                                           webLoadQorvConfig,     emailLoadQorvConfig};
  for (Step step : kBeforeLogging) {
    if (auto status = step(legacy); !status) return status;
  }
  // This step takes no table, unlike the others, so it cannot sit in the arrays and is called
  // between the two loops.
  if (auto status = logLoadQorvConfig(); !status) return status;
  for (Step step : kAfterLogging) {
    if (auto status = step(legacy); !status) return status;
  }
  return {};
}

errors::Status LoadQorvConfig() { return loadFromConfigMap(readQorvConfigMap()); }

}  // namespace dravik::config
