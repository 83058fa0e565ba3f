// One gateway operation around one library call: the library client of the context's account, the
// client span, the classification of the library's failure and the counters.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "lumbra/client.h"
#include "lumbra/detail/telemetry.h"
#include "request/context.h"

namespace dravik::lumbra {

// The operation's own rows of the classification; none: the general failure.
using Rows = std::function<std::optional<errors::Error>(const tolvarkit::Error& err)>;

// An error of the code and message around the library's failure.
errors::Error wrapLibrary(const tolvarkit::Error& err, const errors::Code& code, std::string message);

class operation {
 public:
  operation(Client& gateway, const request::Context& ctx, std::string_view name, std::string statement);
  ~operation();
  operation(const operation&) = delete;
  operation& operator=(const operation&) = delete;

  // Chooses the library client and opens the span; the client's error is the operation's, with
  // no span and no count.
  errors::Status Start();
  TolvarClient& Library() { return *lib_; }
  // The context of the library call: the span's.
  const request::Context& CallContext() const { return callCtx_; }
  const std::string& Statement() const { return statement_; }

  // A passed deadline or cancellation counts a time-out "in" the API and answers the request
  // context's own error, or the general failure while the request is still live; then the
  // operation's rows; then "Database" with the general message, around the failure.
  errors::Error Fail(const tolvarkit::Error& err, const Rows& rows, std::string_view general);
  void Count(std::string_view metric, std::string_view in = {}, std::string_view units = {});
  void Succeeded() { Count("lumbra_requests"); }

 private:
  Client& g_;
  request::Context ctx_;
  std::string name_;
  std::string statement_;
  std::shared_ptr<stats::Telemetry> tel_;
  std::shared_ptr<TolvarClient> lib_;
  request::Context callCtx_;
  Finisher finish_;
};

}  // namespace dravik::lumbra
