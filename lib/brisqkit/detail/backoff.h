// The pause of the data task between attempts: none after an attempt that followed a live link,
// then a back-off that grows by a sixteenth per attempt up to about a second, with up to four
// seconds of jitter either way.
#pragma once

#include <chrono>
#include <cstdint>

namespace brisqkit::detail {

class DataBackoff {
 public:
  using ns = std::chrono::nanoseconds;

  // The sleep before the next attempt (zero for none), given a 63-bit random number; advances the
  // back-off.
  ns Next(std::uint64_t random63) {
    using namespace std::chrono_literals;
    ns sleep{0};
    if (value_ > ns::zero()) {
      auto jitter = std::chrono::milliseconds(static_cast<std::int64_t>((random63 >> 32) % 8192));
      sleep = value_ + 4096ms - jitter;
      if (sleep < ns::zero()) sleep = ns::zero();
    } else {
      value_ = 16ms;
    }
    if (value_ < 1s) value_ += value_ / 16;
    return sleep;
  }
  void Reset() { value_ = ns::zero(); }
  ns Value() const { return value_; }

 private:
  ns value_{0};
};

}  // namespace brisqkit::detail
