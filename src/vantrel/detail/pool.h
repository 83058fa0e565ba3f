// The process-wide pool of transports, one per peer and CN map, built on first use and kept.
#pragma once

#include <memory>
#include <string_view>

#include "logger/logger.h"
#include "vantrel/client.h"

namespace dravik::vantrel::detail {

std::shared_ptr<HTTPClient> PoolGet(std::string_view addr, std::shared_ptr<const ClusterCNs> cns,
                                    const std::shared_ptr<logger::Logger>& log);

// Whether the error, or one it wraps, is a cancellation or an expired deadline.
bool IsContextFailure(const errors::Error& err);

}  // namespace dravik::vantrel::detail
