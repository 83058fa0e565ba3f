// The client's contract over a scripted protocol client: which failures become which errors.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "cache/cache.h"

namespace dravik::cache {
namespace {

// Each method counts the call, keeps its deadline and returns the result a test has set, whatever
// the key. Unless changed, a get misses while sets and deletes succeed.
class ScriptedProtocol final : public MemcacheClientNoContext {
 public:
  ProtocolResult<std::optional<ProtocolItem>> getResult = std::unexpected(ProtocolError{ProtocolErrc::CacheMiss, "miss"});
  ProtocolStatus setResult;
  ProtocolStatus deleteResult;
  int calls = 0;
  // Filled even when the set is scripted to fail, so an empty value proves that no item reached
  // the protocol.
  std::optional<ProtocolItem> lastSet;
  Deadline lastDeadline;

  ProtocolStatus Delete(std::string_view, Deadline d) override {
    ++calls;
    lastDeadline = d;
    return deleteResult;
  }
  ProtocolResult<std::optional<ProtocolItem>> Get(std::string_view, Deadline d) override {
    ++calls;
    lastDeadline = d;
    return getResult;
  }
  ProtocolStatus Set(const ProtocolItem& item, Deadline d) override {
    ++calls;
    lastDeadline = d;
    lastSet = item;
    return setResult;
  }
};

struct ClientFixture : ::testing::Test {
  // Must stay above the client, which is initialized from it. Each test gets a fresh pair, so a
  // client that has lost its servers never carries over into another test.
  std::shared_ptr<ScriptedProtocol> proto = std::make_shared<ScriptedProtocol>();
  Client client{proto, nullptr};
  request::Context ctx;
};

// Compares the code and the outermost message only; the wrapped cause is checked separately
// through ErrorHas.
void expectError(const errors::Error& err, const errors::Code& code, std::string_view message) {
  EXPECT_TRUE(err.Is(code)) << err.Text();
  EXPECT_EQ(err.Msg, message);
}

TEST(ClientWithoutServers, EveryCallFails) {
  // A null protocol client stands for having no servers: each call has to report that instead of
  // using the pointer.
  Client client(nullptr, nullptr);
  request::Context ctx;
  auto got = client.Get(ctx, "k");
  ASSERT_FALSE(got);
  expectError(got.error(), errors::ErrCache, "no memcache servers connected");
  auto set = client.Set(ctx, Item{"k", "v"});
  ASSERT_FALSE(set);
  expectError(set.error(), errors::ErrCache, "no memcache servers connected");
  auto del = client.Delete(ctx, "k");
  ASSERT_FALSE(del);
  expectError(del.error(), errors::ErrCache, "no memcache servers connected");
}

TEST_F(ClientFixture, EndedContextFailsBeforeTheCall) {
  auto [cancelled, cancel] = ctx.WithCancel();
  cancel();
  auto got = client.Get(cancelled, "k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errors::ErrContextCanceled));
  ASSERT_FALSE(client.Set(cancelled, Item{"k", "v"}));
  // A timeout of zero has already passed when the call starts, so the test gets the timeout error
  // without sleeping.
  auto [expired, cancel2] = ctx.WithTimeout(std::chrono::nanoseconds(0));
  auto del = client.Delete(expired, "k");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(errors::ErrContextTimeout));
  // Covers all three calls above: the context is checked before anything is sent.
  EXPECT_EQ(proto->calls, 0);
}

TEST_F(ClientFixture, GetOutcomes) {
  // Relies on the scripted default, a miss, which is reported as not found and so can be told
  // apart from a failing cache.
  auto miss = client.Get(ctx, "k");
  ASSERT_FALSE(miss);
  expectError(miss.error(), errors::ErrNotFound, "key was not found in cache");
  EXPECT_EQ(miss.error().Status, 404);

  proto->getResult = std::unexpected(ProtocolError{ProtocolErrc::Network, "memcache: read: connection reset"});
  auto failed = client.Get(ctx, "k");
  ASSERT_FALSE(failed);
  expectError(failed.error(), errors::ErrCache, "unable to get cache item");
  EXPECT_TRUE(errors::ErrorHas(&failed.error(), "connection reset"));

  // A successful reply that holds no item isn't a miss; it becomes a cache error, so callers don't
  // take it for an absent key.
  proto->getResult = std::optional<ProtocolItem>{};
  auto null = client.Get(ctx, "k");
  ASSERT_FALSE(null);
  expectError(null.error(), errors::ErrCache, "null response received from memory cache");

  // The value has a zero byte in the middle and is built with its length, so cutting it at the
  // zero would leave 1 byte of 3 and fail the comparison.
  proto->getResult = std::optional<ProtocolItem>{ProtocolItem{"k", std::string("v\0w", 3), 7, 60, 99}};
  auto hit = client.Get(ctx, "k");
  ASSERT_TRUE(hit) << hit.error().Text();
  EXPECT_EQ(hit->Key, "k");
  EXPECT_EQ(hit->Value, std::string("v\0w", 3));
  EXPECT_EQ(hit->Flags, 7u);
  EXPECT_EQ(hit->Expiration, 60);
  EXPECT_EQ(hit->casid, 99u);
}

TEST_F(ClientFixture, SetCopiesAllFieldsAndWrapsFailures) {
  // Flags, expiration and casid all differ, so a swapped or dropped field would show.
  ASSERT_TRUE(client.Set(ctx, Item{"k", "value", 3, -1, 12}));
  ASSERT_TRUE(proto->lastSet);
  EXPECT_EQ(proto->lastSet->Key, "k");
  EXPECT_EQ(proto->lastSet->Value, "value");
  EXPECT_EQ(proto->lastSet->Flags, 3u);
  EXPECT_EQ(proto->lastSet->Expiration, -1);
  EXPECT_EQ(proto->lastSet->casid, 12u);

  proto->setResult = std::unexpected(ProtocolError{ProtocolErrc::NotStored, "memcache: item not stored"});
  auto failed = client.Set(ctx, Item{"k", "v"});
  ASSERT_FALSE(failed);
  expectError(failed.error(), errors::ErrCache, "unable to set cache item");
}

TEST_F(ClientFixture, DeleteOfAnAbsentKeySucceeds) {
  // The key being gone is what a delete is after, so a miss counts as success, while the timeout
  // below is still an error.
  proto->deleteResult = std::unexpected(ProtocolError{ProtocolErrc::CacheMiss, "memcache: cache miss"});
  EXPECT_TRUE(client.Delete(ctx, "k"));
  proto->deleteResult = std::unexpected(ProtocolError{ProtocolErrc::Timeout, "memcache: read: i/o timeout"});
  auto failed = client.Delete(ctx, "k");
  ASSERT_FALSE(failed);
  expectError(failed.error(), errors::ErrCache, "unable to delete from cache");
}

// A set whose call times out may still be carried out when a stalled server resumes, after a
// delete that followed it: no item is sent while the servers are unreachable.
TEST_F(ClientFixture, NoItemIsSentFromACallThatTimedOutUntilTheServersAnswerAgain) {
  const auto timeout = std::unexpected(ProtocolError{ProtocolErrc::Timeout, "memcache: read: i/o timeout"});
  // Each entry scripts the timeout for one kind of call and then makes that call, since any of the
  // three can be the one that finds the servers unreachable.
  const std::pair<const char*, std::function<void()>> losses[] = {
      {"get", [&] { proto->getResult = timeout; (void)client.Get(ctx, "k"); }},
      {"delete", [&] { proto->deleteResult = timeout; (void)client.Delete(ctx, "k"); }},
      {"set", [&] { proto->setResult = timeout; (void)client.Set(ctx, Item{"k", "first"}); }},
  };
  // One client goes through all three rounds, so each round has to end with the servers reachable
  // again for the next to start properly.
  for (const auto& [call, lose] : losses) {
    SCOPED_TRACE(call);
    lose();
    // From here the protocol would accept an item, so the failure that follows can come only from
    // the client holding it back.
    proto->setResult = {};
    // Needed for the "set" round, whose timed-out call has already recorded "first".
    proto->lastSet.reset();
    auto skipped = client.Set(ctx, Item{"k", "stale"});
    ASSERT_FALSE(skipped);
    expectError(skipped.error(), errors::ErrCache, "unable to set cache item");
    EXPECT_FALSE(proto->lastSet) << "an item went out to an unreachable server";

    // Any answer, a miss included, shows the servers reachable again.
    proto->getResult = std::unexpected(ProtocolError{ProtocolErrc::CacheMiss, "miss"});
    proto->deleteResult = {};
    (void)client.Get(ctx, "k");
    // The get before this was answered with a miss, and that is enough for items to be sent again.
    EXPECT_TRUE(client.Set(ctx, Item{"k", "fresh"}));
    ASSERT_TRUE(proto->lastSet);
    EXPECT_EQ(proto->lastSet->Value, "fresh");
  }
}

TEST_F(ClientFixture, TheRequestDeadlineReachesTheProtocol) {
  auto [timed, cancel] = ctx.WithTimeout(std::chrono::seconds(30));
  (void)client.Get(timed, "k");
  ASSERT_TRUE(proto->lastDeadline);
  // The protocol gets the same point in time the context holds, not a remaining duration worked
  // out again.
  EXPECT_EQ(*proto->lastDeadline, *timed.Deadline());
  (void)client.Get(ctx, "k");
  // The second get has no deadline and overwrites the recorded one, so an empty value shows that
  // none was made up or kept from the call before.
  EXPECT_FALSE(proto->lastDeadline);
}

}  // namespace
}  // namespace dravik::cache
