// The failure every account store's step gives when a call below it failed.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "errors/errors.h"

namespace dravik::account::db::detail {

inline std::unexpected<errors::Error> wrap(const errors::Error& inner, const errors::Code& code, std::string message) {
  return std::unexpected(errors::Wrap(inner, code, std::move(message)));
}

}  // namespace dravik::account::db::detail
