/*
 * Frames one library call. Start picks the client and opens the span, the caller makes the call
 * and reports its outcome through Fail or the counters, and the destructor closes the span. Start
 * must have succeeded before Library or CallContext is used, since it fills what they return.
 */
#include "lumbra/detail/operation.h"

namespace dravik::lumbra {

errors::Error wrapLibrary(const tolvarkit::Error& err, const errors::Code& code, std::string message) {
  return errors::WrapForeign(errors::Foreign{err.Text(), {}}, code, std::move(message));
}

operation::operation(Client& gateway, const request::Context& ctx, std::string_view name, std::string statement)
    : g_(gateway), ctx_(ctx), name_(name), statement_(std::move(statement)) {}

operation::~operation() {
  // Empty when Start failed or was not called.
  if (finish_) finish_();
}

errors::Status operation::Start() {
  auto lib = g_.client(ctx_);
  if (!lib) return std::unexpected(std::move(lib.error()));
  lib_ = std::move(*lib);
  tel_ = g_.fields().tel;
  auto [callCtx, finish] = startLumbraSpan(ctx_, tel_, name_, statement_);
  callCtx_ = std::move(callCtx);
  finish_ = std::move(finish);
  return {};
}

errors::Error operation::Fail(const tolvarkit::Error& err, const Rows& rows, std::string_view general) {
  if (err.Context() != tolvarkit::ContextEnd::None) {
    Count("lumbra_timeouts", "api");
    if (auto ended = errors::Context(ctx_)) return *ended;
  } else if (rows) {
    // Rows are asked only about failures that are not the end of a context: a time-out on a
    // request that is still live skips them and gets the general failure.
    if (auto own = rows(err)) return *own;
  }
  return wrapLibrary(err, errors::ErrDatabase, std::string(general));
}

void operation::Count(std::string_view metric, std::string_view in, std::string_view units) {
  countLumbra(tel_.get(), ctx_, metric, name_, units, in);
}

}  // namespace dravik::lumbra
