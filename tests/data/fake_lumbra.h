// A gateway view that answers a set response or failure and keeps the record it was handed.
#pragma once

#include <optional>

#include "data/lumbra.h"

namespace dravik::data::testing {

class FakeLumbra final : public Lumbra {
 public:
  lumbra::ZELKAnswer GetZELKQuery(const request::Context&, const lumbra::ZELKQuery* query) override {
    record = *query;
    ++calls;
    return answer;
  }
  lumbra::ZELKAnswer answer{};
  std::optional<lumbra::ZELKQuery> record;
  int calls = 0;
};

}  // namespace dravik::data::testing
