// A stand-in for the brisq publisher behind the log and the span recorder: both see it through an
// interface of their own with the same Pub call. It keeps what it is given, can be told to refuse
// as a full outgoing queue does, and can hold every call until a latch opens.
#pragma once

#include <latch>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"

namespace dravik::testsupport {

struct PublishedMessage {
  std::string exchange;
  std::string route;
  std::string payload;
};

template <class Publisher>
class RecordingPublisher final : public Publisher {
 public:
  errors::Status Pub(const request::Context&, std::string_view exchange, std::string_view route,
                     std::string_view payload) override {
    if (gate_) gate_->wait();
    std::lock_guard lock(mu_);
    if (refuse_) return std::unexpected(errors::New(errors::ErrBRISQ, "outgoing queue is full"));
    messages_.push_back({std::string(exchange), std::string(route), std::string(payload)});
    return {};
  }
  std::vector<PublishedMessage> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  // Every later Pub waits until the latch opens; set it before the first call.
  void Hold(std::latch* gate) { gate_ = gate; }

 private:
  mutable std::mutex mu_;
  std::vector<PublishedMessage> messages_;
  bool refuse_ = false;
  std::latch* gate_ = nullptr;
};

}  // namespace dravik::testsupport
