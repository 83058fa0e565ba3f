/*
 * Checks how a key finds its server: a Jenkins hash of the key, modulo the number of servers, is
 * the index into the list in the order it was set. A list is first filled by SetServers, then
 * asked through PickServer or walked with Each. The tests also cover what happens when an address
 * does not resolve, when a visitor fails and when the list is empty.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/server_list.h"

namespace dravik::cache {
namespace {

std::uint32_t hashOf(std::string_view text) {
  jenkinsHash h = newJenkinsHash();
  h.Write(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  return h.Sum32();
}

std::string pick(const ServerList& list, std::string_view key) {
  auto addr = list.PickServer(key);
  EXPECT_TRUE(addr.has_value());
  // A failed pick is recorded above and returns an empty string, so the calling test runs on
  // without dereferencing an error.
  return addr ? (*addr)->String() : "";
}

TEST(JenkinsHash, OneAtATime) {
  EXPECT_EQ(hashOf("a"), 0xca2e9442u);
  EXPECT_EQ(hashOf("key"), 0xe9806307u);
  EXPECT_EQ(hashOf("abc"), 0xed131f5bu);
  EXPECT_EQ(hashOf(""), 0u);
  EXPECT_EQ(jenkinsHash::hashSize, 4u);
  EXPECT_EQ(jenkinsHash::blockSize, 1u);
}

TEST(ServerList, PicksByHashModuloCount) {
  ServerList three;
  const std::vector<std::string> s3{"127.0.0.1:1001", "127.0.0.1:1002", "127.0.0.1:1003"};
  ASSERT_TRUE(three.SetServers(s3));
  EXPECT_EQ(pick(three, "a"), "127.0.0.1:1001");    // 0xca2e9442 % 3 == 0
  EXPECT_EQ(pick(three, "key"), "127.0.0.1:1003");  // 0xe9806307 % 3 == 2

  ServerList two;
  const std::vector<std::string> s2{"127.0.0.1:1001", "127.0.0.1:1002"};
  ASSERT_TRUE(two.SetServers(s2));
  // 0xed131f5b is odd, so modulo 2 it gives index 1, the second server.
  EXPECT_EQ(pick(two, "abc"), "127.0.0.1:1002");  // odd hash
}

// The loop over tails shows that bytes past 256 are ignored; the loop over letters shows that byte
// 256 itself still counts.
TEST(ServerList, OnlyTheFirst256BytesCount) {
  ServerList list;
  const std::vector<std::string> servers{"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3", "127.0.0.1:4",
                                         "127.0.0.1:5", "127.0.0.1:6", "127.0.0.1:7"};
  ASSERT_TRUE(list.SetServers(servers));
  const std::string head(256, 'k');
  for (const char* tail : {"x", "yy", "some other tail"}) {
    EXPECT_EQ(pick(list, head + tail), pick(list, head));
  }
  // A difference inside the first 256 bytes does move keys (to some other server for at least one).
  bool moved = false;
  // 255 bytes plus one letter differ from the head in the last counted byte only. The letter 'k'
  // rebuilds the head itself, and others may share its server modulo 7, so one move is enough.
  for (char c = 'a'; c <= 'z'; ++c) moved |= pick(list, std::string(255, 'k') + c) != pick(list, head);
  EXPECT_TRUE(moved);
}

TEST(ServerList, UnixAndTCPAddresses) {
  ServerList list;
  // An address that is a path is reported as "unix" with its text unchanged, the others as "tcp"
  // in resolved form.
  const std::vector<std::string> servers{"/var/run/memcached.sock", "127.0.0.1:11211", "localhost:11212"};
  ASSERT_TRUE(list.SetServers(servers));
  std::vector<std::pair<std::string, std::string>> seen;
  ASSERT_TRUE(list.Each([&](const staticAddr& a) -> errors::Status {
    seen.emplace_back(a.Network(), a.String());
    return {};
  }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"unix", "/var/run/memcached.sock"}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"tcp", "127.0.0.1:11211"}));
  EXPECT_EQ(seen[2].first, "tcp");
  // The host decides whether localhost resolves to IPv4 or IPv6, so both loopback forms pass.
  EXPECT_TRUE(seen[2].second == "127.0.0.1:11212" || seen[2].second == "[::1]:11212") << seen[2].second;
}

TEST(ServerList, EachStopsAtTheFirstError) {
  ServerList list;
  const std::vector<std::string> servers{"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"};
  ASSERT_TRUE(list.SetServers(servers));
  int calls = 0;
  auto status = list.Each([&](const staticAddr&) -> errors::Status {
    // Failing on the second of three servers tells stopping at once (2 calls) from visiting the
    // rest (3).
    if (++calls == 2) return std::unexpected(errors::New(errors::ErrCache, "stop"));
    return {};
  });
  EXPECT_FALSE(status);
  EXPECT_EQ(calls, 2);
}

TEST(ServerList, UnresolvableLeavesTheListUnchanged) {
  ServerList list;
  const std::vector<std::string> good{"127.0.0.1:1"};
  ASSERT_TRUE(list.SetServers(good));
  for (const char* bad : {"no-such-host.invalid:11211", "127.0.0.1", "127.0.0.1:"}) {
    // The good address comes first, so a list replaced entry by entry would already hold port 2
    // when the bad one fails.
    const std::vector<std::string> servers{"127.0.0.1:2", bad};
    auto status = list.SetServers(servers);
    ASSERT_FALSE(status) << bad;
    EXPECT_TRUE(status.error().Is(errors::ErrCache));
    EXPECT_EQ(pick(list, "anything"), "127.0.0.1:1");
  }
}

TEST(ServerList, EmptyListHasNoServer) {
  ServerList list;
  // Asked directly, since the pick helper would count the expected error as a test failure.
  auto addr = list.PickServer("k");
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().Code, ProtocolErrc::NoServers);
}

}  // namespace
}  // namespace dravik::cache
