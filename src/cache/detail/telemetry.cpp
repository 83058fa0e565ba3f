#include "cache/detail/telemetry.h"

namespace dravik::cache::detail {

void Increment(const stats::Telemetry* tel, const request::Context& ctx, std::string_view metric,
               std::string_view operation, std::string_view units) {
  (void)tel, (void)ctx, (void)metric, (void)operation, (void)units;
}

void RecordBytes(const stats::Telemetry* tel, const request::Context& ctx, std::string_view metric,
                 std::string_view operation, std::size_t bytes) {
  (void)tel, (void)ctx, (void)metric, (void)operation, (void)bytes;
}

}  // namespace dravik::cache::detail

namespace dravik::cache {

std::function<void()> startCacheSpan(const request::Context& ctx, const stats::Telemetry* tel,
                                     std::string_view operation) {
  (void)ctx, (void)tel, (void)operation;
  return [] {};
}

}  // namespace dravik::cache
