#include "custom_dashboard/db/uuid_text.h"

#include <openssl/rand.h>

#include "toolkit/uuid.h"

namespace dravik::custom_dashboard::db {

std::optional<std::string> CanonicalUUID(std::string_view text) {
  auto bytes = toolkit::ParseUUID(text);
  if (!bytes) return std::nullopt;
  return toolkit::FormatUUID(*bytes);
}

std::vector<std::string> CanonicalUUIDs(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    if (auto uuid = CanonicalUUID(text)) out.push_back(std::move(*uuid));
  }
  return out;
}

errors::Result<std::string> NewRandomUUID(std::string_view failureMessage) {
  toolkit::UUIDBytes bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{"random source failed", {}}, errors::ErrServer,
                                               std::string(failureMessage)));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return toolkit::FormatUUID(bytes);
}

}  // namespace dravik::custom_dashboard::db
