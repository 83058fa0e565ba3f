// Recording stand-ins of the check and metric-cluster services as the graph package sees them:
// checks 7 (account 1, UUID kCheckUUID) and 8 (account 2), and the metric cluster 42.
#pragma once

#include <string>
#include <vector>

#include "graph/service.h"

namespace dravik::graph::testing {

// Answers check and cluster lookups from a few fixed records and notes most requests in public
// vectors, so a test can compare what was asked. The request context is ignored: whether the
// caller may use a check is left to the code under test, which sees the AccountID in the answer.
inline constexpr std::string_view kCheckUUID = "11111111-2222-4333-8444-555555555555";

class FakeChecks final : public CheckService {
 public:
  // The id is noted before it is judged, so failed lookups are recorded too.
  errors::Result<check::Check> GetCheckByID(const request::Context&, std::int32_t id) override {
    byID.push_back(id);
    if (id == 7) {
      return check::Check{.AccountID = 1, .CheckModule = "http", .CheckUUID = std::string(kCheckUUID),
                          .DisplayName = "web", .TavoName = "agent1", .Target = "example.org"};
    }
    if (id == 8) return check::Check{.AccountID = 2, .CheckUUID = "22222222-2222-4333-8444-555555555555"};
    return std::unexpected(errors::New(errors::ErrNotFound, "check not found"));
  }
  // Finds nothing and records nothing, not even for kCheckUUID.
  errors::Result<check::Check> GetCheckByUUID(const request::Context&, std::string_view) override {
    return std::unexpected(errors::New(errors::ErrNotFound, "check not found"));
  }
  errors::Result<std::int32_t> GetCheckID(const request::Context&, std::string_view uuid) override {
    byUUID.emplace_back(uuid);
    // Tested before failUUIDs, so this UUID resolves even while the switch is on.
    if (uuid == kCheckUUID) return 7;
    if (failUUIDs) return std::unexpected(errors::New(errors::ErrDatabase, "connection lost"));
    return std::unexpected(errors::New(errors::ErrNotFound, "check not found"));
  }
  std::vector<std::int32_t> byID;
  std::vector<std::string> byUUID;
  // Turns the not-found answer of GetCheckID into a database error, letting a test tell the two
  // apart.
  bool failUUIDs = false;
};

class FakeClusters final : public MetricService {
 public:
  errors::Result<metric::MetricCluster> GetMetricClusterByID(const request::Context&, std::int32_t id,
                                                             std::string_view extra) override {
    asked.push_back(id);
    // Kept in step with asked: entry n of both vectors belongs to the same call.
    extras.emplace_back(extra);
    if (id == 42) return metric::MetricCluster{.CID = "/metric_cluster/42", .Name = "c"};
    return std::unexpected(errors::New(errors::ErrNotFound, "metric cluster not found"));
  }
  std::vector<std::int32_t> asked;
  std::vector<std::string> extras;
};

}  // namespace dravik::graph::testing
