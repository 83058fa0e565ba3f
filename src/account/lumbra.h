// The account service's view of the time-series gateway: the one operation it calls, a ZELK query
// answered in the DF4 form.
#pragma once

#include "lumbra/zelk.h"
#include "request/context.h"

namespace dravik::account {

class Lumbra {
 public:
  virtual ~Lumbra() = default;
  // The answer's response may still be in the hands of the gateway's cache writer: callers only
  // read it.
  virtual lumbra::ZELKAnswer GetZELKQuery(const request::Context& ctx, const lumbra::ZELKQuery* query) = 0;
};

}  // namespace dravik::account
