// What the recording services of the route suites share: the calls a handler made, taken one
// request at a time.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace dravik::server::testing_routes {

class CallRecorder {
 public:
  // The calls since the last Take, run together.
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, "");
  }

 protected:
  void record(const std::string& call) {
    std::lock_guard lock(mu_);
    calls_ += call;
  }

 private:
  std::mutex mu_;
  std::string calls_;
};

}  // namespace dravik::server::testing_routes
