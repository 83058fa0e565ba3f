/*
 * Brings the accepted spellings of a UUID to one lower-case hyphenated text, so that equal ids
 * compare equal as strings. The length alone picks the spelling, and each branch then checks its
 * own punctuation and digits.
 */
#include "auth/db/uuid_text.h"

namespace dravik::auth::db {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lowerHex(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }

// The 36-character hyphenated form, hyphens at 8, 13, 18 and 23.
std::optional<std::string> hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  // The result begins as all hyphens, so hyphen positions need only a check and the others are
  // overwritten with digits.
  std::string out(36, '-');
  for (std::size_t i = 0; i < 36; ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    if (!isHex(text[i])) return std::nullopt;
    out[i] = lowerHex(text[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> ParseUUID(std::string_view text) {
  switch (text.size()) {
    case 36:
      return hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return hyphenated(text.substr(1, 36));
    // Nine prefix characters, matched in any letter case, plus the 36 of the hyphenated form.
    case 45: {
      constexpr std::string_view urn = "urn:uuid:";
      for (std::size_t i = 0; i < urn.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != urn[i]) return std::nullopt;
      }
      return hyphenated(text.substr(urn.size()));
    }
    case 32: {
      std::string out;
      out.reserve(36);
      for (std::size_t i = 0; i < 32; ++i) {
        if (!isHex(text[i])) return std::nullopt;
        // Counted in digits, not output positions: hyphens before digits 8, 12, 16 and 20 land at
        // 8, 13, 18 and 23.
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += lowerHex(text[i]);
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace dravik::auth::db
