// The check resource: a check as the API shows it, with its broker, reverse-connection and trap
// URLs, and the count of checks per module.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/db/check_record.h"
#include "json/json.h"
#include "json/stream.h"

namespace dravik::check {

struct Check {
  std::string CID{};  // "/check/<id>"
  std::int32_t AccountID = 0;  // never written
  bool Active = false;
  std::string BrokerCID{};
  std::string CheckBundleCID{};
  std::string CheckModule{};  // never written
  std::string CheckUUID{};
  std::optional<std::map<std::string, std::string>> Details{};  // null unless an httptrap submission URL
  std::string DisplayName{};  // never written
  std::string TavoName{};     // never written
  std::string ReverseURL{};
  std::vector<std::string> ReverseURLs{};
  std::string Target{};  // never written

  json::Value ToJSON() const;
  // The text of ToJSON's document, written without building it.
  void WriteJSON(json::Stream& out) const;
};

// One page of checks and whether more follow it.
struct Checks {
  std::vector<Check> List{};
  bool More = false;
};

// The API's count is the stored one: module and count, "check_module" and "count".
using CheckCount = db::CheckCount;

// The API record of a stored check. The agent's external address, when it has one, serves the
// reverse-connection URLs; an httptrap check with a secret gets its submission URL on the trap
// host (the agent's own address for an account's own group or an installation "inside").
// Takes the stored record: its texts move into the answer.
Check checkFromDB(db::Check stored, std::string_view installType);

}  // namespace dravik::check
