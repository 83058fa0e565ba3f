// The keys of every entry the system keeps in the memory cache. Other components of the service
// read and write the same entries, so each prefix and digest layout here is shared data, not a
// private choice.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dravik::cache {

// The zelk result prefix is also read by the client, which counts hits on still-running queries
// apart from ordinary hits.
inline constexpr std::string_view PrefixLumbraZELKQuery = "Qorvanta::Dravik::Lumbra::ZELKQuery::";

// Query results: the prefix followed by the MD5 of the parts joined with "|", so that a query of
// any length gives a short key of fixed length.
std::string KeyLumbraZELKQuery(std::int32_t accountID, std::int64_t start, std::int64_t end, std::int64_t period,
                               std::string_view format, std::string_view query);
std::string KeyLumbraPromQLInstantQuery(std::string_view accountID, std::string_view time, std::string_view timeout,
                                        std::string_view query);
std::string KeyLumbraPromQLRangeQuery(std::string_view accountID, std::string_view start, std::string_view end,
                                      std::string_view step, std::string_view timeout, std::string_view query);
std::string KeyLumbraPromQLSeriesQuery(std::string_view accountID, std::string_view start, std::string_view end,
                                       std::span<const std::string> matches);
std::string KeyLumbraPromQLLabelQuery(std::string_view accountID, std::string_view label, std::string_view start,
                                      std::string_view end, std::span<const std::string> matches);
std::string KeyLumbraPromQLMetadataQuery(std::string_view accountID, std::string_view limit, std::string_view metric);

// Records: the prefix followed by the record's identifier as it is.
std::string KeyAuthToken(std::string_view token);
std::string KeyAuthOAuth2(std::string_view accessToken);
std::string KeyAuthOAuth2RefreshToken(std::string_view accessToken);
std::string KeyAuthLDAP(std::string_view sessionToken);
std::string KeyAuthSAML(std::string_view sessionToken);
std::string KeyAuthSAMLXML(std::string_view sessionToken);
std::string KeyAccount(std::int32_t accountID);
std::string KeyAccountTolvarClusterID(std::int32_t accountID);
std::string KeyAccountURL(std::string_view accountURL);
std::string KeyTolvarCluster(std::int32_t clusterID);
std::string KeyUser(std::int32_t userID);
std::string KeyCheckID(std::string_view checkUUID);
std::string KeyCheckAccountID(std::string_view checkUUID);
std::string KeyGetCurrentCheck(std::string_view checkUUID);
std::string KeyStatsServiceURL(std::string_view statsURL);

}  // namespace dravik::cache
