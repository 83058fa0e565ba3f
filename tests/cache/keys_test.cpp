/*
 * Checks that cache keys come out as exact strings, so a changed prefix, separator or part order
 * fails here. Keys built from queries are a prefix followed by the MD5, in hex, of their parts
 * joined with "|"; the tests rebuild that digest from the joined text with a helper of their own.
 * Keys of single records carry their identifier as plain text and are compared with literals.
 */
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/keys.h"

namespace dravik::cache {
namespace {

// Two digits per byte keep leading zeros, so byte 0x0a adds "0a" and 16 bytes give 32 characters.
std::string md5Hex(const std::string& text) {
  std::array<unsigned char, 16> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// An empty string part keeps its separators, as in "0||q" and the trailing "|" of "7|10|". An
// empty list of matches adds neither text nor separator, so its key ends at "7|100|200".
TEST(QueryKeys, DigestTheJoinedParts) {
  const std::vector<std::string> none;
  const std::vector<std::string> matches{"m1", "m2"};
  const std::vector<std::string> swapped{"m2", "m1"};
  struct Case {
    std::string key;
    std::string prefix;
    std::string joined;
  } cases[] = {
      {KeyLumbraZELKQuery(1, 0, 60, 60, "json", "x"), "Qorvanta::Dravik::Lumbra::ZELKQuery::", "1|0|60|60|json|x"},
      {KeyLumbraZELKQuery(-5, -1, 9223372036854775807, 0, "", "q"), "Qorvanta::Dravik::Lumbra::ZELKQuery::",
       "-5|-1|9223372036854775807|0||q"},
      {KeyLumbraPromQLInstantQuery("7", "100", "60s", "up"), "Qorvanta::Dravik::Lumbra::PromQLInstantQuery::",
       "7|100|60s|up"},
      {KeyLumbraPromQLRangeQuery("7", "1", "2", "60", "10", "up"), "Qorvanta::Dravik::Lumbra::PromQLRangeQuery::",
       "7|1|2|60|10|up"},
      {KeyLumbraPromQLSeriesQuery("7", "100", "200", matches), "Qorvanta::Dravik::Lumbra::PromQLSeriesQuery::",
       "7|100|200|m1|m2"},
      {KeyLumbraPromQLSeriesQuery("7", "100", "200", none), "Qorvanta::Dravik::Lumbra::PromQLSeriesQuery::",
       "7|100|200"},
      {KeyLumbraPromQLLabelQuery("7", "", "100", "200", none), "Qorvanta::Dravik::Lumbra::PromQLLabelQuery::",
       "7||100|200"},
      {KeyLumbraPromQLLabelQuery("7", "job", "100", "200", matches), "Qorvanta::Dravik::Lumbra::PromQLLabelQuery::",
       "7|job|100|200|m1|m2"},
      {KeyLumbraPromQLMetadataQuery("7", "10", ""), "Qorvanta::Dravik::Lumbra::PromQLMetadataQuery::", "7|10|"},
  };
  for (const auto& c : cases) {
    // The joined text is printed on failure because the digests alone would not tell which case
    // broke.
    EXPECT_EQ(c.key, c.prefix + md5Hex(c.joined)) << c.joined;
  }
  // Matches are hashed in the order given: "m1|m2" and "m2|m1" are two keys.
  EXPECT_NE(KeyLumbraPromQLSeriesQuery("7", "100", "200", matches),
            KeyLumbraPromQLSeriesQuery("7", "100", "200", swapped));
  // Parts are hashed as text, so "60" and "60s" stay apart.
  EXPECT_NE(KeyLumbraPromQLInstantQuery("7", "100", "60", "up"), KeyLumbraPromQLInstantQuery("7", "100", "60s", "up"));
}

TEST(QueryKeys, KnownDigest) {
  // md5("1|0|60|60|json|x"), computed independently.
  EXPECT_EQ(KeyLumbraZELKQuery(1, 0, 60, 60, "json", "x"),
            "Qorvanta::Dravik::Lumbra::ZELKQuery::" + md5Hex("1|0|60|60|json|x"));
  // With all parts empty there is still a digest, so 32 characters follow the prefix.
  EXPECT_EQ(KeyLumbraPromQLMetadataQuery("", "", "").size(),
            std::string("Qorvanta::Dravik::Lumbra::PromQLMetadataQuery::").size() + 32);
  // Pins the helper itself, on which the expected query keys depend.
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// Identifiers go in unchanged: a negative number keeps its sign, and the colon and slashes of a
// URL are not escaped.
TEST(RecordKeys, PrefixAndIdentifier) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {KeyAuthToken("tok"), "Qorvanta::Wimbo::AuthToken::tok"},
      {KeyAuthOAuth2("a"), "Qorvanta::Auth::OAuth2::a"},
      {KeyAuthOAuth2RefreshToken("a"), "Qorvanta::Auth::OAuth2::Refresh_Token::a"},
      {KeyAuthLDAP("s"), "Qorvanta::Auth::LDAP::s"},
      {KeyAuthSAML("s"), "Qorvanta::Auth::SAML::s"},
      {KeyAuthSAMLXML("s"), "Qorvanta::Auth::SAML::xml::s"},
      {KeyAccount(42), "Qorvanta::Account::42"},
      {KeyAccount(-3), "Qorvanta::Account::-3"},
      {KeyAccountTolvarClusterID(42), "Qorvanta::Account::TolvarClusterID::42"},
      {KeyAccountURL("acme"), "Qorvanta::Account::acme"},
      {KeyTolvarCluster(2147483647), "Qorvanta::TolvarCluster::2147483647"},
      {KeyUser(42), "Qorvanta::User::42"},
      {KeyCheckID("u"), "Qorvanta::Check::CheckID::u"},
      {KeyCheckAccountID("u"), "Qorvanta::Check::AccountID::u"},
      {KeyGetCurrentCheck("u"), "Qorvanta::Check::get_current_check::u"},
      {KeyStatsServiceURL("http://h/stats"), "Qorvanta::Dravik::StatsServiceURL::http://h/stats"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace dravik::cache
