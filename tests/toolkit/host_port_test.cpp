/*
 * Checks how host and port texts are split and joined, which texts count as IP addresses, what is
 * taken from a URL, and which names are treated as sensitive. Splitting removes the brackets
 * around an IPv6 host and joining puts them back.
 */
#include <gtest/gtest.h>

#include "toolkit/host_port.h"
#include "toolkit/sensitive_name.h"

namespace dravik::toolkit {
namespace {

TEST(HostPortTest, SplitJoinAndLiterals) {
  // The flag separates a refusal from empty parts: ":1" succeeds with an empty host, while "h"
  // fails for lack of a port. A bare "::1" is refused because its colons cannot be told from a
  // port separator.
  struct Split {
    std::string in, host, port;
    bool ok;
  } splits[] = {{"h:1", "h", "1", true},      {"[::1]:43191", "::1", "43191", true}, {":1", "", "1", true},
                {"h", "", "", false},         {"::1", "", "", false},                {"[::1]", "", "", false},
                {"[::1]x:1", "", "", false}};
  for (const auto& c : splits) {
    auto got = SplitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(got->Host, c.host) << c.in;
    EXPECT_EQ(got->Port, c.port) << c.in;
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a.b", "80"), "a.b:80");

  for (std::string ip : {"10.0.0.1", "::1", "2001:db8::7"}) EXPECT_TRUE(IsIPAddress(ip)) << ip;
  // 256 exceeds the largest octet, 255, and an address with a zone suffix does not count either.
  for (std::string ip : {"10.0.0", "", "host", "10.0.0.256", "::1%eth0"}) EXPECT_FALSE(IsIPAddress(ip)) << ip;

  // User information before the @ is left out of the host. Parts that are missing come back empty;
  // no default port is filled in for http.
  struct URL {
    std::string in, scheme, host, port;
  } urls[] = {{"https://[::1]:43191/x", "https", "::1", "43191"}, {"https://u:p@h.example:8/p?q", "https", "h.example", "8"},
              {"h.example/p", "", "h.example", ""}, {"http://h", "http", "h", ""}};
  for (const auto& c : urls) {
    auto got = ParseURLHost(c.in);
    EXPECT_EQ(got.Scheme, c.scheme) << c.in;
    EXPECT_EQ(got.Host, c.host) << c.in;
    EXPECT_EQ(got.Port, c.port) << c.in;
  }
}

TEST(SensitiveNameTest, NamesThatMayCarrySecrets) {
  for (std::string name : {"password", "Passphrase", "auth_token", "SECRET_key", "api_key", "share_id", "Authorization",
                           "community", "dsn", "credentials"}) {
    EXPECT_TRUE(SensitiveName(name)) << name;
  }
  for (std::string name : {"url", "host", "port", "name", "method"}) EXPECT_FALSE(SensitiveName(name)) << name;
}

}  // namespace
}  // namespace dravik::toolkit
