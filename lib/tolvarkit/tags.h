// Tag searches over the database's index of metric streams, and the tags of a check.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tolvarkit/error.h"

namespace tolvarkit {

struct FindTagsOptions {
  std::chrono::sys_time<std::chrono::nanoseconds> Start{};  // the epoch: no window start
  std::chrono::sys_time<std::chrono::nanoseconds> End{};
  std::string StartStr;  // sent in place of Start when set
  std::string EndStr;
  std::int64_t Activity = 0;
  std::int64_t Latest = 0;
  std::int64_t CountOnly = 0;
  std::int64_t Limit = 0;  // the advisory limit header
};

struct FindTagsLatestNumeric {
  std::int64_t Time = 0;
  std::optional<double> Value;
  bool operator==(const FindTagsLatestNumeric&) const = default;
};

struct FindTagsLatestText {
  std::int64_t Time = 0;
  std::optional<std::string> Value;
  bool operator==(const FindTagsLatestText&) const = default;
};

using FindTagsLatestHistogram = FindTagsLatestText;

struct FindTagsLatest {
  std::vector<FindTagsLatestNumeric> Numeric;
  std::vector<FindTagsLatestText> Text;
  std::vector<FindTagsLatestHistogram> Histogram;
  bool operator==(const FindTagsLatest&) const = default;
};

struct FindTagsItem {
  std::string UUID;
  std::vector<std::string> CheckTags;
  std::string MetricName;
  std::string Type;
  std::int64_t AccountID = 0;
  std::vector<std::vector<std::int64_t>> Activity;
  std::optional<FindTagsLatest> Latest;
  bool operator==(const FindTagsItem&) const = default;
};

struct FindTagsResult {
  std::vector<FindTagsItem> Items;
  std::int64_t Count = 0;
  bool Estimate = false;
};

// Check UUID to the check's tags.
using CheckTags = std::map<std::string, std::vector<std::string>>;

struct ModifyTags {
  std::vector<std::string> Add;
  std::vector<std::string> Remove;
};

// The JSON forms ("items", "check_tags", "activity" and "latest" left out when empty; latest
// values as [time, value]).
nlohmann::ordered_json FindTagsResultToJSON(const FindTagsResult& result);
nlohmann::ordered_json FindTagsItemToJSON(const FindTagsItem& item);
nlohmann::ordered_json FindTagsOptionsToJSON(const FindTagsOptions& options);
nlohmann::ordered_json ModifyTagsToJSON(const ModifyTags& modify);

// Reads one search answer: a list of items, or with count_only the result object.
Result<std::vector<FindTagsItem>> decodeFindTagsItems(std::string_view body);
Result<FindTagsResult> decodeFindTagsResult(std::string_view body);

// Tags in the database's written form: a category or value holding a character outside its plain
// set becomes b"<base64>"; one already in that form (and valid) stays as it is.
Result<std::vector<std::string>> encodeTags(const std::vector<std::string>& tags);

}  // namespace tolvarkit
