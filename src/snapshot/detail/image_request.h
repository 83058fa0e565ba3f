// One GET of the image service's address, with no headers of our own, bounded by the request's
// remaining time and a connect time-out.
#pragma once

#include <string>

#include "errors/errors.h"
#include "request/context.h"

namespace dravik::snapshot::detail {

struct ImageAnswer {
  long Status = 0;
  std::string StatusLine{};  // the code and its reason phrase ("201 Created")
  std::string Body{};
};

// A failure to get an answer; an ended request is its context error.
errors::Result<ImageAnswer> RequestImage(const request::Context& ctx, const std::string& url);

}  // namespace dravik::snapshot::detail
