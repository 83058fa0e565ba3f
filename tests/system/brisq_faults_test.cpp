// The queue server that takes the server's spans refusing logins, stalling its links, closing
// them mid-frame or going away: the delivery waits a bounded time at most, so no request is held
// up by it, and delivery starts again once the queue server behaves.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fakes/brisq_server.h"
#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;
using fakes::BrisqServer;

TEST(BrisqFaultsTest, RequestsAreNeverHeldUpByTheQueueServer) {
  BrisqServer brisq;
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_BRISQ_HOST", brisq.Host()},
                             {"QORVANTA_SERVICE_API_BRISQ_PORT", std::to_string(brisq.Port())}});
  ASSERT_TRUE(srv.Start());
  auto serve = [&](const char* phase) {
    for (int i = 0; i < 10; ++i) {
      auto r = Fetch(srv.Public() + "/user?size=20", srv.Token(), 30s);
      EXPECT_EQ(r.status, 200) << phase << ": " << r.body;
      // Generous for a sanitizer build on a loaded machine; a blocked delivery would take the
      // whole request time-out.
      EXPECT_LT(r.took, 5s) << phase;
    }
  };
  serve("delivering");
  ASSERT_TRUE(BrisqServer::WaitFor([&] { return !brisq.Messages().empty(); }, 20s)) << "no span reached the queue server";

  const std::pair<const char*, std::function<void()>> faults[] = {
      {"data links stalled", [&] { brisq.SetStallData(true); }},
      {"links closed mid-frame", [&] {
         brisq.SetStallData(false);
         brisq.SendDataBytes(std::string("\x00\x00\x10\x00partial", 11));
         brisq.DropDataLinks();
         brisq.DropCommandLinks();
       }},
      {"logins stalled", [&] {
         brisq.SetAuthMode(BrisqServer::AuthMode::Stall);
         brisq.DropCommandLinks();
       }},
      {"logins refused", [&] { brisq.SetAuthMode(BrisqServer::AuthMode::Refuse); }},
      {"server gone", [&] { brisq.Stop(); }},
  };
  for (const auto& [phase, inject] : faults) {
    inject();
    serve(phase);
  }

  brisq.SetAuthMode(BrisqServer::AuthMode::Accept);
  brisq.Start();
  const std::size_t before = brisq.Messages().size();
  EXPECT_TRUE(BrisqServer::WaitFor(
      [&] {
        serve("back");
        return brisq.Messages().size() > before;
      },
      60s))
      << "delivery did not resume\n"
      << srv.Log();
}

}  // namespace
}  // namespace dravik::systemtest
