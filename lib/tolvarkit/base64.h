// Standard base64 (alphabet with "+" and "/", "=" padding), the form the time-series database
// writes tag categories and values in when they hold characters outside its plain set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tolvarkit/error.h"

namespace tolvarkit {

// The padded standard form of the bytes.
std::string EncodeBase64(std::string_view data);

// Decodes the padded standard form. Carriage returns and line feeds are skipped; a missing or
// misplaced "=" and any other character outside the alphabet fail with
// "illegal base64 data at input byte N". Bits left over in the last character are ignored.
Result<std::string> DecodeBase64(std::string_view text);

// The same decoding, also giving the bytes of the whole four-character groups read before a fault.
struct PartialDecode {
  std::string Bytes;
  std::optional<Error> Err;
};
PartialDecode DecodeBase64Partial(std::string_view text);

}  // namespace tolvarkit
