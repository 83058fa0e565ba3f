#include "custom_dashboard/db/uuid_text.h"

#include <openssl/rand.h>

#include "toolkit/uuid.h"

namespace dravik::custom_dashboard::db {

namespace {

// Whether the text is already the form FormatUUID writes: the texts the store reads back and
// the references of stored widgets are.
bool isCanonical(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  // No branch per character: the four hyphens above and lower-case hex digits elsewhere.
  unsigned hyphens = 0;
  unsigned others = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned>(static_cast<unsigned char>(ch));
    hyphens += static_cast<unsigned>(c == '-');
    others |= static_cast<unsigned>(!(c - '0' < 10u || c - 'a' < 6u || c == '-'));
  }
  return hyphens == 4 && others == 0;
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

std::vector<std::string> CanonicalUUIDs(std::vector<std::string> texts) {
  std::size_t kept = 0;
  for (auto& text : texts) {
    if (!MakeCanonicalUUID(text)) continue;
    if (&texts[kept] != &text) texts[kept] = std::move(text);
    ++kept;
  }
  texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(kept), texts.end());
  return texts;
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
