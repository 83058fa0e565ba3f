// What the bundle operations of the check service give back beside the bundle record itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "check/bundle.h"
#include "check/metric.h"
#include "errors/errors.h"

namespace dravik::check {

// One page of bundles and whether more follow it.
struct CheckBundles {
  std::vector<CheckBundle> List{};
  bool More = false;
};

// The agents' view of a bundle's checks: one status text per check row in row order, and the
// metrics each agent reports now, by check id.
struct BrokerState {
  std::vector<std::string> Statuses{};
  std::map<std::int32_t, std::vector<Metric>> Metrics{};
};

// A bundle the account already runs that a new one would repeat; id 0 when there is none.
struct DuplicateBundle {
  std::int32_t ID = 0;
  std::string Status{};
};

struct URLPort {
  std::string URL{};
  std::string Port{};
};

// Count 1 when the bundle was deleted, else 0 and the failure. The rule-set groups whose rule sets
// went with its checks, each once; absent when a failure came before any check was withdrawn.
struct DeletedBundle {
  std::int64_t Count = 0;
  std::optional<std::vector<std::int32_t>> GroupsAffected{};
  std::optional<errors::Error> Failure{};
};

}  // namespace dravik::check
