// The built-in defaults of each settings area, written into the default layer when the store is
// first used (and again by ResetStore).
#pragma once

#include <span>
#include <string_view>

namespace dravik::config::detail {

struct KeyDefault {
  std::string_view key;
  std::string_view value;
};

std::span<const KeyDefault> ServiceDefaults();  // service, listeners, proxy, logging, statistics, tracing
std::span<const KeyDefault> AuthDefaults();     // tokens, sign-in, web, access lists, LDAP
std::span<const KeyDefault> SQLDefaults();      // SQL database and memcache
std::span<const KeyDefault> MQDefaults();       // message queues and brisq
std::span<const KeyDefault> LumbraDefaults();   // time-series client and broker agents
std::span<const KeyDefault> CheckEmailDefaults();  // checks and e-mail

}  // namespace dravik::config::detail
