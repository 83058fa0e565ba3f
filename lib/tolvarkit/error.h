// The failure of a tolvarkit operation: a plain lower-case text, as the library's callers expect,
// which may keep the error it wraps, says whether it is the caller's context ending, and may be the
// database's own refusal of a query. The library stands alone; its callers wrap these texts into
// their own error records.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tolvarkit {

struct ZELKError;
struct PromQLError;

// How a caller's context ended, when an error is that ending.
enum class ContextEnd { None, Canceled, DeadlineExceeded };

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A finished text that wraps another error, which stays reachable through Cause.
  Error(std::string text, Error cause) : text_(std::move(text)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // "<message>: <cause's text>", keeping the cause.
  static Error Wrap(std::string_view message, Error cause);
  // "context canceled" or "context deadline exceeded", marked as the context's own error.
  static Error FromContext(ContextEnd end);
  // The database's refusal; the text is the record's JSON form.
  static Error FromZELK(ZELKError zelk);
  static Error FromPromQL(PromQLError promql);

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }
  // The context's ending when this error or one it wraps is that ending; None otherwise.
  ContextEnd Context() const;
  bool IsCanceled() const { return Context() == ContextEnd::Canceled; }
  bool IsDeadlineExceeded() const { return Context() == ContextEnd::DeadlineExceeded; }
  // The record when this very error is the database's refusal (not one it wraps), else null.
  const ZELKError* ZELK() const { return zelk_.get(); }
  const PromQLError* PromQL() const { return promql_.get(); }

  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  ContextEnd context_ = ContextEnd::None;
  std::shared_ptr<const ZELKError> zelk_;
  std::shared_ptr<const PromQLError> promql_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

}  // namespace tolvarkit
