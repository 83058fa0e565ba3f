// Fetch queries: the values of a list of metric streams over equal periods, each transformed and
// then reduced, answered in the DF4 form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvarkit/error.h"

namespace tolvarkit {

struct FetchStream {
  std::string UUID;
  std::string Name;
  std::string Kind;
  std::string Label;
  std::string Transform;
  std::vector<std::string> TransformParams;
  bool operator==(const FetchStream&) const = default;
};

struct FetchReduce {
  std::string Label;
  std::string Method;
  std::vector<std::string> MethodParams;
  bool operator==(const FetchReduce&) const = default;
};

struct FetchQuery {
  std::chrono::sys_time<std::chrono::nanoseconds> Start{};
  std::chrono::nanoseconds Period{0};
  std::int64_t Count = 0;
  std::vector<FetchStream> Streams;
  std::vector<FetchReduce> Reduce;

  // "170" or "170.250": whole seconds and, when not 0, the milliseconds in three digits.
  std::string Timestamp() const;
  // The JSON form with "<", ">" and "&" escaped and no line feed.
  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json);
};

}  // namespace tolvarkit
