// Readers of the formats the local configuration file may be written in. Each gives the file's
// table (a JSON object whose members are the top-level entries) or a description of what is wrong.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace dravik::config::detail {

enum class FileFormat { JSON, TOML, YAML, Properties, HCL, Dotenv, INI };

// The format an extension names ("yml" is YAML, "tfvars" is HCL, ...), or none.
std::optional<FileFormat> FormatOfExtension(std::string_view extension);

using ParsedTable = std::expected<json::Value, std::string>;

ParsedTable ParseConfigText(FileFormat format, std::string_view text);

ParsedTable ReadJSONTable(std::string_view text);
ParsedTable ReadTOMLTable(std::string_view text);
ParsedTable ReadYAMLTable(std::string_view text);
ParsedTable ReadPropertiesTable(std::string_view text);
ParsedTable ReadHCLTable(std::string_view text);
ParsedTable ReadDotenvTable(std::string_view text);
// Entries before the first section header belong to the section "DEFAULT"; each section is a
// nested table.
ParsedTable ReadINITable(std::string_view text);

}  // namespace dravik::config::detail
