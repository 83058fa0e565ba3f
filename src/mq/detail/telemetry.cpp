#include "mq/detail/telemetry.h"

namespace dravik::mq {

namespace detail {
void Increment(const stats::Telemetry* tel, const request::Context& ctx, std::string_view metric,
               std::string_view operation) {
  (void)tel, (void)ctx, (void)metric, (void)operation;
}
}  // namespace detail

std::pair<request::Context, std::function<void()>> startMQSpan(const request::Context& ctx, const stats::Telemetry* tel,
                                                               std::string_view name, std::string_view host) {
  (void)tel, (void)name, (void)host;
  return {ctx, [] {}};
}

}  // namespace dravik::mq
