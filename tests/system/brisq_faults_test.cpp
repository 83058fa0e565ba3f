// The queue server that takes the server's spans refusing logins, stalling its links, closing
// them mid-frame or going away: the delivery waits a bounded time at most, so no request is held
// up by it, and delivery starts again once the queue server behaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>

#include "fakes/brisq_server.h"
#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;
using fakes::BrisqServer;

TEST(BrisqFaultsTest, RequestsAreNeverHeldUpByTheQueueServer) {
  BrisqServer brisq;
  // A request held by the queue server would wait for one of the links' limits: a login left
  // unanswered (made a minute here) or a stalled write (30 s). The bound on a request sits far
  // below both and far above what a sanitizer build on a busy machine takes for one; the caller
  // waits long enough to see a held request's answer come late.
  constexpr auto kBound = 15s;
  constexpr auto kCallerLimit = 90s;
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_BRISQ_HOST", brisq.Host()},
                             {"QORVANTA_SERVICE_API_BRISQ_PORT", std::to_string(brisq.Port())},
                             {"QORVANTA_SERVICE_API_BRISQ_LOGIN_TIMEOUT", "60s"}});
  ASSERT_TRUE(srv.Start());
  auto serve = [&](const char* phase) {
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 10; ++i) {
      auto r = Fetch(srv.Public() + "/user?size=20", srv.Token(), kCallerLimit);
      EXPECT_EQ(r.status, 200) << phase << ": " << r.body;
      EXPECT_LT(r.took, kBound) << phase;
      slowest = std::max(slowest, r.took);
    }
    return slowest;
  };
  std::cout << "delivering: slowest request " << serve("delivering").count() << " ms\n";
  ASSERT_TRUE(BrisqServer::WaitFor([&] { return !brisq.Messages().empty(); }, 60s)) << "no span reached the queue server";

  const std::pair<const char*, std::function<void()>> faults[] = {
      {"data links stalled", [&] { brisq.SetStallData(true); }},
      {"links closed mid-frame", [&] {
         brisq.SetStallData(false);
         brisq.SendDataBytes(std::string("\x00\x00\x10\x00partial", 11));
         brisq.DropDataLinks();
         brisq.DropCommandLinks();
       }},
      {"logins stalled", [&] {
         const std::size_t logins = brisq.Logins().size();
         brisq.SetAuthMode(BrisqServer::AuthMode::Stall);
         brisq.DropCommandLinks();
         // The requests go out while the publisher's next login waits for its answer.
         EXPECT_TRUE(BrisqServer::WaitFor([&] { return brisq.Logins().size() > logins; }, 60s))
             << "the publisher never logged in again";
       }},
      {"logins refused", [&] { brisq.SetAuthMode(BrisqServer::AuthMode::Refuse); }},
      {"server gone", [&] { brisq.Stop(); }},
  };
  for (const auto& [phase, inject] : faults) {
    inject();
    std::cout << phase << ": slowest request " << serve(phase).count() << " ms\n";
  }

  brisq.SetAuthMode(BrisqServer::AuthMode::Accept);
  brisq.Start();
  const std::size_t before = brisq.Messages().size();
  EXPECT_TRUE(BrisqServer::WaitFor(
      [&] {
        (void)serve("back");
        return brisq.Messages().size() > before;
      },
      60s))
      << "delivery did not resume\n"
      << srv.Log();
}

}  // namespace
}  // namespace dravik::systemtest
