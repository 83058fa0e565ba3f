#include "custom_dashboard/db/uuid_text.h"

#include <openssl/rand.h>

#include "toolkit/uuid.h"

namespace dravik::custom_dashboard::db {

namespace {

// Whether the text is already the form FormatUUID writes: the texts the store reads back and
// the references of stored widgets are.
bool isCanonical(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> CanonicalUUID(std::string_view text) {
  if (isCanonical(text)) return std::string(text);
  auto bytes = toolkit::ParseUUID(text);
  if (!bytes) return std::nullopt;
  return toolkit::FormatUUID(*bytes);
}

bool MakeCanonicalUUID(std::string& text) {
  if (isCanonical(text)) return true;
  auto uuid = CanonicalUUID(text);
  if (!uuid) return false;
  text = std::move(*uuid);
  return true;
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
