// Waiting in a test for the state it asserts, never for a fixed time: on a busy machine a thread
// may run long after it was due, and a sleep that sufficed on a quiet one no longer does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace dravik::testsupport {

// Polls the condition until it holds or the limit has passed; the limit only bounds a failure, so
// it is generous. The condition is asked once more at the end, so a test never fails because the
// poller itself was not scheduled in time.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace dravik::testsupport
