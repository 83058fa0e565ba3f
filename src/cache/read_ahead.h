// What a request will read once its caller's account is known: the account's record the
// authentication stage reads (GetReadingAhead) and an entry the route offers. The entry is read
// beside the record; both are read beside the caller's credentials when the account these named
// last time keys them (on whichever servers hold them, every command sent before a reply is read):
// the later reads then cost no round trip of their own. A kept outcome is handed to the Get of the
// same key, which counts and traces it then, as the call it stands for, over the time the shared
// round trip took.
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

  // The account's record the authentication stage reads.
  using RecordOf = std::string (*)(std::int32_t accountID);

  explicit ReadAhead(KeyOf keyOf = nullptr) : keyOf_(std::move(keyOf)) {}

  void ExpectRecord(RecordOf recordOf);
  // The record the stage will read for the account; none when it reads none.
  std::optional<std::string> RecordFor(std::int32_t accountID);

  // The route's key for the account (worked out once per account); none once withdrawn.
  std::optional<std::string> KeyFor(std::int32_t accountID);
  // The entry read ahead so far, if one was.
  std::optional<std::string> ReadKey();
  void Keep(Kept kept, bool readAhead);
  // The outcome kept for the key, handed out once: a second read of the key goes to the server.
  std::optional<Kept> Take(std::string_view key);
  bool Holds(std::string_view key);
  // Notes the request's first read (of its caller's credentials, before the account is known):
  // its key's hash when this is it.
  std::optional<std::uint32_t> NoteFirst(std::string_view key);
  // The account is known: no later read is the first. Gives the first read's key hash, if one was.
  std::optional<std::uint32_t> AccountKnown();
  // Withdraws the offer: the route that made it is done, and the request its function reads too.
  void Close();

 private:
  std::mutex mu_;
  KeyOf keyOf_;
  RecordOf recordOf_ = nullptr;
  std::optional<std::pair<std::int32_t, std::optional<std::string>>> keyed_;
  std::optional<std::string> read_;
  std::optional<std::uint32_t> first_;
  bool firstDone_ = false;
  std::vector<Kept> kept_;
};

inline constexpr request::Key<std::shared_ptr<ReadAhead>> CtxKeyReadAhead{"cache_read_ahead"};

// The context's read-ahead, or none.
ReadAhead* ReadAheadOf(const request::Context& ctx);
// The context with a read-ahead (its own, else a new one) that expects the account's record.
request::Context ExpectingRecord(request::Context ctx, ReadAhead::RecordOf recordOf);

}  // namespace dravik::cache
