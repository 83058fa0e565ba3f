// The broker-service suites' base: the store over a fresh database, callers with real tokens, a
// logger that keeps every line, and stand-ins for the agents, the alerting queue and the
// time-series gateway that record what the service sends them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker_fixture.h"
#include "broker/service.h"
#include "config/keys_auth.h"
#include "config/store.h"
#include "mq/mq.h"
#include "request/jwt.h"
#include "support/recording_log.h"
#include "support/token_caller.h"

namespace dravik::broker::testing_service {

// Every agent and aggregator the service reaches, by URL.
struct FakeVantrels {
  // One submission as an agent client received it, kept with the URL and CN that client was made
  // for, so a test can tell which agent got which definition.
  struct Submit {
    std::string URL, CN, UUID, Definition;
    std::vector<std::string> Extra;
  };
  // The factory and its clients take this lock for each access to the fields below, so a test that
  // reads them while service calls may still be running needs it too.
  std::mutex mu;
  std::vector<Submit> submits;
  std::vector<std::pair<std::string, std::string>> made;  // URL, CN
  std::map<std::string, vantrel::Reverses> reverses;      // by aggregator URL
  bool failSubmit = false;

  // The returned function and the clients it makes refer back to this object, so it must outlive
  // them.
  VantrelFactory Factory();
};

class FakeMQ final : public MQClient {
 public:
  errors::Status Close() override {
    // Closing only leaves a mark: Pub goes on recording afterwards, so a test can see both whether
    // the queue was closed and what was published.
    closed = true;
    return {};
  }
  errors::Status Pub(const request::Context&, const mq::Message& msg) override {
    published.push_back(msg);
    return {};
  }
  std::vector<mq::Message> published;
  bool closed = false;
};

// Records the tag writes; with Hold set, each write waits until the request's context ends, or a
// minute when it never does (a refresh nothing stops), so such a fault fails a test instead of
// holding it.
class FakeLumbra final : public Lumbra {
 public:
  void Close() override {}
  errors::Result<std::int64_t> UpdateCheckTags(const request::Context& ctx, std::string_view checkUUID,
                                               const std::vector<std::string>& tags) override {
    {
      // The lock covers the recording alone. A write that is then held leaves the mutex free, so
      // WaitFor can see it and a test can read the map while the call is still blocked.
      std::lock_guard lock(mu);
      // A second write for the same check replaces its tags here, while the counter below goes up
      // for both.
      writes[std::string(checkUUID)] = tags;
      ++calls;
    }
    changed.notify_all();
    // Read once per write, so hold has to be set before the write arrives, and clearing it doesn't
    // release a write already waiting.
    if (hold) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!ctx.Done() && std::chrono::steady_clock::now() < until) ctx.Sleep(std::chrono::milliseconds(5));
      return std::unexpected(errors::Context(ctx).value_or(errors::New(errors::ErrClient, "held a minute")));
    }
    return static_cast<std::int64_t>(tags.size());
  }
  // Waits until n writes were made (the limit only bounds a failure).
  bool WaitFor(int n) {
    // The count is never reset, so n is the total since this object was made: after two writes,
    // waiting for one more means passing 3.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; });
  }

  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::vector<std::string>> writes;
  int calls = 0;
  std::atomic<bool> hold{false};
};

class BrokerServiceTest : public db::testing_broker::BrokerDBTest {
 protected:
  void SetUp() override {
    BrokerDBTest::SetUp();
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "broker-service-test-hmac-key");
    // These members come before MakeService because it copies the pointers into the service;
    // replacing log_ or tasks_ later wouldn't reach a service already built.
    log_ = std::make_shared<testsupport::RecordingLog>();
    tasks_ = std::make_shared<TaskList>();
    idb_ = std::make_shared<FakeLumbra>();
    svc_ = MakeService(idb_);
  }
  void TearDown() override {
    tasks_->Close();
    config::ResetStore();
  }

  // Builds another service over the same store, log, task list and agents. The queue and clock
  // callbacks read the fixture on each call, so changing mqUp_, mq_ or clock_ also affects
  // services that already exist.
  std::shared_ptr<Service> MakeService(std::shared_ptr<Lumbra> idb) {
    Service::Options options{.idb = std::move(idb),
                             .rec = agents_.Factory(),
                             .mq = [this](const request::Context&) -> errors::Result<std::shared_ptr<MQClient>> {
                               if (!mqUp_) return std::unexpected(errors::New(errors::ErrMQ, "queue down"));
                               return mq_;
                             },
                             .tasks = tasks_,
                             .clock = [this] { return clock_(); }};
    return std::make_shared<Service>(store_, log_, std::move(options));
  }

  static request::Context User(std::int32_t account, request::Permissions perm = request::PermSuper) {
    return testsupport::TokenCaller({.AccountID = account, .UserID = 1, .Perm = perm});
  }

  std::atomic<std::int64_t> now_{1700000000123456789};
  // Each reading moves the time on by 1000, so no two readings are equal: the first gives
  // 1700000000123457789.
  std::function<std::int64_t()> clock_ = [this] { return now_ += 1000; };
  std::shared_ptr<testsupport::RecordingLog> log_;
  std::shared_ptr<TaskList> tasks_;
  std::shared_ptr<FakeLumbra> idb_;
  FakeVantrels agents_;
  std::shared_ptr<FakeMQ> mq_ = std::make_shared<FakeMQ>();
  bool mqUp_ = true;
  // Declared last and so destroyed first, while the members its callbacks read are still alive.
  std::shared_ptr<Service> svc_;
};

inline VantrelFactory FakeVantrels::Factory() {
  class Client final : public Vantrel {
   public:
    Client(FakeVantrels& all, std::string url, std::string cn) : all_(all), url_(std::move(url)), cn_(std::move(cn)) {}
    errors::Result<vantrel::Check> TavoSubmitCheck(const request::Context&, std::string_view uuid,
                                                   std::string_view def,
                                                   const std::vector<std::string>& extra) override {
      std::lock_guard lock(all_.mu);
      // Recorded before the failure is decided, so refused submissions are counted as well.
      all_.submits.push_back({url_, cn_, std::string(uuid), std::string(def), extra});
      if (all_.failSubmit) return std::unexpected(errors::New(errors::ErrVantrel, "unable to submit tavo check"));
      return vantrel::Check{};
    }
    errors::Result<vantrel::Reverses> BrimcastShowReverse(const request::Context&) override {
      std::lock_guard lock(all_.mu);
      auto it = all_.reverses.find(url_);
      // An aggregator with no entry fails instead of reporting no connections; for an empty
      // answer, a test must store an empty value under its URL.
      if (it == all_.reverses.end()) {
        return std::unexpected(errors::New(errors::ErrVantrel, "unable to retrieve brimcast reverse connections"));
      }
      return it->second;
    }

   private:
    FakeVantrels& all_;
    std::string url_, cn_;
  };
  return [this](const std::string& url, const std::string& cn) -> std::shared_ptr<Vantrel> {
    std::lock_guard lock(mu);
    made.emplace_back(url, cn);
    return std::make_shared<Client>(*this, url, cn);
  };
}

}  // namespace dravik::broker::testing_service
