// The logging interface that every service, store and client receives. A caller turns a message,
// an optional error and optional data fields into an entry; the concrete logger (Log) queues it for
// its writer tasks. The null logger stands in wherever no logger was given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "errors/errors.h"
#include "json/json.h"
#include "request/context.h"

namespace dravik::logger {

// Levels: an entry is written when its level is at most the logger's.
inline constexpr unsigned LvlNone = 0;
inline constexpr unsigned LvlFatal = 1;
inline constexpr unsigned LvlError = 2;
inline constexpr unsigned LvlWarn = 3;
inline constexpr unsigned LvlInfo = 4;
inline constexpr unsigned LvlDebug = 5;

// Log types: the main log and the access log.
inline constexpr unsigned LogError = 0;
inline constexpr unsigned LogAccess = 1;

inline constexpr std::int64_t MB = 1048576;

// Data fields of an entry; a std::map keeps the keys in ascending byte order, as lines show them.
using Data = std::map<std::string, json::Value>;

// An error of another kind than the error record, known only by its text.
struct PlainError {
  std::string text;
};

// The error a caller hands to a write: none, an error record or a plain error. It only refers to
// the caller's value for the duration of the call; the entry takes its own copy once the level
// test has passed.
class ErrorArg {
 public:
  ErrorArg() = default;
  ErrorArg(std::nullopt_t) {}
  ErrorArg(const errors::Error& record) : record_(&record) {}
  ErrorArg(const std::optional<errors::Error>& record) : record_(record ? &*record : nullptr) {}
  ErrorArg(const PlainError& plain) : plain_(&plain) {}

  const errors::Error* Record() const { return record_; }
  const PlainError* Plain() const { return plain_; }
  bool Empty() const { return record_ == nullptr && plain_ == nullptr; }

 private:
  const errors::Error* record_ = nullptr;
  const PlainError* plain_ = nullptr;
};

// Where the main log's entries leave the process (the brisq publisher implements it).
class BRISQPublisher {
 public:
  virtual ~BRISQPublisher() = default;
  virtual errors::Status Pub(const request::Context& ctx, std::string_view exchange, std::string_view route,
                             std::string_view payload) = 0;
};

namespace detail {
template <class T>
inline constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
void appendOperand(std::string& out, const T& operand) {
  if constexpr (std::is_pointer_v<T> && isText<T>) {
    if (operand != nullptr) out += operand;
  } else if constexpr (isText<T>) {
    out += std::string_view(operand);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", operand);
  }
}
}  // namespace detail

// The operands' default text forms joined, with a blank between two neighbouring operands only
// when neither of them is a text: Sprint("id", 5, 6, "x") is "id5 6x". An error record's text is
// its JSON.
template <class... A>
std::string Sprint(const A&... operands) {
  std::string out;
  bool previousIsText = true;
  (
      [&] {
        constexpr bool text = detail::isText<A>;
        if (!previousIsText && !text) out += ' ';
        detail::appendOperand(out, operands);
        previousIsText = text;
      }(),
      ...);
  (void)previousIsText;  // unread when there are no operands
  return out;
}

class Logger {
 public:
  virtual ~Logger() = default;

  // Whether an entry of the level would be written; a write builds nothing when it would not.
  virtual bool Enabled(unsigned level) const = 0;
  // Queues an entry whose message is made; publish false keeps it out of the message queue.
  virtual void Emit(const request::Context& ctx, unsigned level, ErrorArg err, const Data* data,
                    std::string message, bool publish) = 0;

  // The message is the operands' text (Sprint).
  template <class... A>
  void Write(const request::Context& ctx, unsigned level, ErrorArg err, const Data* data, const A&... operands) {
    if (Enabled(level)) Emit(ctx, level, err, data, Sprint(operands...), true);
  }
  // The message is formatted with {fmt} from a format written in code.
  template <class... A>
  void Writef(const request::Context& ctx, unsigned level, ErrorArg err, const Data* data,
              fmt::format_string<A...> format, A&&... args) {
    if (Enabled(level)) emitFormatted(ctx, level, err, data, fmt::string_view(format), fmt::make_format_args(args...), true);
  }
  // As Writef, but the entry is never published (the publisher's own lines use it).
  template <class... A>
  void WriteNoBRISQf(const request::Context& ctx, unsigned level, ErrorArg err, const Data* data,
                     fmt::format_string<A...> format, A&&... args) {
    if (Enabled(level)) emitFormatted(ctx, level, err, data, fmt::string_view(format), fmt::make_format_args(args...), false);
  }

  // Shortcuts with a background context, no error and no data.
  template <class... A>
  void Debug(const A&... operands) {
    Write(request::Context(), LvlDebug, {}, nullptr, operands...);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> format, A&&... args) {
    Writef(request::Context(), LvlDebug, {}, nullptr, format, std::forward<A>(args)...);
  }
  void Error(std::string_view text) { Write(request::Context(), LvlError, {}, nullptr, text); }
  template <class... A>
  void Errorf(fmt::format_string<A...> format, A&&... args) {
    Writef(request::Context(), LvlError, {}, nullptr, format, std::forward<A>(args)...);
  }
  template <class... A>
  void Info(const A&... operands) {
    Write(request::Context(), LvlInfo, {}, nullptr, operands...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> format, A&&... args) {
    Writef(request::Context(), LvlInfo, {}, nullptr, format, std::forward<A>(args)...);
  }
  template <class... A>
  void Print(const A&... operands) {
    Write(request::Context(), LvlInfo, {}, nullptr, operands...);
  }
  template <class... A>
  void Printf(fmt::format_string<A...> format, A&&... args) {
    Writef(request::Context(), LvlInfo, {}, nullptr, format, std::forward<A>(args)...);
  }
  template <class... A>
  void Warn(const A&... operands) {
    Write(request::Context(), LvlWarn, {}, nullptr, operands...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> format, A&&... args) {
    Writef(request::Context(), LvlWarn, {}, nullptr, format, std::forward<A>(args)...);
  }

 private:
  void emitFormatted(const request::Context& ctx, unsigned level, ErrorArg err, const Data* data,
                     fmt::string_view format, fmt::format_args args, bool publish);
};

}  // namespace dravik::logger
