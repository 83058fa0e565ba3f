// Request-context helpers shared by the proxy's handler and its hooks: node choice, the values
// read for paths, logs and counters, and the request URL kept for a retry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "server/http.h"
#include "server/proxy/inspect.h"

namespace dravik::stats {
class Telemetry;
}

namespace dravik::server::proxy {

// Takes the node at an index chosen by the clock out of the list (which must not be empty).
std::string takeNode(std::vector<std::string>& nodes);
// The decimal account id of the context, empty without one.
std::string accountText(const request::Context& ctx);
// The decimal time-series cluster id of the context, or "none".
std::string clusterTag(const request::Context& ctx);
// The proxied operation of the context, or "unknown".
std::string operationOrUnknown(const request::Context& ctx);
// Raises the counter with kind "proxy" and the cluster tag; nothing without telemetry.
void count(const std::shared_ptr<stats::Telemetry>& tel, const request::Context& ctx, const Count& c);
// The request URL as text: the escaped path and the query.
std::string requestURLText(const Request& r);
// Puts a URL stored by requestURLText back on the request.
void restoreRequestURL(Request& r, std::string_view url);
// Whether the failure is, or wraps, the end of a request context.
bool isContextFailure(const errors::Error& e);

}  // namespace dravik::server::proxy
