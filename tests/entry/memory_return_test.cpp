#include "memory_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

// A start-up that fails returns from main, so the task is stopped and waited for: that wait must
// end, whether the stop comes before the task's first look or during its wait between two.
TEST(MemoryReturn, EndsWhenLetGo) {
  for (auto before : {std::chrono::milliseconds(0), std::chrono::milliseconds(1200)}) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([done, before] {
      {
        dravik::MemoryReturn task(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(before);
      }
      done->set_value();
    }).detach();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "after " << before.count() << " ms";
  }
}

}  // namespace
