/*
 * Runs the client's operations against a fake agent and checks both sides of the exchange: the
 * request the agent recorded and the result or error the caller receives. Answers come from a
 * responder that looks at the path, or from a queue when a test needs particular answers in a
 * particular order. The tests cover the normal requests, empty or unreadable answers, peer and
 * local failures, the polling after a filter submission, and the dry run. Each test gets a fresh
 * agent and client from SetUp.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "vantrel_fixture.h"

namespace dravik::vantrel {
namespace {

using fakes::AgentAnswer;

class OperationsTest : public testing_vantrel::VantrelTest {
 protected:
  // The base must run first: it resets the settings, points them at the test PKI and creates the
  // log that ClientOf hands to the client.
  void SetUp() override {
    VantrelTest::SetUp();
    agent_ = Agent();
    client_ = ClientOf(*agent_);
  }
  // The fake agent lists a request once its answer is on the way, so the caller can be back first:
  // wait (briefly) for a request not seen by the previous call.
  fakes::AgentRequest Last() {
    // Waits at most 200 times 10 ms, about two seconds, and stops as soon as the list has grown
    // past seen_.
    for (int i = 0; i < 200 && agent_->Requests().size() <= seen_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto all = agent_->Requests();
    // Marks everything listed so far as seen, so if an operation sent several requests, only the
    // newest is returned and the next call waits for one after it.
    seen_ = all.size();
    // If nothing new came in time, this is the previous request again, or an empty one if there
    // was none; the caller's comparisons then have to expose the missing request.
    return all.empty() ? fakes::AgentRequest{} : all.back();
  }
  // Number of requests already listed when Last() was previously called.
  std::size_t seen_ = 0;

  std::unique_ptr<fakes::FakeAgent> agent_;
  std::shared_ptr<Client> client_;
};

// Serves both as the agent's answer and as the text expected back in CheckXML, so the submit case
// also proves that the raw answer is kept.
constexpr std::string_view kCheck = "<check><attributes><uuid>u-1</uuid></attributes></check>";
constexpr std::string_view kFilterset = R"(<filterset name="filterset_12" seq="3"></filterset>)";

TEST_F(OperationsTest, EachOperationSendsItsMethodPathAndBody) {
  request::Context ctx;
  // Paths without a branch here get an answer with no body, which is enough for the delete,
  // cluster and map operations because they decode nothing.
  agent_->SetResponder([](const fakes::AgentRequest& req) {
    AgentAnswer a;
    if (req.Target.starts_with("/checks/show") || req.Target.starts_with("/checks/set") ||
        req.Target.starts_with("/checks/test"))
      a.Body = std::string(kCheck);
    else if (req.Target.starts_with("/filters/show") || req.Target.starts_with("/filters/set"))
      a.Body = std::string(kFilterset);
    else if (req.Target == "/tavos/show")
      a.Body = R"(<tavos><tavo cn="c1"/></tavos>)";
    else if (req.Target == "/reverse/show")
      a.Body = R"(<reverses><reverse id="tavo/c1"/></reverses>)";
    else if (req.Target == "/config/tolvar//swimlane")
      a.Body = R"(<swimlane><bootstrap host="h" cluster="3"/></swimlane>)";
    else if (req.Target == "/config/account_5")
      a.Body = "<config/>";
    return a;
  });
  const Client::Parts account{"account_5"};
  // Each run reports whether the call succeeded, in several cases also checking a decoded value;
  // the remaining strings are what the agent must have received. The lambdas capture by reference,
  // so they must run while ctx and account are in scope.
  struct Case {
    std::string name;
    std::function<bool()> run;
    // Targets are compared literally. Extra parts go between the operation's prefix and the id,
    // and are tidied on the way: "", "a//b" and "." become just a/b. The double slash in the
    // swimlane config path, in contrast, is expected to survive. Submitting a filter puts a
    // qorvanta segment before the id, which showing or deleting one does not. Deleting a cluster
    // posts the same empty tolvar document as adding one without hosts.
    std::string method, target, body;
  } cases[] = {
      {"get config", [&] { return client_->TavoGetConfig(ctx, account).value_or("") == "<config/>"; }, "GET", "/config/account_5", ""},
      {"show check", [&] { return client_->TavoShowCheck(ctx, "u-1", account).has_value(); }, "GET", "/checks/show/account_5/u-1", ""},
      {"show check bare", [&] { return client_->TavoShowCheck(ctx, "u-1").has_value(); }, "GET", "/checks/show/u-1", ""},
      {"submit check", [&] { return client_->TavoSubmitCheck(ctx, "u-1", "<def/>").value_or(Check{}).CheckXML == kCheck; }, "PUT", "/checks/set/u-1", "<def/>"},
      {"test check", [&] { return client_->TavoTestCheck(ctx, "<def/>").has_value(); }, "POST", "/checks/test", "<def/>"},
      {"delete check", [&] { return client_->TavoDeleteCheck(ctx, "u-1", {"", "a//b", "."}).has_value(); }, "DELETE", "/checks/delete/a/b/u-1", ""},
      {"show filter", [&] { return client_->TavoShowFilter(ctx, "fs-1").value_or(Filterset{}).Seq == 3; }, "GET", "/filters/show/fs-1", ""},
      {"submit filter", [&] { return client_->TavoSubmitFilter(ctx, "filterset_12", "<fs/>").has_value(); }, "PUT", "/filters/set/qorvanta/filterset_12", "<fs/>"},
      {"delete filter", [&] { return client_->TavoDeleteFilter(ctx, "fs-1").has_value(); }, "DELETE", "/filters/delete/fs-1", ""},
      {"show tavos", [&] { return client_->BrimcastShowTavos(ctx).value_or(Tavos{}).size() == 1; }, "GET", "/tavos/show", ""},
      {"show reverse", [&] { return client_->BrimcastShowReverse(ctx).value_or(Reverses{}).size() == 1; }, "GET", "/reverse/show", ""},
      {"swimlane config", [&] { return client_->SwimlaneGetConfig(ctx).value_or(SwimlaneConfig{}).Hosts.size() == 1; }, "GET", "/config/tolvar//swimlane", ""},
      {"add cluster", [&] { return client_->SwimlaneAddTolvarCluster(ctx, 3, {"h1", "h2"}).has_value(); }, "POST", "/module/qorvanta_swimlane/cluster/3",
       R"(<?xml version="1.0" encoding="utf8"?><tolvar><bootstrap host="h1" cluster="3"></bootstrap><bootstrap host="h2" cluster="3"></bootstrap></tolvar>)"},
      {"add empty cluster", [&] { return client_->SwimlaneAddTolvarCluster(ctx, 3, {}).has_value(); }, "POST", "/module/qorvanta_swimlane/cluster/3",
       R"(<?xml version="1.0" encoding="utf8"?><tolvar></tolvar>)"},
      {"delete cluster", [&] { return client_->SwimlaneDeleteTolvarCluster(ctx, 3).has_value(); }, "POST", "/module/qorvanta_swimlane/cluster/3",
       R"(<?xml version="1.0" encoding="utf8"?><tolvar></tolvar>)"},
      {"add map", [&] { return client_->SwimlaneAddTolvarClusterMap(ctx, {{5, 7}}).has_value(); }, "POST", "/module/qorvanta_swimlane/map",
       R"(<?xml version="1.0" encoding="utf8"?><tolvar><map account="5" cluster="7"></map></tolvar>)"},
  };
  for (const auto& c : cases) {
    // The call has to come before Last(), which picks up the request it caused. Failed
    // expectations do not end the loop, so the name is printed to tell the cases apart.
    EXPECT_TRUE(c.run()) << c.name;
    auto req = Last();
    EXPECT_EQ(req.Method, c.method) << c.name;
    EXPECT_EQ(req.Target, c.target) << c.name;
    EXPECT_EQ(req.Body, c.body) << c.name;
    // The content type is expected on GET and DELETE as well, although those carry no body.
    EXPECT_EQ(req.ContentType, "application/xml") << c.name;
  }
}

TEST_F(OperationsTest, EmptyAndUnreadableAnswers) {
  request::Context ctx;  // the default responder answers 200 without bytes
  // All three calls are made before the loop starts, as the list is built first; they can share it
  // because each returns the same result type.
  for (auto failed : {client_->TavoShowCheck(ctx, "u"), client_->TavoSubmitCheck(ctx, "u", "<d/>"),
                      client_->TavoTestCheck(ctx, "<d/>")}) {
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Msg, "tavo returned status ok but empty response");
  }
  // Showing a filter hands the empty body to the decoder and so fails with the decoding message,
  // while submitting one reports the empty response itself.
  auto show = client_->TavoShowFilter(ctx, "f");
  ASSERT_FALSE(show.has_value());
  EXPECT_EQ(show.error().Msg, "unable to decode tavo xml response");
  EXPECT_EQ(client_->TavoSubmitFilter(ctx, "f", "<f/>").error().Msg, "tavo returned status ok but empty response");
  // For the listings and the swimlane config an empty answer is a success with nothing in it.
  EXPECT_TRUE(client_->BrimcastShowTavos(ctx)->empty());
  EXPECT_TRUE(client_->BrimcastShowReverse(ctx)->empty());
  EXPECT_TRUE(client_->SwimlaneGetConfig(ctx)->Hosts.empty());

  // Well-formed XML with the wrong root is still a decoding failure, and it carries status 400
  // even though the agent answered with success.
  agent_->Queue(AgentAnswer{.Body = "<filterset/>"});
  auto wrongRoot = client_->TavoShowCheck(ctx, "u");
  ASSERT_FALSE(wrongRoot.has_value());
  EXPECT_EQ(wrongRoot.error().Msg, "unable to decode tavo xml response");
  EXPECT_EQ(wrongRoot.error().Status, 400);
  agent_->Queue(AgentAnswer{.Body = "<nope"});
  EXPECT_EQ(client_->SwimlaneGetConfig(ctx).error().Msg, "unable to decode xml response");
}

TEST_F(OperationsTest, FailuresCarryTheOperationsMessageAndThePeersStatus) {
  request::Context ctx;
  // A 404 on a check submission gets its own code and message, whatever the body says.
  agent_->Queue(AgentAnswer{.Status = 404, .Reason = "Not Found", .Body = "<error>something else</error>"});
  auto submit = client_->TavoSubmitCheck(ctx, "u", "<d/>");
  ASSERT_FALSE(submit.has_value());
  EXPECT_EQ(submit.error().CodeName, "NotFound");
  EXPECT_EQ(submit.error().Msg, "broker returned not found after check submit redirect");

  // Other statuses keep the peer's number and reason as the code, under the operation's general
  // message. The body text stays searchable inside the error, so a caller can recognise a
  // sequencing conflict.
  agent_->Queue(AgentAnswer{.Status = 409, .Reason = "Conflict", .Body = "<error>sequencing error</error>"});
  auto conflict = client_->TavoSubmitCheck(ctx, "u", "<d/>");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().CodeName, "409 Conflict");
  EXPECT_EQ(conflict.error().Status, 409);
  EXPECT_EQ(conflict.error().Msg, "unable to submit tavo check");
  EXPECT_TRUE(errors::ErrorHas(&conflict.error(), "sequencing error"));

  agent_->Queue(AgentAnswer{.Status = 404, .Reason = "Not Found"});
  auto show = client_->TavoShowCheck(ctx, "u");
  EXPECT_EQ(show.error().Status, 404);
  EXPECT_EQ(show.error().Msg, "unable to retrieve tavo check");
  // The path is logged without its leading slash.
  EXPECT_TRUE(log_->Find("vantrel: unable to get tavo check: checks/show/u").has_value());

  // Ids of zero or below and an empty account map are refused before anything is sent. The request
  // count below proves it: three queued answers were used and no fourth request arrived. An empty
  // host list, in contrast, is allowed.
  auto zero = client_->SwimlaneAddTolvarCluster(ctx, 0, {"h"});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Msg, "invalid tolvar_cluster cluster_id: 0");
  EXPECT_EQ(client_->SwimlaneDeleteTolvarCluster(ctx, -1).error().Msg, "invalid tolvar_cluster cluster_id: -1");
  EXPECT_EQ(client_->SwimlaneAddTolvarClusterMap(ctx, {}).error().Msg, "invalid tolvar_cluster account_map: map[]");
  EXPECT_EQ(agent_->Requests().size(), 3u);

  // A connect failure while the caller's context lives is the operation's own failure.
  auto closed = NewClient("https://127.0.0.1:1", nullptr, log_, nullptr);
  auto refused = closed->TavoShowCheck(ctx, "u");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().CodeName, "Vantrel");
  EXPECT_EQ(refused.error().Msg, "unable to retrieve tavo check");

  // With the context already cancelled, the error is the cancellation itself with status 499, not
  // the operation's own message as in the refused connection above.
  auto [ended, cancel] = request::Context().WithCancel();
  cancel();
  auto canceled = client_->TavoDeleteCheck(ended, "u");
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().CodeName, "ContextCanceled");
  EXPECT_EQ(canceled.error().Status, 499);
}

TEST_F(OperationsTest, FilterSubmissionPollsTheShowAfterA404) {
  request::Context ctx;
  // The first answer goes to the set and the other three to the shows: two more 404s, then the
  // filterset that ends the polling.
  agent_->Queue(AgentAnswer{.Status = 404, .Reason = "Not Found"});
  agent_->Queue(AgentAnswer{.Status = 404, .Reason = "Not Found"});
  agent_->Queue(AgentAnswer{.Status = 404, .Reason = "Not Found"});
  agent_->Queue(AgentAnswer{.Body = std::string(kFilterset)});
  auto start = std::chrono::steady_clock::now();
  auto set = client_->TavoSubmitFilter(ctx, "filterset_12", "<fs/>", {"account_5"});
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(set->Name, "filterset_12");
  // Three shows have two gaps between them, and at least 200 ms in total shows that the client
  // pauses instead of asking again immediately.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  auto reqs = agent_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The account part appears in the set's path only; the shows ask for the filterset by its bare
  // id.
  EXPECT_EQ(reqs[0].Target, "/filters/set/qorvanta/account_5/filterset_12");
  EXPECT_EQ(reqs[1].Target, "/filters/show/filterset_12");
  EXPECT_EQ(reqs[3].Target, "/filters/show/filterset_12");

  // The show keeps answering 404 until the caller's context ends. The context leaves the set
  // itself time enough on a loaded machine: it must end while the show is polled.
  agent_->SetResponder([](const fakes::AgentRequest&) { return AgentAnswer{.Status = 404, .Reason = "Not Found"}; });
  auto [bounded, cancel] = request::Context().WithTimeout(std::chrono::milliseconds(1500));
  auto failed = client_->TavoSubmitFilter(bounded, "filterset_12", "<fs/>");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Msg, "unable to submit tavo check filters");
  // The outer error keeps the 404 of the set, while the single nested error tells why the polling
  // stopped, here the end of the context.
  EXPECT_EQ(failed.error().Status, 404);
  ASSERT_EQ(failed.error().Errors.size(), 1u);
  EXPECT_TRUE(errors::ErrorHas(failed.error().Errors[0].get(), "context")) << failed.error().Text();

  // Any other answer of the show ends the polling at once. Answered by path, not from a queue: a
  // show the bounded call gave up on may still reach the agent and would take a queued answer.
  agent_->SetResponder([](const fakes::AgentRequest& r) {
    return r.Target.starts_with("/filters/set/") ? AgentAnswer{.Status = 404, .Reason = "Not Found"}
                                                 : AgentAnswer{.Status = 500, .Reason = "Internal Server Error", .Body = "down"};
  });
  // Here the set's 404 starts the polling and the first show's 500 ends it, ending up as the
  // nested error.
  auto down = client_->TavoSubmitFilter(ctx, "filterset_12", "<fs/>");
  ASSERT_FALSE(down.has_value());
  ASSERT_EQ(down.error().Errors.size(), 1u);
  EXPECT_EQ(down.error().Errors[0]->Status, 500);
}

// In debug mode the operations behave as if the agent had answered with success and no bytes, so
// the outcomes match those of the empty answers: errors where a document is required, success
// elsewhere.
TEST_F(OperationsTest, DryRunGivesEachOperationsEmptyOutcome) {
  request::Context ctx;
  client_->SetDebug(true);
  EXPECT_EQ(client_->TavoShowCheck(ctx, "u").error().Msg, "tavo returned status ok but empty response");
  EXPECT_EQ(client_->TavoSubmitFilter(ctx, "f", "<f/>").error().Msg, "tavo returned status ok but empty response");
  EXPECT_EQ(client_->TavoShowFilter(ctx, "f").error().Msg, "unable to decode tavo xml response");
  EXPECT_TRUE(client_->TavoDeleteCheck(ctx, "u").has_value());
  EXPECT_TRUE(client_->TavoGetConfig(ctx).has_value());
  EXPECT_TRUE(client_->SwimlaneAddTolvarClusterMap(ctx, {{1, 2}}).has_value());
  EXPECT_TRUE(client_->BrimcastShowReverse(ctx)->empty());
  // Zero connections, not just zero requests, shows that the dry run never reached the agent at
  // all.
  EXPECT_EQ(agent_->Connections(), 0);
}

}  // namespace
}  // namespace dravik::vantrel
