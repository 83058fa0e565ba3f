/*
 * Drives the client against fake agents over TLS on loopback and checks what is sent, returned and
 * logged. A test queues answers or sets a responder, makes a client for the agent's address, calls
 * Do, then reads the requests and connections the agent counted; these tell a refusal made by the
 * client from a failure at the peer. Transports and their in-flight counts are pooled by address
 * and map content, so clients of one address affect each other. Stalled answers keep requests in
 * flight until ReleaseStalls, which has to come before a test waits for their results.
 */
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vantrel_fixture.h"

namespace dravik::vantrel {
namespace {

using fakes::AgentAnswer;

class ClientTest : public testing_vantrel::VantrelTest {};

TEST_F(ClientTest, PoolKeysShareTransportsByAddressAndMapContent) {
  // No map and an empty map both give the bare address, so clients made either way share a
  // transport.
  EXPECT_EQ(PoolKey("https://a:1", nullptr), "https://a:1");
  ClusterCNs empty;
  EXPECT_EQ(PoolKey("https://a:1", &empty), "https://a:1");
  // The entries are given b first but the key lists a first. Name and value follow the address
  // without separators, in sorted order, so equal maps give equal keys.
  ClusterCNs one{{"b", "2.2.2.2"}, {"a", "1.1.1.1:9"}};
  EXPECT_EQ(PoolKey("https://a:1", &one), "https://a:1a1.1.1.1:9b2.2.2.2");

  // Two clients of one key share the in-flight count: with a limit of 1 the second is refused.
  auto agent = Agent();
  config::SetInteger(config::keys::VantrelMaxRequests, 1);
  agent->Queue(AgentAnswer{.Stall = true});
  auto first = NewClient(agent->Address(), CNs({}), log_, nullptr);
  auto second = NewClient(agent->Address(), nullptr, nullptr, nullptr);
  // Do blocks until an answer comes, so the first request runs on its own thread. The loop below
  // waits until the agent holds it; without that wait the second request could take the one free
  // place.
  auto pending = std::async(std::launch::async, [&] { return first->Do(request::Context(), "op", "GET", "x", ""); });
  while (agent->Waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto refused = second->Do(request::Context(), "op", "GET", "x", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().CodeName, "VantrelRateLimit");
  EXPECT_EQ(refused.error().Status, 429);
  EXPECT_TRUE(errors::ErrorHas(&refused.error(), "too many active broker requests at this time"));
  // The stall has to end before get, which would otherwise wait for an answer that is still held
  // back.
  agent->ReleaseStalls();
  EXPECT_TRUE(pending.get().has_value());
}

// The transports are pooled by address for the life of the process, each with the TLS material and
// the logger of the test that made it: a later peer on an earlier one's port meets that transport,
// and under another suite's CA its handshake fails before any request. So no two peers of the
// process share a port, and none is of the range the kernel gives outgoing connections, where
// another process could take it before the peer listens.
TEST_F(ClientTest, NoPeerOfTheProcessTakesTheAddressOfAnEarlierOne) {
  // The usual Linux range, kept when the file can't be opened: extraction from a failed stream
  // leaves its targets unchanged.
  unsigned low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::set<std::uint16_t> seen;
  // Each peer listens as every fake does, and closes before the next, as the suites' peers do.
  for (int i = 0; i < 300; ++i) {
    std::uint16_t port = 0;
    ::close(fakes::ListenLoopback(port));
    // insert reports false for a port already in the set, which marks a repeat.
    EXPECT_TRUE(seen.insert(port).second) << "port " << port << " again after " << i << " peers";
    EXPECT_TRUE(port < low || port > high) << port;
  }
}

TEST_F(ClientTest, TheTwentyFirstRequestIsRefusedWithoutConnecting) {
  auto agent = Agent();
  // A responder answers as many requests as arrive, while a queued answer serves one.
  agent->SetResponder([](const fakes::AgentRequest&) { return AgentAnswer{.Stall = true}; });
  auto client = ClientOf(*agent);
  std::vector<std::future<errors::Result<std::string>>> out;
  // The async policy starts a thread for each request. A deferred call would run at get, and the
  // agent would never hold twenty at once.
  for (int i = 0; i < 20; ++i) {
    out.push_back(std::async(std::launch::async, [&] { return client->Do(request::Context(), "op", "GET", "x", ""); }));
  }
  // Waits at most about 5 seconds, 500 rounds of 10 ms; the assertion then reports how many
  // requests arrived.
  for (int i = 0; i < 500 && agent->Waiting() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(agent->Waiting(), 20);
  auto refused = client->Do(request::Context(), "op", "GET", "x", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Status, 429);
  // The count is still 20, so the refused request opened no connection.
  EXPECT_EQ(agent->Connections(), 20);

  // Once one answer's headers are in, the next request is accepted.
  agent->SetResponder([](const fakes::AgentRequest&) { return AgentAnswer{}; });
  // One answer goes out and frees one place. The responder was changed beforehand, so a newly
  // accepted request is answered at once instead of stalling in turn.
  agent->ReleaseStalls(1);
  bool accepted = false;
  // The place is freed when the client has read the headers, some time after the release, so
  // refusals in between are expected. The loop tries for about 2 seconds.
  for (int i = 0; i < 200 && !accepted; ++i) {
    accepted = client->Do(request::Context(), "op", "GET", "x", "").has_value();
    if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(accepted);
  agent->ReleaseStalls();
  for (auto& f : out) EXPECT_TRUE(f.get().has_value());

  auto idle = Agent();
  // A limit of 0 refuses requests altogether; it doesn't mean "no limit".
  config::SetInteger(config::keys::VantrelMaxRequests, 0);
  auto none = ClientOf(*idle)->Do(request::Context(), "op", "GET", "x", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().CodeName, "VantrelRateLimit");
  EXPECT_EQ(idle->Connections(), 0);
}

// Without a map the certificate has to name the dialled host. With a filled map its CN has to be a
// key of the map, and the host no longer needs to be named. The CA is checked in both modes.
// "agent" is refused against the key "agent-1", so a partial match isn't enough.
TEST_F(ClientTest, PeerCheck) {
  struct Case {
    std::string name;
    std::string cn;
    bool ipSAN;
    bool foreign;
    std::optional<ClusterCNs> cns;
    std::string failure;  // empty: accepted
  } cases[] = {
      {"no map, named host", "agent-1", true, false, std::nullopt, ""},
      {"no map, host not named", "agent-1", false, false, std::nullopt, "cannot validate certificate"},
      {"empty map is no map", "agent-1", false, false, ClusterCNs{}, "cannot validate certificate"},
      {"map names the CN", "agent-1", false, false, ClusterCNs{{"agent-1", "127.0.0.1"}, {"other", "x"}}, ""},
      {"CN only part of a key", "agent", true, false, ClusterCNs{{"agent-1", "127.0.0.1"}}, "certificate name mismatch"},
      {"foreign CA, no map", "agent-1", true, true, std::nullopt, "unable to verify peer certificate"},
      {"foreign CA, map", "agent-1", true, true, ClusterCNs{{"agent-1", "127.0.0.1"}}, "unable to verify peer certificate"},
  };
  for (const auto& c : cases) {
    // A new agent has a new port, so a case can't meet a transport pooled by an earlier one.
    auto agent = Agent(c.cn, c.ipSAN, c.foreign);
    auto client = ClientOf(*agent, c.cns ? CNs(*c.cns) : nullptr);
    auto got = client->Do(request::Context(), "op", "GET", "x", "");
    if (c.failure.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      ASSERT_EQ(agent->Requests().size(), 1u) << c.name;
      // The agent sees the client's certificate as well, so both ends prove who they are.
      EXPECT_EQ(agent->Requests()[0].ClientCN, "dravik-api");
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // The outer message is the same for these failures; the cause is found further down the
      // error chain.
      EXPECT_EQ(got.error().Msg, "unable to perform request") << c.name;
      EXPECT_TRUE(errors::ErrorHas(&got.error(), c.failure)) << c.name << ": " << got.error().Text();
      // The peer is rejected during the handshake, before a request or its payload goes out.
      EXPECT_TRUE(agent->Requests().empty()) << c.name;
    }
  }
  auto mismatch = log_->Find("certificate name mismatch");
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->data.at("cert_cn"), "agent");
  EXPECT_EQ(mismatch->data.at("broker_cns"), "agent-1");
}

TEST_F(ClientTest, MissingCertificateFilesAcceptNoPeer) {
  // Without a loaded CA no peer can be verified, and the request fails instead of going on
  // unchecked.
  config::Set(config::keys::VantrelCACert, pki_->Dir() + "/missing-ca.crt");
  auto agent = Agent();
  auto got = ClientOf(*agent)->Do(request::Context(), "op", "GET", "x", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(log_->Find("unable to load CA file").has_value());
  EXPECT_TRUE(agent->Requests().empty());

  // The good CA is put back so that the next failure comes from the key file alone. The second
  // agent gives a new address, since the first one's transport is pooled with the TLS material it
  // was made with.
  config::Set(config::keys::VantrelCACert, pki_->CAFile());
  config::Set(config::keys::VantrelLocalKey, "nothing.key");
  auto other = Agent();
  EXPECT_FALSE(ClientOf(*other)->Do(request::Context(), "op", "GET", "x", "").has_value());
  auto line = log_->Find("unable to load certificate files");
  ASSERT_TRUE(line.has_value());
  // The bare file name was joined to the certificate directory; the log line shows the full path
  // that was tried.
  EXPECT_EQ(line->data.at("key"), pki_->Dir() + "/nothing.key");
}

TEST_F(ClientTest, NamesAreTranslatedThroughTheMapKeepingThePort) {
  auto agent = Agent("agent-cn", false);
  std::string port = std::to_string(agent->Port());
  auto byName = NewClient("https://agent-cn:" + port, CNs({{"agent-cn", "127.0.0.1:1"}}), log_, nullptr);
  auto got = byName->Do(request::Context(), "op", "GET", "checks/show/u", "");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The path is passed to Do without a leading slash and reaches the agent with one.
  EXPECT_EQ(agent->Requests().at(0).Target, "/checks/show/u");
  auto line = log_->Find("translating host name");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->data.at("to"), "127.0.0.1");

  // An IPv6 value is dialled in brackets: the failure is a refused connection, not a name lookup.
  auto v6 = NewClient("https://agent-v6:" + port, CNs({{"agent-v6", "::1"}}), log_, nullptr);
  auto failed = v6->Do(request::Context(), "op", "GET", "x", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(errors::ErrorHas(&failed.error(), "resolve")) << failed.error().Text();
}

TEST_F(ClientTest, RedirectsStayOnHTTPS) {
  auto agent = Agent();
  auto target = Agent();
  // A 307 keeps the method and the body, even when the redirect leads to another agent.
  agent->Queue(AgentAnswer{.Status = 307, .Reason = "Temporary Redirect",
                           .Headers = {{"Location", target->Address() + "/moved"}}});
  target->Queue(AgentAnswer{.Body = "<ok/>"});
  auto got = ClientOf(*agent)->Do(request::Context(), "op", "PUT", "checks/set/u", "<check/>");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "<ok/>");
  ASSERT_EQ(target->Requests().size(), 1u);
  EXPECT_EQ(target->Requests()[0].Method, "PUT");
  EXPECT_EQ(target->Requests()[0].Body, "<check/>");

  // A 302 turns the PUT into a GET and drops the body. The relative location resolves against the
  // same agent, which is why that agent gets the follow-up answer too.
  agent->Queue(AgentAnswer{.Status = 302, .Reason = "Found", .Headers = {{"Location", "/elsewhere"}}});
  agent->Queue(AgentAnswer{.Body = "<again/>"});
  auto relative = ClientOf(*agent)->Do(request::Context(), "op", "PUT", "x", "<b/>");
  ASSERT_TRUE(relative.has_value()) << relative.error().Text();
  EXPECT_EQ(agent->Requests().back().Method, "GET");
  EXPECT_EQ(agent->Requests().back().Target, "/elsewhere");
  EXPECT_EQ(agent->Requests().back().Body, "");

  // The location points at a live agent's port but with plain http, so the client stops at the
  // redirect. The target's count stays at 1, from the first redirect.
  agent->Queue(AgentAnswer{.Status = 301, .Reason = "Moved Permanently",
                           .Headers = {{"Location", "http://127.0.0.1:" + std::to_string(target->Port()) + "/"}}});
  auto plain = ClientOf(*agent)->Do(request::Context(), "op", "GET", "x", "");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Msg, "unable to perform request");
  EXPECT_EQ(target->Requests().size(), 1u);
}

TEST_F(ClientTest, ErrorAnswersKeepThePeersStatus) {
  auto agent = Agent();
  // Answers are served in the order queued, and the cases below follow it. The message is the text
  // of the error element; when that is empty, or the body isn't XML, the body itself is used.
  agent->Queue(AgentAnswer{.Status = 404, .Reason = "Not Found", .Body = "<error>no such check</error>"});
  agent->Queue(AgentAnswer{.Status = 409, .Reason = "Conflict", .Body = "<error></error>"});
  agent->Queue(AgentAnswer{.Status = 500, .Reason = "Internal Server Error", .Body = "plain words"});
  // 399 is the last status below the error range, so its body is returned as a normal result.
  agent->Queue(AgentAnswer{.Status = 399, .Reason = "Odd", .Body = "fine"});
  auto client = ClientOf(*agent);
  struct Case {
    std::string code;
    std::int64_t status;
    std::string message;
  } cases[] = {{"404 Not Found", 404, "no such check"}, {"409 Conflict", 409, "<error></error>"},
               {"500 Internal Server Error", 500, "plain words"}};
  for (const auto& c : cases) {
    auto got = client->Do(request::Context(), "op", "GET", "x", "");
    ASSERT_FALSE(got.has_value()) << c.code;
    EXPECT_EQ(got.error().CodeName, c.code);
    EXPECT_EQ(got.error().Status, c.status);
    EXPECT_EQ(got.error().Msg, c.message);
  }
  EXPECT_EQ(*client->Do(request::Context(), "op", "GET", "x", ""), "fine");
  // The type is sent even with a GET that has no body.
  EXPECT_EQ(agent->Requests().at(0).ContentType, "application/xml");

  // A space can't stand in a request target, so this error has its own message and a status of
  // 400.
  auto bad = client->Do(request::Context(), "op", "GET", "has space", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Msg, "invalid request");
  EXPECT_EQ(bad.error().Status, 400);
}

TEST_F(ClientTest, AnEndedContextWinsOverTheAnswerAndNamesTheWait) {
  auto agent = Agent();
  auto client = ClientOf(*agent);
  // The answer is due after 300 ms and the context ends after 100 ms, so the request is still
  // waiting when its time runs out.
  agent->Queue(AgentAnswer{.Delay = std::chrono::milliseconds(300)});
  auto [ctx, cancel] = request::Context().WithTimeout(std::chrono::milliseconds(100));
  auto late = client->Do(ctx, "op", "GET", "x", "");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(errors::ErrorHas(&late.error(), "context")) << late.error().Text();

  // Given up before its connection is up: the transport names the wait.
  config::SetInteger(config::keys::VantrelMaxRequests, 20);
  auto [canceled, stop] = request::Context().WithCancel();
  // Canceled before Do is called, so the context has already ended when the request looks for a
  // connection.
  stop();
  auto early = client->Do(canceled, "op", "GET", "x", "");
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(errors::ErrorHas(&early.error(), "request canceled while waiting for connection")) << early.error().Text();
}

TEST_F(ClientTest, DryRunSendsNothingAndMasksThePayload) {
  auto agent = Agent();
  auto client = ClientOf(*agent);
  // Debug mode makes Do a dry run: it logs the request and returns an empty body without
  // connecting.
  client->SetDebug(true);
  auto got = client->Do(request::Context(), "TavoSubmitCheck", "PUT", "checks/set/u",
                        R"(<check><config><value name="password">hunter2</value></config></check>)");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(agent->Connections(), 0);
  ASSERT_TRUE(log_->Find("vantrel: sending request: PUT").has_value());
  auto payload = log_->Find("vantrel: request payload: ");
  ASSERT_TRUE(payload.has_value());
  // The password's value must not reach the log in any part of the message, while the operation
  // name is kept as a field to find the line by.
  EXPECT_EQ(payload->message.find("hunter2"), std::string::npos) << payload->message;
  EXPECT_EQ(payload->data.at("operation"), "TavoSubmitCheck");
}

}  // namespace
}  // namespace dravik::vantrel
