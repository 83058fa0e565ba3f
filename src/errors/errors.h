// The one error record of the system and its fixed table of codes. Every layer reports failures as
// an Error and wraps a lower layer's failure instead of replacing it, so the innermost code and
// status of our own making decide how a request is answered.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace dravik::request {
class Context;
}

namespace dravik::errors {

struct Code {
  std::string_view Name;
  std::int64_t Status = 0;
};

inline constexpr Code ErrInvalidValue{"InvalidValue", 400};
inline constexpr Code ErrInvalidRequest{"InvalidRequest", 400};
inline constexpr Code ErrInvalidHeader{"InvalidHeader", 400};
inline constexpr Code ErrInvalidParameter{"InvalidParameter", 400};
inline constexpr Code ErrUnauthorized{"Unauthorized", 401};
inline constexpr Code ErrForbidden{"Forbidden", 403};
inline constexpr Code ErrNotFound{"NotFound", 404};
inline constexpr Code ErrServer{"Server", 500};
inline constexpr Code ErrContext{"Context", 500};
inline constexpr Code ErrContextCanceled{"ContextCanceled", 499};
inline constexpr Code ErrContextTimeout{"ContextTimeout", 500};
inline constexpr Code ErrContextTerminated{"ContextTerminated", 500};
inline constexpr Code ErrLog{"Log", 500};
inline constexpr Code ErrStats{"Stats", 500};
inline constexpr Code ErrTrace{"Trace", 500};
inline constexpr Code ErrProxy{"Proxy", 502};
inline constexpr Code ErrBuffer{"Buffer", 500};
inline constexpr Code ErrCache{"Cache", 500};
inline constexpr Code ErrClient{"Client", 500};
inline constexpr Code ErrEmail{"Email", 500};
inline constexpr Code ErrVantrel{"Vantrel", 500};
inline constexpr Code ErrVantrelRateLimit{"VantrelRateLimit", 429};
inline constexpr Code ErrConfiguration{"Configuration", 500};
inline constexpr Code ErrDatabase{"Database", 500};
inline constexpr Code ErrParser{"Parser", 400};
inline constexpr Code ErrBRISQ{"BRISQ", 500};
inline constexpr Code ErrMQ{"MQ", 500};
inline constexpr Code ErrMaintenance{"Maintenance", 503};
inline constexpr Code ErrUnavailable{"Unavailable", 503};
inline constexpr Code ErrNotImplemented{"Development", 501};

inline constexpr std::int64_t StatusCanceled = 499;

// Every code of the table, in table order.
const std::vector<Code>& AllCodes();

// An outside failure (a library's message, an errno) that an inner record stands for. It is never
// written to JSON; Unwrap gives it back.
struct Foreign {
  std::string text;
  std::error_code code;
};

class Error;
using ErrorRef = std::shared_ptr<const Error>;

class Error {
 public:
  std::string CodeName;        // "code"
  std::int64_t Status = 0;     // "status"
  std::string Msg;             // "message"
  std::string Proc;            // "procedure"
  std::string Svr;             // "server"
  std::int64_t Time = 0;       // "time"
  ErrorRef Err;                // "error"
  std::vector<ErrorRef> Errors;  // "errors"
  std::shared_ptr<const Foreign> foreign;

  // The JSON text; empty when it cannot be produced.
  std::string Text() const;
  std::string String() const { return Text(); }
  void AppendJSON(std::string& out) const;

  bool Is(const Code& code) const { return CodeName == code.Name; }
  errors::Code GetCode() const { return {CodeName, Status}; }

  // The hidden foreign error when there is one; otherwise the inner record.
  const Foreign* UnwrapForeign() const { return foreign.get(); }
  const Error* Unwrap() const { return Err.get(); }

  // This record's code, status and message around another error.
  Error Wrap(const Error& inner, std::source_location where = std::source_location::current()) const;

  Error Copy() const;
  bool Equal(const Error* other) const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The record's time, procedure and host are stamped from the clock, the calling function and the
// machine. A status outside 200..511 becomes 500.
Error New(const Code& code, std::string message, std::source_location where = std::source_location::current());

// A new record around an inner one. A wrapped Error lends the new record its code, status and time,
// so a chain of wraps carries the innermost record's own.
Error Wrap(const Error& inner, const Code& code, std::string message,
           std::source_location where = std::source_location::current());
Error Wrap(const std::optional<Error>& inner, const Code& code, std::string message,
           std::source_location where = std::source_location::current());
// Wraps an outside failure: the inner record holds only its text as "message".
Error WrapForeign(Foreign foreign, const Code& code, std::string message,
                  std::source_location where = std::source_location::current());
Error Wrap(const std::exception& e, const Code& code, std::string message,
           std::source_location where = std::source_location::current());
Error Wrap(std::error_code ec, const Code& code, std::string message,
           std::source_location where = std::source_location::current());

// "invalid <object> <field>: <value>" as "InvalidValue".
template <class T>
Error Validation(std::string_view object, std::string_view field, const T& value,
                 std::source_location where = std::source_location::current()) {
  return New(ErrInvalidValue, fmt::format("invalid {} {}: {}", object, field, value), where);
}

// None while the context is live; else "ContextCanceled", "ContextTimeout" or "ContextTerminated".
std::optional<Error> Context(const request::Context& ctx,
                             std::source_location where = std::source_location::current());

// Whether the error's text (an Error's JSON) holds the given text.
bool ErrorHas(const Error* err, std::string_view text);
bool ErrorHas(const std::optional<Error>& err, std::string_view text);

// The procedure name of a source location: "package.Type.Function" without the project prefix.
std::string ProcedureName(const std::source_location& where);
// The machine's host name, read once.
const std::string& HostName();

}  // namespace dravik::errors

template <>
struct fmt::formatter<dravik::errors::Error> : fmt::formatter<std::string_view> {
  auto format(const dravik::errors::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
