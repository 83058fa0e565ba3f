// The stored records of check bundles: a bundle row joined with its parent check, a check row with
// the address of its agent, and the part of a definition document that validation reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::check::db {

struct CheckBundle {
  std::int32_t CheckBundleID = 0;
  std::string DisplayName{};
  std::int32_t ParentCheckID = 0;
  std::string ParentCheckUUID{};
  std::string Status{};  // "active", "pending", "deleted"
  std::optional<std::string> Version{};
  std::optional<std::string> Notes{};
  std::vector<std::string> Tags{};
  std::string FilterRules{};  // the database's array text form; "{}" when there are none
  // What the parent check holds; written only through the check's own save.
  std::string Target{};
  std::string CurrentDefinition{};
  std::string CheckModule{};
  std::int64_t CreatedOn = 0;
  std::int32_t LastModifiedBy = 0;
  std::int64_t LastModifiedOn = 0;
  std::int32_t MetricLimit = 0;
  std::int32_t AccountID = 0;

  // The first rule the record breaks, as "invalid check_bundle <field>: <value>".
  errors::Status Validate() const;
  // The definition is logged by its length only.
  json::Value ToJSON() const;
};

struct CheckBundleCheck {
  std::int32_t CheckID = 0;
  std::string CheckUUID{};
  std::string Target{};
  std::int32_t AccountID = 0;
  std::int32_t MetricsUsed = 0;
  std::string CurrentDefinition{};
  bool Active = false;
  std::int64_t CreatedOn = 0;
  std::int64_t LastModifiedOn = 0;
  std::int32_t TavoID = 0;
  std::int32_t TavoGroupID = 0;  // the agent's, read; never written
  std::optional<std::string> IP{};
  std::optional<std::int32_t> Port{};
  std::optional<std::string> ExternalHost{};
  std::optional<std::int32_t> ExternalPort{};
  std::string CheckModule{};
  std::int32_t CheckFilterID = 0;
  std::int32_t CheckBundleID = 0;
  std::int32_t LastModifiedBy = 0;
  std::string Status{};  // "active", "pending", "inactive"
  std::int32_t MetricLimit = 0;  // -1 all metrics, 0 none added automatically

  errors::Status Validate() const;
  // Values are copied whole, so the copy shares nothing with this record.
  CheckBundleCheck Copy() const { return *this; }
  json::Value ToJSON() const;
};

struct CheckBundleList {
  std::vector<CheckBundle> Bundles{};
  bool More = false;
};

// What validation reads of a definition: the root's "attributes" child. "config" is accepted with
// any content.
struct Attrib {
  std::string Name{};
  std::int64_t Period = 0;
  std::string Target{};
  double Timeout = 0;
  std::string Module{};
  std::string Filterset{};
};

struct Definition {
  std::optional<Attrib> Attributes{};
  bool HasConfig = false;
};

// Reads a definition strictly: the first element is the root, a declared character set is not
// acted on (the bytes are taken as they are). Fails with the reader's text.
std::expected<Definition, std::string> ReadDefinition(std::string_view xml);

}  // namespace dravik::check::db
