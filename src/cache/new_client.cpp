/*
 * Wires the configured servers, time-out and fill expiration into a cache client; callers must
 * handle the null returned when the server list is not accepted.
 */
#include <memory>

#include "cache/cache.h"
#include "cache/protocol_client.h"
#include "cache/server_list.h"
#include "config/keys_sql.h"

namespace dravik::cache {

std::shared_ptr<Client> NewClient(std::shared_ptr<stats::Telemetry> tel) {
  auto servers = std::make_shared<ServerList>();
  if (!servers->SetServers(config::CacheServers())) return nullptr;
  ProtocolOptions options;
  // Zero or less becomes 100 ms in ProtocolClient.
  options.Timeout = config::CacheTimeout();
  return std::make_shared<Client>(std::make_shared<ProtocolClient>(std::move(servers), options), std::move(tel),
                                  config::CacheFillExpiration());
}

}  // namespace dravik::cache
