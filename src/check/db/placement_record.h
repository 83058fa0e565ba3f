// The stored records of placement and account queries: a broker group offering a module, an agent
// with one of its aggregators, what the check service needs of an account, and an active check a
// new bundle would duplicate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dravik::check::db {

struct TavoGroup {
  std::int32_t TavoGroupID = 0;
  std::vector<std::string> Modules{};  // of the agent that matched
};

struct TavoInfo {
  std::int32_t TavoID = 0;
  std::string TavoGroupName{};
  std::string CN{};
  std::optional<std::string> IP{};
  std::optional<std::int32_t> Port{};
  std::optional<std::string> ExternalHost{};
  std::optional<std::int32_t> ExternalPort{};
  bool PreferReverseConnection = false;
  std::string Status{};
  std::int32_t TotalMetrics = 0;
  std::string BrimcastHost{};
  std::int32_t BrimcastPort = 0;
  std::string BrimcastExternalHost{};
  std::int32_t BrimcastExternalPort = 0;
  std::string BrimcastCN{};
};

// The agent asked for, and every other agent of its group once per aggregator link.
struct TavoWithGroup {
  TavoInfo Tavo{};
  std::vector<TavoInfo> Group{};
};

struct CheckAccountInfo {
  std::int32_t AccountID = 0;
  std::int32_t AccountOwner = 0;
  std::string PaymentMethod{};  // "home" selects free broker groups
  std::optional<double> AutoAddMultiplier{};
  std::int32_t MetricLimit = 0;
  std::int32_t MetricsUsed = 0;
  std::string AccountURL{};
  std::vector<std::string> Permissions{};
};

struct DuplicateCheck {
  std::string DisplayName{};
  std::int32_t CheckBundleID = 0;
  std::string CurrentDefinition{};
  std::string Status{};  // the bundle's
};

}  // namespace dravik::check::db
