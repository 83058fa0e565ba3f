// What the bundle save and the bundle delete share: the deadline each of their steps gets, the
// rule-set groups gathered once each, and the account's cache entries dropped after a change.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "logger/logger.h"
#include "request/context.h"

namespace dravik::check::detail {

// The server time-out; 30 seconds when it is set to 0.
std::chrono::nanoseconds stepTimeout();

// Appends the groups not yet in the list, in their order.
void addGroups(std::vector<std::int32_t>& into, const std::vector<std::int32_t>& groups);

// Deletes the account's two cache entries (by id, then by URL name) so its next read comes from
// the database; a failure is logged as a warning and otherwise ignored. Without a cache, nothing.
void invalidateAccountCache(cache::MemcacheClient* mc, logger::Logger& log, const request::Context& ctx,
                            std::string_view procedure, std::int32_t accountID, const std::string& accountURL);

}  // namespace dravik::check::detail
