// Single e-mail addresses in the standard syntax (RFC 5322): "user@example.com" or a display name
// with the address in angle brackets, "Jo Doe <jo@example.com>".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace dravik::toolkit {

struct EmailAddress {
  std::string Name;     // the display name without quotes; empty when none
  std::string Address;  // local part "@" domain
};

struct EmailAddressError {
  std::string message;
};

// Parses exactly one address; white space around it is allowed, anything else after it is not.
std::expected<EmailAddress, EmailAddressError> ParseEmailAddress(std::string_view text);

}  // namespace dravik::toolkit
