// The error shapes every operation of the broker store shares.
#pragma once

#include <expected>
#include <string>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::broker::db::detail {

inline std::unexpected<errors::Error> fail(const errors::Error& inner, const errors::Code& code, std::string message) {
  return std::unexpected(errors::Wrap(inner, code, std::move(message)));
}
inline std::unexpected<errors::Error> failNew(const errors::Code& code, std::string message) {
  return std::unexpected(errors::New(code, std::move(message)));
}

// The context's end, when it has ended; checked after a statement and before each row.
inline errors::Status contextLive(const request::Context& ctx) {
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  return {};
}

inline bool isDuplicate(const errors::Error& err) {
  return errors::ErrorHas(&err, "duplicate key value violates unique constraint");
}

}  // namespace dravik::broker::db::detail
