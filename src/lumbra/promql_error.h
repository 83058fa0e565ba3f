// The failure of a PromQL-style query, answered to callers in its own JSON form: 500 when its
// type is "database", else 400.
#pragma once

#include <string>
#include <vector>

namespace dravik::lumbra {

struct PromQLError {
  std::string Status{};                 // "status"
  std::string Data{};                   // "data", as JSON text; empty when absent
  std::string ErrorType{};              // "errorType"
  std::string Err{};                    // "error"
  std::vector<std::string> Warnings{};  // "warnings"

  // The JSON form as the server answers it: every member left out when empty.
  std::string JSON() const;
  // Its text as an error: the JSON form without escaping "<", ">" and "&", and a line feed.
  std::string Error() const;
  std::string String() const { return Error(); }
  bool operator==(const PromQLError&) const = default;
};

}  // namespace dravik::lumbra
