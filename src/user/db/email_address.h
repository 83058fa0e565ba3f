// E-mail addresses as users give them: one mailbox in the RFC 5322 form, either a bare
// "local@domain" or a display name followed by the address in angle brackets, with comments and
// folding white space allowed between the parts. Shared by every store that validates an address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::user::db {

struct EmailAddress {
  std::string Name;     // the display name as written (quotes removed), empty when none
  std::string Address;  // "local@domain"
};

// The one mailbox the text holds, or none when the text is not exactly one valid mailbox.
std::optional<EmailAddress> ParseEmailAddress(std::string_view text);

}  // namespace dravik::user::db
