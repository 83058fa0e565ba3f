// An entry a route will read once its caller's account is known, read beside the authentication
// stage's own read of the account's record (GetReadingAhead), or beside the read of the caller's
// credentials when the account they named last time keys an entry on the same server: the route's
// read then costs no round trip of its own. The kept outcome is handed to the route's Get of the same key, which counts and
// traces it then, as the call it stands for, over the time the shared round trip took.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

  // The route's key for the account (worked out once per account); none once withdrawn.
  std::optional<std::string> KeyFor(std::int32_t accountID);
  // The entry read ahead so far, if one was.
  std::optional<std::string> ReadKey();
  void Keep(Kept kept, bool readAhead);
  // The outcome kept for the key, handed out once: a second read of the key goes to the server.
  std::optional<Kept> Take(std::string_view key);
  // Notes the request's first read (of its caller's credentials, before the account is known) and
  // tells whether this is it; First gives its key's hash.
  bool NoteFirst(std::uint32_t keyHash);
  std::optional<std::uint32_t> First();
  // Withdraws the offer: the route that made it is done, and the request its function reads too.
  void Close();

 private:
  std::mutex mu_;
  KeyOf keyOf_;
  std::optional<std::pair<std::int32_t, std::optional<std::string>>> keyed_;
  std::optional<std::string> read_;
  std::optional<std::uint32_t> first_;
  std::vector<Kept> kept_;
};

inline constexpr request::Key<std::shared_ptr<ReadAhead>> CtxKeyReadAhead{"cache_read_ahead"};

// The context's read-ahead, or none.
ReadAhead* ReadAheadOf(const request::Context& ctx);

}  // namespace dravik::cache
