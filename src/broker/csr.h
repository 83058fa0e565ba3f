// Certificate requests of agents: the first PEM block of the text, read as PKCS #10.
#pragma once

#include <string_view>

#include "errors/errors.h"

namespace dravik::broker {

// The request's subject must name the CN exactly (byte for byte). Failures are "InvalidValue":
// "failed to decode PEM block", "invalid CSR" wrapping the parser's reason, or "the CN of the
// provided CSR does not match the CN of the broker being updated".
errors::Status checkCSR(std::string_view pem, std::string_view cn);

}  // namespace dravik::broker
