// A listener of its own around one route, run through the server's chain, on a loopback port.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "config/keys_service.h"
#include "server/frame_fixture.h"
#include "server/http_server.h"

namespace dravik::server::frametest {

// How long a test listener waits for a header and keeps an idle connection. They only free a
// connection a test left open; a busy machine may stall a caller for seconds in the middle of a
// large header, which a shorter bound would cut off unanswered.
inline constexpr std::chrono::seconds kListenerIdle{30};

struct TestListener {
  TestListener(Server& s, Handler route, Engine::Options engineOptions = {.IOThreads = 2, .Workers = 4, .Queue = 8},
               std::function<bool(const Request&)> answerAtOnce = nullptr,
               std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30)) {
    engine = std::make_shared<Engine>(engineOptions);
    HTTPServerOptions options;
    options.AnswerAtOnce = std::move(answerAtOnce);
    options.ReadHeaderTimeout = kListenerIdle;
    options.IdleTimeout = kListenerIdle;
    options.RequestTimeout = requestTimeout;
    options.MaxBodySize = [] { return config::ServerMaxRequestSize(); };
    http = std::make_unique<HTTPServer>("test", engine, s.makeHandler("test", "POST", false, true, std::move(route)),
                                        options);
    auto st = http->Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    serving = std::async(std::launch::async, [this] { return http->Serve(); });
  }
  ~TestListener() {
    (void)http->Close();
    if (serving.valid()) serving.wait();
  }
  std::string Address() const { return http->LocalAddress(); }

  std::shared_ptr<Engine> engine;
  std::unique_ptr<HTTPServer> http;
  std::future<errors::Status> serving;
};

}  // namespace dravik::server::frametest
