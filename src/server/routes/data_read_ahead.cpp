/*
 * Places a read-ahead, built around the route's key function, in the request's context and closes
 * it when the owning ResultReadAhead is destroyed.
 */
#include "cache/read_ahead.h"
#include "server/http.h"
#include "server/routes/data.h"

namespace dravik::server {

ResultReadAhead::ResultReadAhead(Request& r, std::function<std::optional<std::string>(std::int32_t accountID)> keyOf)
    : ahead_(std::make_shared<cache::ReadAhead>(std::move(keyOf))) {
  r.Ctx = r.Ctx.WithValue(cache::CtxKeyReadAhead, ahead_);
}

ResultReadAhead::~ResultReadAhead() { ahead_->Close(); }

}  // namespace dravik::server
