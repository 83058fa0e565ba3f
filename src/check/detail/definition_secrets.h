// The two secrets of a stored check definition, which every check read needs for its reverse and
// submission URLs: the texts of the first "secret_key" and "secret" children of the root's first
// "config" child (namespace prefixes ignored).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::check::detail {

struct DefinitionSecrets {
  std::string SecretKey{};  // the reverse-connection key
  std::string Secret{};     // the httptrap secret
};

// None when the text is no XML. The bytes are read as they are, whatever encoding the
// declaration names. Definitions as this server writes them are read in one pass without building
// a tree; anything else (entities, comments, sections, declarations, unusual names) goes through
// the XML parser, so both ways give the same result.
std::optional<DefinitionSecrets> ReadDefinitionSecrets(std::string_view definition);

// Always through the XML parser.
std::optional<DefinitionSecrets> ParseDefinitionSecrets(std::string_view definition);

}  // namespace dravik::check::detail
