// The steps that turn the merged legacy table into defaults of the store, one per settings area,
// and the small lookups they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/legacy_parser.h"
#include "errors/errors.h"

namespace dravik::config::detail {

// The value when it is a text (empty or not).
const std::string* LegacyText(const configMap& legacy, std::string_view key);
// The value when it is a text that is not empty.
const std::string* LegacyNonEmptyText(const configMap& legacy, std::string_view key);
// The value when it is a list with at least one item.
const LegacyList* LegacyNonEmptyList(const configMap& legacy, std::string_view key);
// The value when it is a hash.
const LegacyHash* LegacyHashValue(const configMap& legacy, std::string_view key);

// A non-empty text copied unchanged as the default of the key.
void CopyLegacyText(const configMap& legacy, std::string_view legacyKey, std::string_view key);
// A non-empty list joined with single blanks as the default of the key.
void JoinLegacyList(const configMap& legacy, std::string_view legacyKey, std::string_view key);

errors::Status serviceLoadQorvConfig(const configMap& legacy);
errors::Status cacheLoadQorvConfig(const configMap& legacy);
errors::Status checkLoadQorvConfig(const configMap& legacy);
errors::Status dbLoadQorvConfig(const configMap& legacy);
errors::Status dbAdminLoadQorvConfig(const configMap& legacy);
errors::Status lumbraLoadQorvConfig(const configMap& legacy);
errors::Status logLoadQorvConfig();
errors::Status oauth2LoadQorvConfig(const configMap& legacy);
errors::Status ldapLoadQorvConfig(const configMap& legacy);
errors::Status mqLoadQorvConfig(const configMap& legacy);
errors::Status vantrelLoadQorvConfig(const configMap& legacy);
errors::Status tokenLoadQorvConfig(const configMap& legacy);
errors::Status traceLoadQorvConfig(const configMap& legacy);
errors::Status webLoadQorvConfig(const configMap& legacy);
errors::Status emailLoadQorvConfig(const configMap& legacy);

}  // namespace dravik::config::detail
