/*
 * Builds a dial function bounded by the context's remaining time, or by 30 seconds when it has no
 * deadline.
 */
#include <algorithm>
#include <chrono>

#include "mq/amqp.h"

namespace dravik::mq {

getChannelFunc DialChannelBy(const request::Context& ctx) {
  // The context is captured by reference and must outlive the returned function.
  return [&ctx](const std::string& url) {
    auto limit = std::chrono::milliseconds(30000);
    if (auto remaining = ctx.Remaining()) {
      limit = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*remaining));
    }
    return DialChannelWithin(url, limit);
  };
}

}  // namespace dravik::mq
