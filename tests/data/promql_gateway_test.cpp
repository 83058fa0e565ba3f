// The PromQL routes end to end: the server with the real gateway, PostgreSQL and memcached, an
// account whose cluster is a fake time-series node, and a caller signed in with an API token.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/keys_lumbra.h"
#include "promql_gateway_fixture.h"
#include "support/wait.h"

namespace dravik::server {
namespace {

// Sends requests to a running server and checks both ends: the answer the caller gets and the
// query the fake node received. A test first sets the node's answer, then makes its call, then
// reads LastQuery(), which sees just the latest query, so that order matters. PromQLGatewayTest
// issues the HTTP requests itself, while PromtoolTest runs promtool as a child process and judges
// its exit code and output.
class PromQLGatewayTest : public PromQLGatewayFixture {};

TEST_F(PromQLGatewayTest, QueriesReachTheAccountsNodeAndItsAnswerComesBack) {
  Answer(R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"a":"b"},"value":[5,"1"]}]}})");
  // The expression needs no escaping, as it is "up_" followed by an identifier whose dashes were
  // turned into underscores.
  auto a = Call("GET", "/promql/api/v1/query?query=" + expr + "&time=1700000000.5");
  ASSERT_EQ(a.status, 200) << a.body;
  // Both sides are parsed first, so spacing and member order do not matter.
  EXPECT_EQ(nlohmann::json::parse(a.body),
            nlohmann::json::parse(R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"a":"b"},"value":[5,"1"]}]}})"));
  auto sent = LastQuery();
  // The node is told the language by a prefix on the expression, and the account comes from the
  // token, as the request names none.
  EXPECT_EQ(sent["q"], "#lang=\"promql\" " + expr);
  EXPECT_EQ(sent["account_id"], std::to_string(account));
  // The node gets whole seconds: 1700000000.5 is cut to 1700000000.
  EXPECT_EQ(sent["end_time"], 1700000000);

  Answer(R"({"status":"success","data":{"resultType":"matrix","result":[]}})");
  // This call covers the short path and the form body. The step "1m" must reach the node as a
  // period of 60 seconds.
  auto range = Call("POST", "/promql/query_range", "query=" + expr + "&start=100&end=700&step=1m");
  ASSERT_EQ(range.status, 200) << range.body;
  sent = LastQuery();
  EXPECT_EQ(sent["start_time"], 100);
  EXPECT_EQ(sent["end_time"], 700);
  EXPECT_EQ(sent["period"], 60);
  EXPECT_EQ(sent["format"], "PQR");
}

TEST_F(PromQLGatewayTest, RefusalsAndFailedEvaluations) {
  // The node has no route set yet; the missing selector is reported without its help.
  auto series = Call("GET", "/promql/api/v1/series");
  EXPECT_EQ(series.status, 400);
  EXPECT_NE(series.body.find("invalid PromQL series query: missing match[]"), std::string::npos) << series.body;

  // An answer of 400 with a user_error is the node rejecting the expression. Its message should
  // reach the caller under the type "zelk", with status 400 kept.
  cluster.Node(0).Route("POST", kZELKPath,
                        fakes::LumbraAnswer{400, {}, R"({"status":"error","user_error":{"message":"bad expression"}})"});
  auto refused = Call("GET", "/promql/query?query=" + expr);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"status\":\"error\",\"errorType\":\"zelk\",\"error\":\"bad expression\"}\n");

  // A value the library cannot read fails the query as a database error.
  auto bad = Call("GET", "/promql/query?query=" + expr + "&time=soon");
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.body.find("\"errorType\":\"database\""), std::string::npos) << bad.body;
  // The identifier in the expression is hexadecimal, so "soon" can only come from the time value,
  // which shows that the message names it.
  EXPECT_NE(bad.body.find("soon"), std::string::npos) << bad.body;
}

// A window past the year 2262 cannot be held in nanoseconds: it is refused like any value the
// library cannot read, instead of reaching the node wrapped to a time before 1970.
TEST_F(PromQLGatewayTest, ASeriesWindowBeyondTheClocksRangeIsRefused) {
  // Series are looked up with GET on /find/, not on the path that takes expressions, so requests
  // of the two kinds are counted apart below.
  cluster.Node(0).Route("GET", "/find/", fakes::LumbraAnswer{200, {{"Content-Type", "application/json"}}, "[]"});
  auto inRange = Call("GET", "/promql/series?match[]=up&start=1700000000&end=1700003600");
  ASSERT_EQ(inRange.status, 200) << inRange.body;
  auto finds = cluster.Node(0).Requests("/find/");
  // This one lookup is the baseline: the count must still be 1 after the refused call.
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_NE(finds[0].Target.find("activity_start_secs=1700000000"), std::string::npos) << finds[0].Target;

  // 9999999999 s lies above 9223372036 s, the last whole second that a signed 64-bit count of
  // nanoseconds can hold.
  auto far = Call("GET", "/promql/series?match[]=up&start=9999999999&end=10000000000");
  EXPECT_EQ(far.status, 500) << far.body;
  EXPECT_NE(far.body.find("\"errorType\":\"database\""), std::string::npos) << far.body;
  EXPECT_NE(far.body.find("invalid start: 9999999999"), std::string::npos) << far.body;
  finds = cluster.Node(0).Requests("/find/");
  EXPECT_EQ(finds.size(), 1u) << finds.back().Target;

  // The start is valid here, so the refusal shows that the end is checked too.
  auto range = Call("GET", "/promql/query_range?query=" + expr + "&start=100&end=10000000000&step=60");
  EXPECT_EQ(range.status, 500) << range.body;
  EXPECT_NE(range.body.find("invalid end: 10000000000"), std::string::npos) << range.body;
  // The series calls use /find/, so an empty list here means the refused range query never got as
  // far as the node.
  EXPECT_TRUE(cluster.Node(0).Requests(kZELKPath).empty());
}

TEST_F(PromQLGatewayTest, AWarmResultCacheAnswersWithItsHeader) {
  config::SetInteger(config::keys::LumbraZELKCacheExpiration, 300);
  // With a minimum of zero, even the fake node's immediate answer counts as slow enough to be
  // stored.
  config::Set(config::keys::LumbraZELKCacheMinExecutionTime, "0s");
  Answer(R"({"status":"success","data":{"resultType":"vector","result":[]}})");
  // The fixed time keeps each repeat the same query, which a cache hit depends on.
  const std::string form = "query=" + expr + "&time=1700000000";
  auto first = Call("POST", "/promql/api/v1/query", form);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("x-qorvanta-cached-result"), "");
  // The result is written in the background: wait for it.
  testing_support::Answer again;
  // Each try sends the query again. A try that comes too early is simply answered by the node with
  // the same body, so repeating does no harm.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        again = Call("POST", "/promql/api/v1/query", form);
        return again.Header("x-qorvanta-cached-result") == "true";
      },
      std::chrono::seconds(30)));
  // The lambda writes to "again" by reference, so this is the cached answer that ended the wait,
  // compared byte for byte.
  EXPECT_EQ(again.body, first.body);
}

// A stock PromQL client against the server: promtool as scripts/setup keeps it, signed in with
// the application name and the token as its basic credentials.
class PromtoolTest : public PromQLGatewayFixture {
 protected:
  // An exit of -1 means that the command could not be started or did not end normally, for
  // instance because a signal killed it.
  struct Run {
    int exit = -1;
    std::string output;
  };
  // The arguments go into a shell command unquoted, so they must be plain words. They start with
  // the subcommand, since "-o json", the server and the expression follow them. Error output is
  // merged into the result so that tests can search it for messages.
  Run Promtool(const std::string& args) {
    const std::string server = "http://promapp:" + token + "@" +
                               srv->Get().ListenAddress(std::string(ListenerPublic)) + "/promql";
    // Bounded here, whatever limits promtool keeps of its own: a server that never answers fails
    // the run within a minute.
    const std::string command = "timeout -k 5 60 " + std::string(DRAVIK_PROMTOOL) + " " + args + " -o json '" + server +
                                "' '" + expr + "' 2>&1";
    Run run;
    // The deleter closes the pipe if this function is left early, for example by an exception
    // while the output grows.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
      ADD_FAILURE() << "cannot run " << command;
      return run;
    }
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) run.output.append(buf, n);
    // release() gives up ownership first, so that pclose runs once and its status can be read. The
    // output has been read to its end by now, so the child cannot be blocked on a full pipe.
    const int status = pclose(pipe.release());
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }
  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

TEST_F(PromtoolTest, InstantQueries) {
  // This is just the result array: promtool unwraps the envelope and prints what is inside, so the
  // same text serves as the node's data and as the expected output.
  const std::string vector = R"([{"metric":{"__name__":"up","job":"a"},"value":[1700000000,"1"]}])";
  Answer(R"({"status":"success","data":{"resultType":"vector","result":)" + vector + "}}");
  auto at = Promtool("query instant --time=1700000000");
  ASSERT_EQ(at.exit, 0) << at.output;
  EXPECT_EQ(nlohmann::json::parse(at.output), nlohmann::json::parse(vector)) << at.output;
  auto sent = LastQuery();
  EXPECT_EQ(sent["q"], "#lang=\"promql\" " + expr);
  EXPECT_EQ(sent["end_time"], 1700000000);
  EXPECT_EQ(sent["account_id"], std::to_string(account));

  // Taken before the run, so the time that is filled in must lie between this moment and the one
  // after it. The second of slack on either side allows for rounding.
  const auto before = Now();
  auto now = Promtool("query instant");
  ASSERT_EQ(now.exit, 0) << now.output;
  EXPECT_EQ(nlohmann::json::parse(now.output), nlohmann::json::parse(vector)) << now.output;
  const auto end = LastQuery()["end_time"].get<std::int64_t>();
  EXPECT_GE(end, before - 1);
  EXPECT_LE(end, Now() + 1);
}

TEST_F(PromtoolTest, RangeQueries) {
  const std::string matrix = R"([{"metric":{"__name__":"up"},"values":[[1700000000,"1"],[1700000060,"2"]]}])";
  Answer(R"({"status":"success","data":{"resultType":"matrix","result":)" + matrix + "}}");
  auto stepped = Promtool("query range --start=1700000000 --end=1700003600 --step=1m");
  ASSERT_EQ(stepped.exit, 0) << stepped.output;
  EXPECT_EQ(nlohmann::json::parse(stepped.output), nlohmann::json::parse(matrix)) << stepped.output;
  auto sent = LastQuery();
  EXPECT_EQ(sent["start_time"], 1700000000);
  EXPECT_EQ(sent["end_time"], 1700003600);
  EXPECT_EQ(sent["period"], 60);
  EXPECT_EQ(sent["account_id"], std::to_string(account));

  // Without a step the client picks one from the span.
  auto unstepped = Promtool("query range --start=1700000000 --end=1700003600");
  ASSERT_EQ(unstepped.exit, 0) << unstepped.output;
  EXPECT_EQ(nlohmann::json::parse(unstepped.output), nlohmann::json::parse(matrix)) << unstepped.output;
  sent = LastQuery();
  EXPECT_EQ(sent["start_time"], 1700000000);
  EXPECT_EQ(sent["end_time"], 1700003600);
  // The step is the client's own choice, so only its sign is checked.
  EXPECT_GT(sent["period"].get<std::int64_t>(), 0);
}

TEST_F(PromtoolTest, ARefusedExpressionIsAnError) {
  cluster.Node(0).Route("POST", kZELKPath,
                        fakes::LumbraAnswer{400, {}, R"({"status":"error","user_error":{"message":"bad expression"}})"});
  auto run = Promtool("query instant");
  EXPECT_NE(run.exit, 0) << run.output;
  EXPECT_NE(run.output.find("bad expression"), std::string::npos) << run.output;
  // A printed result would begin with "[{", so its absence shows that no data was passed off as an
  // answer.
  EXPECT_EQ(run.output.find("[{"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace dravik::server
