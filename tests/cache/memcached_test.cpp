// The protocol client and the system's client against the real memcached servers of the test run.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/cache.h"
#include "cache/protocol_client.h"
#include "cache/read_ahead.h"
#include "config/keys_sql.h"
#include "config/store.h"
#include "support/services.h"

namespace dravik::cache {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ServerList> listOf(const std::vector<std::string>& servers) {
  auto list = std::make_shared<ServerList>();
  auto status = list->SetServers(servers);
  EXPECT_TRUE(status) << (status ? "" : status.error().Text());
  return list;
}

Client clientOf(const std::vector<std::string>& servers, std::chrono::nanoseconds timeout = 1s) {
  return Client(std::make_shared<ProtocolClient>(listOf(servers), ProtocolOptions{.Timeout = timeout}), nullptr);
}

// A key no other test run has used.
std::string uniqueKey(std::string_view name) {
  static std::atomic<int> n{0};
  return fmt::format("dravik-test::{}::{}::{}::{}", getpid(), std::chrono::steady_clock::now().time_since_epoch().count(),
                     n++, name);
}

// A loopback listener that accepts connections (through the kernel backlog) and answers what it is
// told to, or nothing at all.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }
  // The next pending connection, or -1 when none is waiting.
  int TryAccept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return -1;
    int c = ::accept(fd_, nullptr, nullptr);
    accepted_.push_back(c);
    return c;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

class Memcached : public ::testing::Test {
 protected:
  std::vector<std::string> servers = testsupport::MemcacheServerList();
  Client client = clientOf(servers);
  request::Context ctx;
};

TEST_F(Memcached, SetGetDeleteRoundTrip) {
  const std::string key = uniqueKey("roundtrip");
  // Bytes that look like protocol lines must come back untouched.
  const std::string value = std::string("a\r\nEND\r\nVALUE x 0 1\r\n\0\xff", 22) + std::string(300000, 'z');
  ASSERT_TRUE(client.Set(ctx, Item{key, value, 0xdeadbeef, 0}));

  auto got = client.Get(ctx, key);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Key, key);
  EXPECT_EQ(got->Value, value);
  EXPECT_EQ(got->Flags, 0xdeadbeefu);
  EXPECT_NE(got->casid, 0u);

  ASSERT_TRUE(client.Delete(ctx, key));
  auto gone = client.Get(ctx, key);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(errors::ErrNotFound));
  EXPECT_TRUE(client.Delete(ctx, key)) << "deleting an absent key is no error";

  ASSERT_TRUE(client.Set(ctx, Item{key, ""}));
  auto empty = client.Get(ctx, key);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Value, "");
}

// The seconds the server gives the key still to live (-1: no expiry), asked with its meta command.
int remainingSeconds(const std::string& server, const std::string& key) {
  const auto colon = server.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(server.substr(colon + 1))));
  std::string line;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string ask = "mg " + key + " t\r\n";
    if (::write(fd, ask.data(), ask.size()) == static_cast<ssize_t>(ask.size())) {
      char c = 0;
      while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    }
  }
  ::close(fd);
  const auto t = line.find(" t");
  EXPECT_TRUE(line.starts_with("HD") && t != std::string::npos) << line;
  return t == std::string::npos ? -2 : std::stoi(line.substr(t + 2));
}

// A reader claims the key it missed before it reads the record; a write that drops the key after
// its commit ends the claim, and the reader's fill then stores nothing, whenever it comes.
TEST_F(Memcached, AFillStoresOnlyUnderTheClaimItTookBeforeReading) {
  const std::string key = uniqueKey("claimed");
  auto lease = client.Lease(ctx, key);
  ASSERT_FALSE(lease.Failure) << lease.Failure->Text();
  ASSERT_NE(lease.Token, 0u);
  auto claimed = client.Get(ctx, key);
  ASSERT_FALSE(claimed) << "a claim is no entry";
  EXPECT_TRUE(claimed.error().Is(errors::ErrNotFound));
  auto second = client.Lease(ctx, key);
  EXPECT_EQ(second.Token, 0u) << "one claim at a time";
  EXPECT_FALSE(second.Failure);
  EXPECT_EQ(client.Fill(ctx, Item{key, "second reader"}, second), false);
  EXPECT_EQ(client.Fill(ctx, Item{key, "read"}, lease), true);
  auto got = client.Get(ctx, key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, "read");

  // Claimed, then dropped by a write: the fill stores nothing, and a later reader's claim is its own.
  ASSERT_TRUE(client.Delete(ctx, key));
  auto before = client.Lease(ctx, key);
  ASSERT_NE(before.Token, 0u);
  ASSERT_TRUE(client.Delete(ctx, key));
  EXPECT_EQ(client.Fill(ctx, Item{key, "read before the write"}, before), false);
  EXPECT_FALSE(client.Get(ctx, key));
  auto after = client.Lease(ctx, key);
  ASSERT_NE(after.Token, 0u);
  EXPECT_EQ(client.Fill(ctx, Item{key, "read before the write"}, before), false) << "another reader's claim";
  EXPECT_EQ(client.Fill(ctx, Item{key, "read after the write"}, after), true);
  EXPECT_EQ(client.Get(ctx, key)->Value, "read after the write");

  // Claimed, then written whole by a writer: the writer's entry stays.
  ASSERT_TRUE(client.Delete(ctx, key));
  auto overtaken = client.Lease(ctx, key);
  ASSERT_TRUE(client.Set(ctx, Item{key, "written"}));
  EXPECT_EQ(client.Fill(ctx, Item{key, "read"}, overtaken), false);
  EXPECT_EQ(client.Get(ctx, key)->Value, "written");

  // An entry the reader cannot use is claimed over as it was read, and not once it has changed.
  auto unusable = client.Get(ctx, key);
  ASSERT_TRUE(unusable);
  ASSERT_TRUE(client.Set(ctx, Item{key, "changed"}));
  EXPECT_EQ(client.Lease(ctx, key, unusable->casid).Token, 0u);
  auto current = client.Get(ctx, key);
  auto replacing = client.Lease(ctx, key, current->casid);
  ASSERT_NE(replacing.Token, 0u);
  EXPECT_EQ(client.Fill(ctx, Item{key, "newer form"}, replacing), true);
  EXPECT_EQ(client.Get(ctx, key)->Value, "newer form");

  // A claim its reader leaves without a fill (the read failed or found nothing) is given back.
  ASSERT_TRUE(client.Delete(ctx, key));
  {
    auto abandoned = client.Lease(ctx, key);
    ASSERT_NE(abandoned.Token, 0u);
  }
  auto next = client.Lease(ctx, key);
  ASSERT_NE(next.Token, 0u) << "the next reader claims at once";
  EXPECT_EQ(client.Fill(ctx, Item{key, "next"}, next), true);
  EXPECT_EQ(client.Get(ctx, key)->Value, "next");

  // A copy without a claim of its own goes only where nothing is: no entry, no claim.
  const auto unclaimed = FillLease::Unclaimed(key);
  EXPECT_EQ(client.Fill(ctx, Item{key, "unclaimed"}, unclaimed), false);
  ASSERT_TRUE(client.Delete(ctx, key));
  auto pending = client.Lease(ctx, key);
  EXPECT_EQ(client.Fill(ctx, Item{key, "unclaimed"}, unclaimed), false);
  ASSERT_TRUE(client.Delete(ctx, key));
  EXPECT_EQ(client.Fill(ctx, Item{key, "unclaimed"}, unclaimed), true);
  EXPECT_EQ(client.Get(ctx, key)->Value, "unclaimed");

  // A copy that replaces goes over an entry, and over a reader's claim, whose fill then stores nothing.
  const auto reload = FillLease::Replacing(key);
  EXPECT_EQ(client.Fill(ctx, Item{key, "reloaded"}, reload), true);
  EXPECT_EQ(client.Get(ctx, key)->Value, "reloaded");
  ASSERT_TRUE(client.Delete(ctx, key));
  auto overwritten = client.Lease(ctx, key);
  ASSERT_NE(overwritten.Token, 0u);
  EXPECT_EQ(client.Fill(ctx, Item{key, "reloaded again"}, reload), true);
  EXPECT_EQ(client.Fill(ctx, Item{key, "read"}, overwritten), false);
  EXPECT_EQ(client.Get(ctx, key)->Value, "reloaded again");
}

// A filled entry lives no longer than the client's fill lifetime, whatever its record asks for; a
// claim no longer than that either. The lifetimes are long enough that no entry runs out between
// its write and the look at it, however slow the machine; a lifetime not bounded shows as one
// above the bound or as none (-1).
TEST_F(Memcached, AFilledEntryLivesNoLongerThanTheFillLifetime) {
  const std::vector<std::string> one{servers.front()};
  // A claim lives 10 s at most: one under a shorter fill lifetime is cut to it.
  Client shortLived(std::make_shared<ProtocolClient>(listOf(one), ProtocolOptions{.Timeout = 1s}), nullptr, 7);
  const std::string claimed = uniqueKey("claimed");
  auto claim = shortLived.Lease(ctx, claimed);
  ASSERT_NE(claim.Token, 0u);
  EXPECT_GT(remainingSeconds(one.front(), claimed), 0);
  EXPECT_LE(remainingSeconds(one.front(), claimed), 7);
  ASSERT_TRUE(shortLived.Delete(ctx, claimed));

  constexpr int lifetime = 600;
  Client bounded(std::make_shared<ProtocolClient>(listOf(one), ProtocolOptions{.Timeout = 1s}), nullptr, lifetime);
  const std::string key = uniqueKey("bounded");
  auto lease = bounded.Lease(ctx, key);
  ASSERT_NE(lease.Token, 0u);
  ASSERT_EQ(bounded.Fill(ctx, Item{key, "never expires", 0, 0}, lease), true);
  EXPECT_GT(remainingSeconds(one.front(), key), 0);
  EXPECT_LE(remainingSeconds(one.front(), key), lifetime);
  ASSERT_TRUE(bounded.Delete(ctx, key));
  lease = bounded.Lease(ctx, key);
  ASSERT_EQ(bounded.Fill(ctx, Item{key, "an hour", 0, 3600}, lease), true);
  EXPECT_GT(remainingSeconds(one.front(), key), 0);
  EXPECT_LE(remainingSeconds(one.front(), key), lifetime);
  ASSERT_TRUE(bounded.Delete(ctx, key));
  lease = bounded.Lease(ctx, key);
  ASSERT_EQ(bounded.Fill(ctx, Item{key, "two minutes", 0, 120}, lease), true);
  EXPECT_GT(remainingSeconds(one.front(), key), 0);
  EXPECT_LE(remainingSeconds(one.front(), key), 120);
  // So does a copy that replaces what the key holds.
  ASSERT_EQ(bounded.Fill(ctx, Item{key, "reloaded", 0, 3000}, FillLease::Replacing(key)), true);
  EXPECT_GT(remainingSeconds(one.front(), key), 0);
  EXPECT_LE(remainingSeconds(one.front(), key), lifetime);
  // A plain set keeps what it is given.
  ASSERT_TRUE(bounded.Set(ctx, Item{key, "written", 0, 0}));
  EXPECT_EQ(remainingSeconds(one.front(), key), -1);
  ASSERT_TRUE(bounded.Delete(ctx, key));
}

// A fill lifetime set above thirty days, which the server would read as a time long past, stays a
// lifetime: the filled entry is there to read.
TEST_F(Memcached, AFillLifetimeAboveThirtyDaysStaysALifetime) {
  const std::vector<std::string> one{servers.front()};
  Client longLived(std::make_shared<ProtocolClient>(listOf(one), ProtocolOptions{.Timeout = 1s}), nullptr,
                   31 * 24 * 60 * 60);
  const std::string key = uniqueKey("long_lived");
  auto lease = longLived.Lease(ctx, key);
  ASSERT_NE(lease.Token, 0u);
  ASSERT_EQ(longLived.Fill(ctx, Item{key, "a month", 0, 0}, lease), true);
  auto got = longLived.Get(ctx, key);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Value, "a month");
  EXPECT_GT(remainingSeconds(one.front(), key), 0);
  ASSERT_TRUE(longLived.Delete(ctx, key));
}

// The server refuses an item above its size limit and skips the data it was sent; the client must
// not read that exchange's leftovers as the answer to the next call.
TEST_F(Memcached, OversizedValueFailsAndLaterCallsStillWork) {
  Client single = clientOf({servers[0]});
  const std::string key = uniqueKey("oversized");
  auto set = single.Set(ctx, Item{key, std::string(2 * 1024 * 1024, 'o')});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Msg, "unable to set cache item");
  for (int i = 0; i < 3; ++i) {
    const std::string k = uniqueKey(fmt::format("after-oversized{}", i));
    ASSERT_TRUE(single.Set(ctx, Item{k, "small"}));
    auto got = single.Get(ctx, k);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Value, "small");
  }
}

TEST_F(Memcached, ExpirationReachesTheServer) {
  const std::string key = uniqueKey("expired");
  // A negative expiration time is an entry that has already expired.
  ASSERT_TRUE(client.Set(ctx, Item{key, "v", 0, -1}));
  auto got = client.Get(ctx, key);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errors::ErrNotFound));
}

TEST_F(Memcached, KeysLandOnTheSelectedServer) {
  ASSERT_EQ(servers.size(), 2u);
  auto list = listOf(servers);
  Client first = clientOf({servers[0]});
  Client second = clientOf({servers[1]});
  int onEach[2] = {0, 0};
  for (int i = 0; i < 40; ++i) {
    const std::string key = uniqueKey(fmt::format("spread{}", i));
    ASSERT_TRUE(client.Set(ctx, Item{key, "v"}));
    auto picked = list->PickServer(key);
    ASSERT_TRUE(picked);
    const bool onFirst = picked.value()->String() == listOf({servers[0]})->PickServer(key).value()->String();
    ++onEach[onFirst ? 0 : 1];
    EXPECT_EQ(first.Get(ctx, key).has_value(), onFirst) << key;
    EXPECT_EQ(second.Get(ctx, key).has_value(), !onFirst) << key;
  }
  EXPECT_GT(onEach[0], 0);
  EXPECT_GT(onEach[1], 0);
}

// Keys spread over both servers, some stored and some not, one malformed: each key's outcome is
// the one Get gives, and the pooled connections stay in step for the calls after.
TEST_F(Memcached, GetManyAnswersEachKeyAsGetDoes) {
  ASSERT_EQ(servers.size(), 2u);
  ProtocolClient proto(listOf(servers), ProtocolOptions{.Timeout = 1s});
  std::vector<std::string> owned;
  for (int i = 0; i < 8; ++i) owned.push_back(uniqueKey(fmt::format("many{}", i)));
  for (int i = 0; i < 8; i += 2) ASSERT_TRUE(proto.Set(ProtocolItem{owned[i], fmt::format("value {}\r\nEND", i), 5u}, {}));
  owned.push_back("bad key");
  std::vector<std::string_view> keys(owned.begin(), owned.end());
  keys.push_back(owned[0]);  // asked twice: answered twice

  for (int round = 0; round < 2; ++round) {
    auto many = proto.GetMany(keys, {});
    ASSERT_EQ(many.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto one = proto.Get(keys[i], {});
      ASSERT_EQ(many[i].has_value(), one.has_value()) << keys[i];
      if (!one) {
        EXPECT_EQ(many[i].error().Code, one.error().Code) << keys[i];
        continue;
      }
      ASSERT_TRUE(*many[i]);
      EXPECT_EQ((*many[i])->Key, (*one)->Key);
      EXPECT_EQ((*many[i])->Value, (*one)->Value);
      EXPECT_EQ((*many[i])->Flags, 5u);
    }
  }
}

// The record and the entry of the account the credentials named last time come along with the
// credentials' read from whichever server holds each; a server that fails fails only its own keys.
TEST(MemcacheReadAhead, CredentialsBringKeysFromEachServerAndOneServersFailureStaysItsOwn) {
  const auto servers = testsupport::MemcacheServerList();
  ASSERT_EQ(servers.size(), 2u);
  std::string dead;
  {
    SilentServer gone;  // its port is closed once it goes
    dead = gone.Address();
  }
  const auto recordOf = [](std::int32_t account) { return fmt::format("dravik-test::{}::record::{}", getpid(), account); };
  const auto canonical = [](const std::string& server) { return listOf({server})->PickServer("k").value()->String(); };
  const auto keyOn = [&](const ServerList& list, const std::string& server, std::string_view name) {
    for (;;)
      if (auto key = uniqueKey(name); list.PickServer(key).value()->String() == canonical(server)) return key;
  };
  const auto accountOn = [&](const ServerList& list, const std::string& server, std::int32_t from) {
    for (;; ++from)
      if (list.PickServer(recordOf(from)).value()->String() == canonical(server)) return from;
  };
  request::Context ctx;
  std::string entry;
  const auto requestOf = [&] {
    auto offer = std::make_shared<ReadAhead>([&](std::int32_t) -> std::optional<std::string> {
      if (entry.empty()) return std::nullopt;
      return entry;
    });
    return ExpectingRecord(ctx.WithValue(CtxKeyReadAhead, offer), recordOf);
  };

  {
    auto list = listOf(servers);
    auto proto = std::make_shared<ProtocolClient>(list, ProtocolOptions{.Timeout = 1s});
    Client client(proto, nullptr);
    const auto token = keyOn(*list, servers[0], "token");
    const auto account = accountOn(*list, servers[1], 1);
    entry = keyOn(*list, servers[1], "entry");
    const std::vector<std::pair<std::string, std::string>> stored{{token, "t"}, {recordOf(account), "1"}, {entry, "e"}};
    for (const auto& [key, value] : stored) ASSERT_TRUE(proto->Set(ProtocolItem{key, value}, {}));
    const auto first = requestOf();
    ASSERT_TRUE(client.Get(first, token));
    ASSERT_TRUE(client.GetReadingAhead(first, recordOf(account), account));
    ASSERT_TRUE(client.Get(first, entry));

    // What the server holds after the credentials' read is not what the later reads answer.
    const auto second = requestOf();
    auto got = client.Get(second, token);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Value, "t");
    ASSERT_TRUE(proto->Set(ProtocolItem{recordOf(account), "2"}, {}));
    ASSERT_TRUE(proto->Set(ProtocolItem{entry, "f"}, {}));
    got = client.GetReadingAhead(second, recordOf(account), account);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Value, "1");
    got = client.Get(second, entry);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Value, "e");
  }

  auto list = listOf({servers[0], dead});
  auto proto = std::make_shared<ProtocolClient>(list, ProtocolOptions{.Timeout = 1s});
  Client client(proto, nullptr);
  entry.clear();  // a route that offers none
  {
    // The record's server is down: the credentials are answered, the record's own read fails.
    const auto token = keyOn(*list, servers[0], "token");
    const auto account = accountOn(*list, dead, 1000);
    ASSERT_TRUE(proto->Set(ProtocolItem{token, "t"}, {}));
    for (int n = 0; n < 2; ++n) {
      const auto request = requestOf();
      auto got = client.Get(request, token);
      ASSERT_TRUE(got) << got.error().Msg;
      EXPECT_EQ(got->Value, "t");
      auto record = client.GetReadingAhead(request, recordOf(account), account);
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error().Msg, "unable to get cache item");
    }
  }
  {
    // The credentials' server is down: the record still comes along.
    const auto token = keyOn(*list, dead, "token");
    const auto account = accountOn(*list, servers[0], 2000);
    ASSERT_TRUE(proto->Set(ProtocolItem{recordOf(account), "r"}, {}));
    for (int n = 0; n < 2; ++n) {
      const auto request = requestOf();
      EXPECT_FALSE(client.Get(request, token));
      if (n == 1) {
        ASSERT_TRUE(proto->Set(ProtocolItem{recordOf(account), "changed"}, {}));
      }
      auto record = client.GetReadingAhead(request, recordOf(account), account);
      ASSERT_TRUE(record) << record.error().Msg;
      EXPECT_EQ(record->Value, "r");
    }
  }
}

TEST(MemcacheKeys, MalformedKeysAreRefusedBeforeAnythingIsSent) {
  SilentServer server;
  Client client = clientOf({server.Address()});
  request::Context ctx;
  const std::string bad[] = {"", std::string(251, 'k'), "has space", "tab\tkey", "new\nline", std::string("nul\0", 4),
                             "del\x7f", "cr\r"};
  for (const std::string& key : bad) {
    auto got = client.Get(ctx, key);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errors::ErrCache)) << got.error().Text();
    EXPECT_FALSE(client.Set(ctx, Item{key, "v"}));
    auto del = client.Delete(ctx, key);
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().Is(errors::ErrCache));
  }
  EXPECT_EQ(server.TryAccept(), -1) << "a malformed key opened a connection";

  // The longest allowed key and bytes above 0x7f pass.
  Client real = clientOf(testsupport::MemcacheServerList());
  const std::string longest = uniqueKey("") + std::string(250 - uniqueKey("").size(), 'x');
  ASSERT_EQ(longest.size(), 250u);
  EXPECT_TRUE(real.Set(ctx, Item{longest, "v"}));
  EXPECT_TRUE(real.Get(ctx, longest));
  EXPECT_TRUE(real.Set(ctx, Item{uniqueKey("\xc3\xa9t\xc3\xa9"), "v"}));
}

// Whichever ends first, the other is 30 s: a call that waited for the later one would take those
// 30 s.
TEST(MemcacheTimeouts, TheEarlierOfTimeoutAndDeadlineEndsTheCall) {
  SilentServer server;
  request::Context ctx;
  {
    Client client = clientOf({server.Address()}, 30s);
    auto [timed, cancel] = ctx.WithTimeout(100ms);
    const auto start = std::chrono::steady_clock::now();
    auto got = client.Get(timed, "k");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errors::ErrCache)) << got.error().Text();
    EXPECT_LT(took, 10s);
  }
  {
    Client client = clientOf({server.Address()}, 100ms);
    auto [timed, cancel] = ctx.WithTimeout(30s);
    const auto start = std::chrono::steady_clock::now();
    auto set = client.Set(timed, Item{"k", "v"});
    ASSERT_FALSE(set);
    EXPECT_TRUE(errors::ErrorHas(&set.error(), "timeout")) << set.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST(MemcacheConnections, RefusedServerAndEmptyListFail) {
  request::Context ctx;
  int port;
  {
    SilentServer gone;  // its port is closed once it goes
    port = std::stoi(gone.Address().substr(gone.Address().rfind(':') + 1));
  }
  Client refused = clientOf({fmt::format("127.0.0.1:{}", port)});
  auto got = refused.Get(ctx, "k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Msg, "unable to get cache item");

  Client none = clientOf({});
  auto set = none.Set(ctx, Item{"k", "v"});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Msg, "unable to set cache item");
  auto del = none.Delete(ctx, "k");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Msg, "unable to delete from cache");
}

TEST(MemcacheConnections, AConnectionClosedByTheServerIsNotReused) {
  SilentServer server;
  Client client = clientOf({server.Address()});
  request::Context ctx;
  std::atomic<bool> stop{false};
  // Answers one command per connection, then hangs up.
  std::thread answerer([&] {
    while (!stop) {
      int c = server.TryAccept();
      if (c < 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      char buf[256];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, "STORED\r\n", 8, MSG_NOSIGNAL);
      ::shutdown(c, SHUT_RDWR);
    }
  });
  for (int i = 0; i < 3; ++i) {
    auto set = client.Set(ctx, Item{"k", "v"});
    // Give the hang-up time to arrive before the pooled connection is looked at again.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(set) << set.error().Text();
  }
  stop = true;
  answerer.join();
}

TEST_F(Memcached, ConcurrentCallsShareThePools) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string key = uniqueKey(fmt::format("c{}-{}", t, i));
        const std::string value(100 + i * 10, static_cast<char>('a' + t));
        if (!client.Set(ctx, Item{key, value})) ++failures;
        auto got = client.Get(ctx, key);
        if (!got || got->Value != value) ++failures;
        if (!client.Delete(ctx, key)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

// More threads than idle slots, on both servers: connections are taken, given back, dropped when
// no slot is free and dialled afresh all at once, and no call may read another's reply.
TEST(MemcacheConnections, ManyThreadsOnFewIdleSlotsEachReadTheirOwnAnswers) {
  const auto servers = testsupport::MemcacheServerList();
  ProtocolClient client(listOf(servers), ProtocolOptions{.Timeout = 2s, .MaxIdleConns = 4});
  const std::string common = uniqueKey("common");
  ASSERT_TRUE(client.Set(ProtocolItem{common, "shared"}, std::nullopt));
  constexpr int threads = 32;
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const std::string own = uniqueKey(fmt::format("h{}-{}", t, i));
        const std::string value = fmt::format("{}:{}:{}", t, i, std::string(static_cast<std::size_t>(i * 37 % 900), 'x'));
        if (!client.Set(ProtocolItem{own, value}, std::nullopt)) ++wrong;
        const std::array<std::string_view, 3> keys{own, common, own};
        auto got = client.GetMany(keys, std::nullopt);
        if (!got[0] || !*got[0] || (*got[0])->Value != value) ++wrong;
        if (!got[1] || !*got[1] || (*got[1])->Value != "shared") ++wrong;
        if (!got[2] || !*got[2] || (*got[2])->Value != value) ++wrong;
        if (!client.Delete(own, std::nullopt)) ++wrong;
        auto gone = client.Get(own, std::nullopt);
        if (gone || gone.error().Code != ProtocolErrc::CacheMiss) ++wrong;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong, 0);
}

TEST(MemcacheNewClient, UsesTheConfiguredServers) {
  config::ResetStore();
  std::vector<std::string> servers = testsupport::MemcacheServerList();
  config::Set(config::keys::CacheServers, fmt::format("{} {}", servers[0], servers[1]));
  config::Set(config::keys::CacheTimeout, "500ms");
  auto client = NewClient(nullptr);
  ASSERT_NE(client, nullptr);
  request::Context ctx;
  const std::string key = uniqueKey("configured");
  ASSERT_TRUE(client->Set(ctx, Item{key, "v"}));
  // The same key is found by a client that selects among the same servers in the same order.
  EXPECT_EQ(clientOf(servers).Get(ctx, key).value().Value, "v");

  config::Set(config::keys::CacheServers, fmt::format("{} no-such-host.invalid:11211", servers[0]));
  EXPECT_EQ(NewClient(nullptr), nullptr);

  config::Set(config::keys::CacheServers, "");
  auto empty = NewClient(nullptr);
  ASSERT_NE(empty, nullptr);
  auto got = empty->Get(ctx, key);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Msg, "unable to get cache item");
  config::ResetStore();
}

}  // namespace
}  // namespace dravik::cache
