/*
 * Builds errors that wrap a cause or mark a context's ending, and finds that mark by walking the
 * causes from the outermost inward.
 */
#include "tolvarkit/error.h"

namespace tolvarkit {

Error Error::Wrap(std::string_view message, Error cause) {
  std::string text(message);
  text += ": ";
  // Read before the cause is moved away below.
  text += cause.Text();
  return Error(std::move(text), std::move(cause));
}

Error Error::FromContext(ContextEnd end) {
  Error err(end == ContextEnd::Canceled ? "context canceled" : "context deadline exceeded");
  err.context_ = end;
  return err;
}

ContextEnd Error::Context() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->context_ != ContextEnd::None) return e->context_;
  }
  return ContextEnd::None;
}

}  // namespace tolvarkit
