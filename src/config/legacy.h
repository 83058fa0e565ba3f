// The search, merge and mapping of the legacy configuration files (LoadQorvConfig in store.h runs
// them all); exposed for start-up diagnostics and tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/legacy_parser.h"

namespace dravik::config {

// The first of the legacy directories that holds the file, or none.
std::optional<std::string> getQorvConfigFile(std::string_view name);
// "qorvanta.conf", "qorvanta.<host>.local.conf" (with a readable host name), "local.conf".
std::vector<std::string> legacyFileNames();
// The files found, parsed and merged in the order of legacyFileNames (later files win).
configMap readQorvConfigMap();
// Runs every area's mapping step in order; the first error stops the rest.
errors::Status loadFromConfigMap(const configMap& legacy);

}  // namespace dravik::config

#include <map>

namespace dravik::config {

// "logging.conf" from the first legacy directory that holds it: component name to level.
errors::Result<std::map<std::string, std::string>> getLogConfig();
// Each line split at its first blank into a component name (as written) and a level (trimmed,
// lowered); lines without a blank are ignored; a later line for a name replaces an earlier one.
errors::Result<std::map<std::string, std::string>> parseLogConfigFile(const std::string& fileName);

}  // namespace dravik::config
