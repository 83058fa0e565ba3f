// Where an aggregator passes requests on to an agent that connected out to it.
#pragma once

#include <optional>
#include <string_view>

#include "toolkit/host_port.h"
#include "vantrel/documents.h"

namespace dravik::vantrel {

// The proxy address of the first reverse connection of the agent with the CN ("tavo/" and the CN)
// that splits at its last colon into host and port; "0.0.0.0" stands for the aggregator's own
// host, and brackets around an IPv6 host are dropped. None when the aggregator lists no such
// connection.
std::optional<toolkit::HostPort> ReverseEndpoint(const Reverses& reverses, std::string_view cn,
                                                 std::string_view aggregatorHost);

}  // namespace dravik::vantrel
