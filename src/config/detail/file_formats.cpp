/*
 * Picks the reader for a configuration file and holds the JSON reader itself. FormatOfExtension
 * maps the file's extension to a format, and ParseConfigText passes the text to that format's
 * reader. Problems come back as a description in the result.
 */
#include "config/detail/file_formats.h"

#include <nlohmann/json.hpp>

namespace dravik::config::detail {

// The match is exact: the extension comes without its dot and in lower case, so ".json" and "JSON"
// both give none.
std::optional<FileFormat> FormatOfExtension(std::string_view extension) {
  if (extension == "json") return FileFormat::JSON;
  if (extension == "toml") return FileFormat::TOML;
  if (extension == "yaml" || extension == "yml") return FileFormat::YAML;
  if (extension == "properties" || extension == "props" || extension == "prop") return FileFormat::Properties;
  if (extension == "hcl" || extension == "tfvars") return FileFormat::HCL;
  if (extension == "dotenv" || extension == "env") return FileFormat::Dotenv;
  if (extension == "ini") return FileFormat::INI;
  return std::nullopt;
}

ParsedTable ParseConfigText(FileFormat format, std::string_view text) {
  switch (format) {
    case FileFormat::JSON:
      return ReadJSONTable(text);
    case FileFormat::TOML:
      return ReadTOMLTable(text);
    case FileFormat::YAML:
      return ReadYAMLTable(text);
    case FileFormat::Properties:
      return ReadPropertiesTable(text);
    case FileFormat::HCL:
      return ReadHCLTable(text);
    case FileFormat::Dotenv:
      return ReadDotenvTable(text);
    case FileFormat::INI:
      return ReadINITable(text);
  }
  // Reached only with a value outside the enumeration, since each named format returns above.
  return std::unexpected("unknown format");
}

ParsedTable ReadJSONTable(std::string_view text) {
  auto parsed = json::ReadAll(text);
  if (!parsed) {
    // The parser quotes the text it read last, which may be a secret of the file: keep only
    // where and what went wrong.
    std::string message = parsed.error().message;
    if (auto quoted = message.find("; last read:"); quoted != std::string::npos) message.resize(quoted);
    return std::unexpected(message);
  }
  // Valid JSON such as [1, 2] is refused here, because callers are promised an object with the
  // top-level entries as members.
  if (!parsed->is_object()) return std::unexpected("the document is not an object");
  return std::move(*parsed);
}

}  // namespace dravik::config::detail
