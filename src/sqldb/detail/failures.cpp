/*
 * Builds database errors that carry a machine-readable code beside their message, and finds that
 * code again later. Two error categories keep the kinds apart: one for the handle's own failures,
 * one for SQLSTATEs packed into an int. failure and serverError attach the code through
 * withForeign; IsNoRows, IsNetworkError, IsClosedPool and SQLState search the error, what it wraps
 * and its joined errors. Callers can therefore test the kind without reading message text.
 */
#include "sqldb/detail/failures.h"

#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "sqldb/sqldb.h"

namespace dravik::sqldb {
namespace detail {
namespace {

class failureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqldb"; }
  std::string message(int value) const override {
    switch (static_cast<Failure>(value)) {
      case Failure::Network: return "database connection failed";
      case Failure::ClosedPool: return "database is closed";
      case Failure::NoRows: return "no rows in result set";
      case Failure::TxDone: return "transaction has already been committed or rolled back";
    }
    // Reached for a number outside the enum, which an error_code can hold.
    return "database failure";
  }
};

// A SQLSTATE is five characters of 0-9 and A-Z: as a base-36 number it fits an int.
class sqlStateCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlstate"; }
  std::string message(int value) const override { return "SQLSTATE " + decode(value); }

  // Expects exactly five characters, which serverError checks beforehand. "42P01" has the digits
  // 4, 2, 25, 0, 1 and becomes 6844177; the largest value, for "ZZZZZ", is 60466175.
  static int encode(std::string_view state) {
    int value = 0;
    for (char c : state) {
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 0;
      value = value * 36 + digit;
    }
    return value;
  }
  // Fills from the right with remainders of 36. The fixed width restores leading zeros, so "08006"
  // does not come back as "8006".
  static std::string decode(int value) {
    std::string state(5, '0');
    for (int i = 4; i >= 0; --i) {
      int digit = value % 36;
      state[static_cast<std::size_t>(i)] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
      value /= 36;
    }
    return state;
  }
};

// Error categories compare by address, so the codes made here and the searches below must share
// this single object.
const failureCategory& failures() {
  static const failureCategory category;
  return category;
}

const sqlStateCategory& sqlStates() {
  static const sqlStateCategory category;
  return category;
}

errors::Error withForeign(errors::Error e, std::error_code code) {
  e.foreign = std::make_shared<const errors::Foreign>(errors::Foreign{e.Msg, code});
  return e;
}

// libpq ends its messages with a line break and splits long ones over indented lines.
std::string oneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      // A run of white space is only noted and gets written as one space before the next visible
      // character. Leading and trailing white space thus disappears.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Looks for a foreign code of the category in the error and everything it wraps.
const errors::Foreign* findForeign(const errors::Error& err, const std::error_category& category) {
  // The error's own code is preferred to one further in, so the outermost match is the one
  // returned.
  if (const auto* f = err.UnwrapForeign(); f != nullptr && f->code.category() == category) return f;
  if (const auto* inner = err.Unwrap(); inner != nullptr) {
    if (const auto* f = findForeign(*inner, category)) return f;
  }
  for (const auto& e : err.Errors) {
    if (e == nullptr) continue;
    if (const auto* f = findForeign(*e, category)) return f;
  }
  return nullptr;
}

// Does not build on findForeign, which stops at the first code of the category: in joined errors a
// NoRows behind a Network failure would then go unseen.
bool hasFailure(const errors::Error& err, Failure kind) {
  const std::error_code wanted(static_cast<int>(kind), failures());
  if (const auto* f = err.UnwrapForeign(); f != nullptr && f->code == wanted) return true;
  if (const auto* inner = err.Unwrap(); inner != nullptr && hasFailure(*inner, kind)) return true;
  for (const auto& e : err.Errors) {
    if (e != nullptr && hasFailure(*e, kind)) return true;
  }
  return false;
}

}  // namespace

// The message is free text for people; the kind travels in the code alone.
errors::Error failure(Failure kind, std::string message, std::source_location where) {
  return withForeign(errors::New(errors::ErrDatabase, std::move(message), where),
                     std::error_code(static_cast<int>(kind), failures()));
}

errors::Error serverError(const PGresult* result, std::source_location where) {
  // The non-localized severity stays the same whatever language the server's messages use.
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string message;
  if (primary != nullptr) {
    // The primary message only: the detail may quote row values, which are no business of logs.
    message = fmt::format("{}: {}", severity != nullptr ? severity : "ERROR", oneLine(primary));
  } else {
    // Without a primary field, libpq's whole text stands in, and a fixed sentence if that is empty
    // too.
    message = oneLine(PQresultErrorMessage(result));
    if (message.empty()) message = "the database refused the statement";
  }
  // Without a five-character state the error gets no foreign code, and SQLState then returns an
  // empty string for it.
  if (state != nullptr && std::string_view(state).size() == 5) {
    message += fmt::format(" (SQLSTATE {})", state);
    return withForeign(errors::New(errors::ErrDatabase, std::move(message), where),
                       std::error_code(sqlStateCategory::encode(state), sqlStates()));
  }
  return errors::New(errors::ErrDatabase, std::move(message), where);
}

// Accepts a null connection and gives a non-empty text in either case, so callers can append it
// directly.
std::string connectionMessage(const PGconn* conn) {
  std::string text = conn != nullptr ? oneLine(PQerrorMessage(conn)) : "";
  return text.empty() ? "connection lost" : text;
}

errors::Error notStarted(std::source_location where) {
  return errors::New(errors::ErrDatabase, "database connection pool is not started", where);
}

}  // namespace detail

bool IsNoRows(const errors::Error& err) { return detail::hasFailure(err, detail::Failure::NoRows); }
bool IsNetworkError(const errors::Error& err) { return detail::hasFailure(err, detail::Failure::Network); }
bool IsClosedPool(const errors::Error& err) { return detail::hasFailure(err, detail::Failure::ClosedPool); }

// Empty when no SQLSTATE is found, so comparing the result with a state is simply false for other
// failures.
std::string SQLState(const errors::Error& err) {
  const auto* f = detail::findForeign(err, detail::sqlStates());
  return f != nullptr ? detail::sqlStateCategory::decode(f->code.value()) : std::string();
}

errors::Result<std::int64_t> SQLResult::LastInsertId() const {
  return std::unexpected(errors::New(errors::ErrDatabase, "LastInsertId is not supported by PostgreSQL; use RETURNING"));
}

}  // namespace dravik::sqldb
