// Request and response headers of the time-series proxy: the limits a node is asked to keep, the
// caller's credentials that never leave the server, and the hop-by-hop fields no hop passes on.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "server/http.h"

namespace dravik::server::proxy {

inline constexpr std::string_view HeaderAdvisoryLimit = "X-Tolvar-Advisory-Limit";
inline constexpr std::string_view HeaderTolvarTimeout = "X-Tolvar-Timeout";
inline constexpr std::string_view HeaderResultCountIsEstimate = "X-Tolvar-Search-Result-Count-Is-Estimate";

// The advisory limit sent to the node: the caller's first value when it is a decimal number from
// 1 to 10000, else "10000".
std::string AdvisoryLimit(const Headers& header);

// The time-out sent to the node: the caller's first value when it reads as a duration strictly
// shorter than the time-series time-out, else that time-out less one second (the time-out itself
// when it is one second or less), as duration text.
std::string TolvarTimeout(const Headers& header, std::chrono::nanoseconds lumbraTimeout);

// Removes the caller's credentials (API token, Authorization, cookies, share id): the node is trusted with
// the identity the authentication stage set, never with what proves it.
void RemoveCredentials(Headers& header);

// Removes the hop-by-hop fields and every field the "Connection" field names.
void RemoveHopByHop(Headers& header);

// Appends the caller's IP address (taken from "ip:port" or "[ip]:port") to "X-Forwarded-For".
void AppendForwardedFor(Headers& header, std::string_view remoteAddr);

}  // namespace dravik::server::proxy
