// The process-wide configuration store: every setting under a flat "/"-separated key, in four
// layers read highest first: values the program sets, the process environment, the local
// configuration file, and defaults (built-in defaults, some replaced by the legacy files).
// Keys match without regard to case. Nothing is cached: every read walks the layers anew.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::config {

// --- Writes ---------------------------------------------------------------------------------

// Stores a value in the program layer, above every other layer.
void Set(std::string_view key, const json::Value& value);
void Set(std::string_view key, std::string_view text);
void Set(std::string_view key, const char* text);
void Set(std::string_view key, const std::string& text);
void Set(std::string_view key, bool flag);
void Set(std::string_view key, double number);
void Set(std::string_view key, const std::vector<std::string>& texts);
void SetInteger(std::string_view key, std::int64_t number);
void SetUnsigned(std::string_view key, std::uint64_t number);
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void Set(std::string_view key, T number) {
  if constexpr (std::is_signed_v<T>) SetInteger(key, number);
  else SetUnsigned(key, number);
}

// Stores a value in the default layer, replacing the built-in default.
void SetDefault(std::string_view key, const json::Value& value);
void SetDefault(std::string_view key, std::string_view text);
void SetDefault(std::string_view key, const char* text);
void SetDefault(std::string_view key, const std::string& text);
void SetDefault(std::string_view key, bool flag);
void SetDefault(std::string_view key, double number);
void SetDefault(std::string_view key, const std::vector<std::string>& texts);
void SetDefaultInteger(std::string_view key, std::int64_t number);
void SetDefaultUnsigned(std::string_view key, std::uint64_t number);
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void SetDefault(std::string_view key, T number) {
  if constexpr (std::is_signed_v<T>) SetDefaultInteger(key, number);
  else SetDefaultUnsigned(key, number);
}

// Reads the local configuration file "dravik.<ext>" from the configuration directory, trying the
// extensions json, toml, yaml, yml, properties, props, prop, hcl, tfvars, dotenv, env, ini in
// that order. A missing file is no error; an unreadable or unparsable one is a "Configuration"
// error and leaves the file layer as it was. Settings are the file's top-level entries.
errors::Status LoadConfigFiles();

// Reads the legacy configuration files and turns the values they hold into defaults.
errors::Status LoadQorvConfig();

// --- Typed reads: a missing or unconvertible value gives the type's fallback -------------------

std::string GetString(std::string_view key);
std::vector<std::string> GetStringSlice(std::string_view key);
bool GetBool(std::string_view key);
std::int64_t GetInt64(std::string_view key);
std::int32_t GetInt32(std::string_view key);
std::uint64_t GetUint64(std::string_view key);
double GetFloat64(std::string_view key);
std::chrono::nanoseconds GetDuration(std::string_view key);

// The raw value of the highest layer that holds the key (an environment value is text).
std::optional<json::Value> GetValue(std::string_view key);

// "QORVANTA_SERVICE_API_SERVER_TIMEOUT" for "qorvanta/service/api/server/timeout".
std::string EnvironmentName(std::string_view key);

// --- Where the store looks (replaceable, so tests touch neither system paths nor the real
// environment) -----------------------------------------------------------------------------------

// Gives the value of an environment variable, or none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// An empty function restores the process environment.
void SetEnvironmentLookup(EnvironmentLookup lookup);

inline constexpr std::string_view kDefaultConfigDirectory = "/opt/qorvanta/etc";
// The directory of the local configuration file; an empty text restores the default.
void SetConfigDirectory(std::string directory);
std::string ConfigDirectory();

// The places searched for the legacy files and "logging.conf", first existing one winning. Empty
// restores the default: the working directory, its "config", "config" two levels above it, and
// "/www/etc".
void SetLegacyDirectories(std::vector<std::string> directories);
std::vector<std::string> LegacyDirectories();

// Back to the state after start: built-in defaults only, no program or file values, and the
// process environment and default directories.
void ResetStore();

}  // namespace dravik::config
