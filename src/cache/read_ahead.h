// An entry a route will read once its caller's account is known, read beside the authentication
// stage's own read of the account's record (GetReadingAhead): the route's read then costs no round
// trip of its own. The kept outcome is handed to the route's Get of the same key, which counts and
// traces it then, as the call it stands for, over the time the shared round trip took.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/protocol.h"
#include "request/context.h"
#include "stats/tracer/values.h"

namespace dravik::cache {

class ReadAhead {
 public:
  // The route's key for the account; none when the request will read no entry.
  using KeyOf = std::function<std::optional<std::string>(std::int32_t accountID)>;

  struct Kept {
    std::string key;
    ProtocolResult<std::optional<ProtocolItem>> got;
    tracer::Time start, end;
  };

  explicit ReadAhead(KeyOf keyOf) : keyOf_(std::move(keyOf)) {}

  // The key to read for the account, asked once: later reads of account records (a miss path
  // asks again) read nothing beside.
  std::optional<std::string> TakeKey(std::int32_t accountID);
  void Keep(Kept kept);
  // The outcome kept for the key, handed out once: a second read of the key goes to the server.
  std::optional<Kept> Take(std::string_view key);
  // Withdraws the offer: the route that made it is done, and the request its function reads too.
  void Close();

 private:
  std::mutex mu_;
  KeyOf keyOf_;
  std::vector<Kept> kept_;
};

inline constexpr request::Key<std::shared_ptr<ReadAhead>> CtxKeyReadAhead{"cache_read_ahead"};

// The context's read-ahead, or none.
ReadAhead* ReadAheadOf(const request::Context& ctx);

}  // namespace dravik::cache
