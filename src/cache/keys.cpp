/*
 * Builds cache keys in two forms. Query keys go through digestKey, which joins their parts in the
 * order given, takes the MD5 and appends it in hex to a prefix; record keys go through recordKey,
 * which appends the identifier unchanged. Nothing is kept between calls except the MD5 algorithm,
 * shared by all threads, and one digest context per thread. Changing a prefix, the order of the
 * parts or the way a number is written makes entries stored under the old key unreachable.
 */
#include "cache/keys.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <initializer_list>
#include <memory>

#include <fmt/format.h>

namespace dravik::cache {
namespace {

// The parts joined with "|" and digested; the caller's list parts continue the same chain.
std::string digestKey(std::string_view prefix, std::initializer_list<std::string_view> parts,
                      std::span<const std::string> moreParts = {}) {
  std::string joined;
  // A flag, not a test for an empty string, so that an empty first part still gets its separator:
  // "" and "5" join to "|5", not "5".
  bool first = true;
  auto add = [&](std::string_view part) {
    if (!first) joined.push_back('|');
    first = false;
    joined.append(part);
  };
  for (std::string_view part : parts) add(part);
  for (const std::string& part : moreParts) add(part);

  std::array<unsigned char, 16> digest{};
  unsigned int digestLength = 0;
  // MD5 cannot fail on in-memory input; a zero digest would still give a well-formed key. The
  // algorithm is looked up once and each thread keeps its digest context: a lookup, or a context
  // made and freed per key, costs as much as the digest of a short key.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                       &EVP_MD_CTX_free);
  // Init starts the kept context afresh, so nothing of the thread's previous key enters this
  // digest, even if that one stopped halfway. EVP_md5() serves when the fetch gave null.
  if (!context || EVP_DigestInit_ex2(context.get(), md5 ? md5 : EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), joined.data(), joined.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &digestLength) != 1) {
    // The one-shot call brings its own context, so it also works when the thread's context could
    // not be allocated.
    EVP_Digest(joined.data(), joined.size(), digest.data(), &digestLength, md5 ? md5 : EVP_md5(), nullptr);
  }

  static constexpr char hex[] = "0123456789abcdef";
  std::string key(prefix);
  key.reserve(prefix.size() + 2 * digest.size());
  for (unsigned char b : digest) {
    // High half first, in lower case: byte 0x3f gives "3f" and a zero byte "00", so the sixteen
    // bytes always add 32 characters.
    key.push_back(hex[b >> 4]);
    key.push_back(hex[b & 0x0f]);
  }
  return key;
}

// The identifier is neither checked nor shortened here. ProtocolClient refuses the key with
// MalformedKey if the whole exceeds 250 bytes or holds a blank or control character.
std::string recordKey(std::string_view prefix, std::string_view id) {
  std::string key(prefix);
  key.append(id);
  return key;
}

// Plain decimal without padding: KeyAccount(42) gives "Qorvanta::Account::42".
std::string recordKey(std::string_view prefix, std::int32_t id) { return fmt::format("{}{}", prefix, id); }

}  // namespace

std::string KeyLumbraZELKQuery(std::int32_t accountID, std::int64_t start, std::int64_t end, std::int64_t period,
                               std::string_view format, std::string_view query) {
  // Numbers written in place: four formatted strings cost more than the digest.
  std::array<char, 4 * 24> numbers{};
  char* at = numbers.data();
  // Each number is written where the last one ended. A 64-bit value takes at most 20 characters
  // and a 32-bit one 11, so the four need at most 71 of the 96 and to_chars cannot run out of
  // room.
  auto write = [&at, end = numbers.data() + numbers.size()](auto n) {
    char* from = at;
    at = std::to_chars(at, end, n).ptr;
    return std::string_view(from, static_cast<std::size_t>(at - from));
  };
  // The views point into the local buffer, where the texts touch: 7 and 100 lie there as "7100",
  // told apart only by the views' lengths. digestKey copies them before the buffer goes.
  const std::string_view account = write(accountID);
  const std::string_view startText = write(start);
  const std::string_view endText = write(end);
  const std::string_view periodText = write(period);
  return digestKey(PrefixLumbraZELKQuery, {account, startText, endText, periodText, format, query});
}

std::string KeyLumbraPromQLInstantQuery(std::string_view accountID, std::string_view time, std::string_view timeout,
                                        std::string_view query) {
  // The parts are digested as the text received, so a timeout of "60" and one of "60.0" give
  // different keys. An empty timeout keeps its place, as in "7|100||up".
  return digestKey("Qorvanta::Dravik::Lumbra::PromQLInstantQuery::", {accountID, time, timeout, query});
}

std::string KeyLumbraPromQLRangeQuery(std::string_view accountID, std::string_view start, std::string_view end,
                                      std::string_view step, std::string_view timeout, std::string_view query) {
  return digestKey("Qorvanta::Dravik::Lumbra::PromQLRangeQuery::", {accountID, start, end, step, timeout, query});
}

std::string KeyLumbraPromQLSeriesQuery(std::string_view accountID, std::string_view start, std::string_view end,
                                       std::span<const std::string> matches) {
  // The matches follow in the caller's order, so the same matches in another order give another
  // key; with none, the joined text ends at the end time.
  return digestKey("Qorvanta::Dravik::Lumbra::PromQLSeriesQuery::", {accountID, start, end}, matches);
}

std::string KeyLumbraPromQLLabelQuery(std::string_view accountID, std::string_view label, std::string_view start,
                                      std::string_view end, std::span<const std::string> matches) {
  return digestKey("Qorvanta::Dravik::Lumbra::PromQLLabelQuery::", {accountID, label, start, end}, matches);
}

std::string KeyLumbraPromQLMetadataQuery(std::string_view accountID, std::string_view limit, std::string_view metric) {
  return digestKey("Qorvanta::Dravik::Lumbra::PromQLMetadataQuery::", {accountID, limit, metric});
}

std::string KeyAuthToken(std::string_view token) { return recordKey("Qorvanta::Wimbo::AuthToken::", token); }
std::string KeyAuthOAuth2(std::string_view accessToken) { return recordKey("Qorvanta::Auth::OAuth2::", accessToken); }
std::string KeyAuthOAuth2RefreshToken(std::string_view accessToken) {
  return recordKey("Qorvanta::Auth::OAuth2::Refresh_Token::", accessToken);
}
std::string KeyAuthLDAP(std::string_view sessionToken) { return recordKey("Qorvanta::Auth::LDAP::", sessionToken); }
std::string KeyAuthSAML(std::string_view sessionToken) { return recordKey("Qorvanta::Auth::SAML::", sessionToken); }
std::string KeyAuthSAMLXML(std::string_view sessionToken) {
  return recordKey("Qorvanta::Auth::SAML::xml::", sessionToken);
}
std::string KeyAccount(std::int32_t accountID) { return recordKey("Qorvanta::Account::", accountID); }
std::string KeyAccountTolvarClusterID(std::int32_t accountID) {
  return recordKey("Qorvanta::Account::TolvarClusterID::", accountID);
}
std::string KeyAccountURL(std::string_view accountURL) { return recordKey("Qorvanta::Account::", accountURL); }
std::string KeyTolvarCluster(std::int32_t clusterID) { return recordKey("Qorvanta::TolvarCluster::", clusterID); }
std::string KeyUser(std::int32_t userID) { return recordKey("Qorvanta::User::", userID); }
std::string KeyCheckID(std::string_view checkUUID) { return recordKey("Qorvanta::Check::CheckID::", checkUUID); }
std::string KeyCheckAccountID(std::string_view checkUUID) {
  return recordKey("Qorvanta::Check::AccountID::", checkUUID);
}
std::string KeyGetCurrentCheck(std::string_view checkUUID) {
  return recordKey("Qorvanta::Check::get_current_check::", checkUUID);
}
std::string KeyStatsServiceURL(std::string_view statsURL) {
  return recordKey("Qorvanta::Dravik::StatsServiceURL::", statsURL);
}

}  // namespace dravik::cache
