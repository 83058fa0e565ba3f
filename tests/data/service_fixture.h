// The data service over a fake gateway view, a recording logger and a clock fixed at the time the
// suite gives, with callers signed in by request JWTs.
#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "config/store.h"
#include "data/caller.h"
#include "data/fake_lumbra.h"
#include "data/service.h"
#include "support/recording_log.h"

namespace dravik::data::testing {

class ServiceTest : public ::testing::Test {
 protected:
  explicit ServiceTest(std::chrono::system_clock::time_point now) : now_(now) {}
  void SetUp() override {
    config::ResetStore();
    UseSigningKey();
    svc = NewService(log, gateway, nullptr);
    ASSERT_TRUE(svc);
    svc->SetClock([t = now_] { return t; });
  }
  void TearDown() override { config::ResetStore(); }

  static request::Context Caller(request::Permissions perm, std::int32_t account = 10) {
    return CallerOf(account, perm);
  }

  std::shared_ptr<testsupport::RecordingLog> log = std::make_shared<testsupport::RecordingLog>();
  std::shared_ptr<FakeLumbra> gateway = std::make_shared<FakeLumbra>();
  std::shared_ptr<Service> svc;

 private:
  std::chrono::system_clock::time_point now_;
};

}  // namespace dravik::data::testing
