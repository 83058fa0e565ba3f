// The check bundle routes through the public listener, the chain and real API tokens: the route
// table with its labels' deadlines, the flags and lists of the query, the id and body errors, the
// rule-set-group header, the delete answer, the real service's reads, and 503 without a service.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "check/config.h"
#include "server/routes/check.h"
#include "no_tags_gateway.h"
#include "server/store_routes_fixture.h"
#include "support/token_user.h"

namespace dravik::server {
namespace {

using testing_support::Answer;
using testing_support::NoTagsGateway;

// Records what each operation was given and answers from what the test set.
class RecordingService final : public CheckService {
 public:
  // One recorded call. The flags a, b and c hold the operation's boolean arguments in the order of
  // its parameters, so their meaning depends on op; fields an operation does not fill keep their
  // defaults.
  struct Seen {
    std::string op;
    std::int32_t id = 0;
    bool deadline = false;
    bool a = false, b = false, c = false;
    std::vector<std::string> dedupe{}, setTypes{};
    check::CheckBundle bundle{};
    check::CheckBundleMetrics metrics{};
  };
  // Answers with whatever the test put in deleted, which lets one method serve the success,
  // empty-groups and failure cases.
  check::DeletedBundle DeleteCheckBundle(const request::Context& ctx, std::int32_t id) override {
    record({.op = "delete", .id = id, .deadline = ctx.Deadline().has_value()});
    return deleted;
  }
  errors::Result<check::CheckBundle> GetCheckBundleByID(const request::Context& ctx, std::int32_t id,
                                                        bool queryBroker, bool fetchState) override {
    record({.op = "get", .id = id, .deadline = ctx.Deadline().has_value(), .a = queryBroker, .b = fetchState});
    // Echoes the id in the CID, so the answer is tied to the id the route parsed.
    return check::CheckBundle{.CID = fmt::format("/check_bundle/{}", id)};
  }
  errors::Result<check::CheckBundles> GetCheckBundles(const request::Context& ctx, std::string_view) override {
    record({.op = "list", .deadline = ctx.Deadline().has_value()});
    // More is set so that the list test can see the more-items header.
    return check::CheckBundles{.List = {check::CheckBundle{.CID = "/check_bundle/1"}}, .More = true};
  }
  errors::Result<check::Check> GetCheckByID(const request::Context&, std::int32_t) override { return check::Check{}; }
  errors::Result<check::Check> GetCheckByUUID(const request::Context&, std::string_view) override {
    return check::Check{};
  }
  errors::Result<std::vector<check::CheckCount>> GetCheckCounts(const request::Context& ctx, bool bundles) override {
    record({.op = "counts", .deadline = ctx.Deadline().has_value(), .a = bundles});
    // An empty list, which the route must write as [] and not as null.
    return std::vector<check::CheckCount>{};
  }
  errors::Result<std::int32_t> GetCheckID(const request::Context&, std::string_view) override { return 0; }
  errors::Result<check::CheckBundleMetrics> GetCheckBundleMetrics(const request::Context& ctx, std::int32_t id,
                                                                  bool getAvail, bool queryBroker,
                                                                  bool noCache) override {
    record({.op = "get metrics", .id = id, .deadline = ctx.Deadline().has_value(), .a = getAvail, .b = queryBroker,
            .c = noCache});
    // The "<" in the name makes the JSON escaping of the answer visible to the metrics test.
    return check::CheckBundleMetrics{.CID = fmt::format("/check_bundle_metrics/{}", id),
                                     .Metrics = {{.Name = "a<b", .Type = "numeric", .Status = "active"}}};
  }
  errors::Result<check::CheckBundleMetrics> SaveCheckBundleMetrics(const request::Context& ctx,
                                                                   check::CheckBundleMetrics req) override {
    // Stores a copy of the request as the route passed it on, after the path's id has been applied
    // and the body decoded.
    record({.op = "save metrics", .deadline = ctx.Deadline().has_value(), .metrics = req});
    return req;
  }
  errors::Result<check::CheckMoves> GetCheckMoves(const request::Context&, std::string_view) override {
    return check::CheckMoves{};
  }
  errors::Result<check::CheckMove> GetCheckMoveByID(const request::Context&, std::int32_t) override {
    return check::CheckMove{};
  }
  errors::Result<check::CheckMove> SaveCheckMove(const request::Context&, const check::CheckMove*) override {
    return check::CheckMove{};
  }
  errors::Result<std::int64_t> DeleteCheckMove(const request::Context&, std::int32_t) override { return 0; }
  request::CancelFunc LoadCheckMoves(const request::Context&) override { return [] {}; }
  errors::Result<check::Checks> GetChecks(const request::Context&, std::string_view) override { return check::Checks{}; }
  errors::Result<check::CheckBundle> SaveCheckBundle(const request::Context& ctx, check::CheckBundle cb,
                                                     bool duplicate, bool testMode, bool replaceMode,
                                                     const std::vector<std::string>& dedupe,
                                                     const std::vector<std::string>& setTypes) override {
    // The bundle is copied before GroupsAffected is set below, so the recorded one shows what the
    // route passed in and not what the service added.
    record({.op = "save", .deadline = ctx.Deadline().has_value(), .a = duplicate, .b = testMode, .c = replaceMode,
            .dedupe = dedupe, .setTypes = setTypes, .bundle = cb});
    cb.GroupsAffected = groups;
    return cb;
  }

  std::vector<Seen> Calls() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // With no calls yet this gives a default Seen with an empty op, so a test that expected a call
  // fails on its comparison instead of reading past the end.
  Seen Last() {
    auto calls = Calls();
    return calls.empty() ? Seen{} : calls.back();
  }

  // The groups are present but empty, which the delete answer writes as an empty list.
  check::DeletedBundle deleted{.Count = 1, .GroupsAffected = std::vector<std::int32_t>{}};
  std::vector<std::int32_t> groups;

 private:
  // Takes the lock because the service may be called from the server's threads while the test
  // reads through Calls.
  void record(Seen s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Header callback for libcurl, which passes one header line per call. The data has no terminating
// zero, so the length is given explicitly, and returning anything but size * n would make curl
// abort the transfer.
std::size_t collectLine(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * n);
  return size * n;
}

// Starts the server with either the recording service or the real one. Both factories are global
// variables, so the fixture remembers their values when it is built and TearDown puts them back,
// which keeps one test's replacements from leaking into the next.
class CheckBundleRoutesTest : public testing_support::StoreRoutesTest {
 protected:
  void SetUp() override {
    StoreRoutesTest::SetUp();
    account_ = base_;
    token_ = testsupport::SeedTokenUser(*db_, account_, 2);
  }
  void TearDown() override {
    getCheckService = savedService_;
    newLumbraClient = savedGateway_;
    Stop([](int) { return std::vector<std::string>{}; });
  }
  void StartWithFake() {
    // The lambda shares fake_ with the fixture, so the calls the server makes are the ones the
    // test reads. The factory is replaced before Start so that the server finds it in place.
    getCheckService = [svc = fake_](Server&) -> std::shared_ptr<CheckService> { return svc; };
    Start();
  }

  // Every value of one answer header, in order.
  std::vector<std::string> HeaderValues(const std::string& method, const std::string& path, const std::string& name) {
    // Sends its own request with curl in order to keep repeated headers apart. The operation
    // therefore runs once more on each use, and a test that also used Call for the same path has
    // the service called twice.
    std::vector<std::string> lines;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    // curl keeps only a pointer to this list, so it is freed after the transfer and not before.
    curl_slist* headers = curl_slist_append(nullptr, ("X-Qorvanta-Auth-Token: " + token_).c_str());
    const std::string url = "http://" + srv_->ListenAddress(std::string(ListenerPublic)) + path;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Setting the post fields alone would turn the request into a POST; the custom request puts
    // the wanted method in its place. DELETE thus carries a "{}" body as well.
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collectLine);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &lines);
    // The plus turns the lambda into a plain function pointer, which a variadic call such as
    // curl_easy_setopt needs. The body is dropped; without a callback curl would print it to
    // standard output.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
    // An EXPECT and not an ASSERT, so the list below is still freed when the transfer fails. An
    // ASSERT would not compile here either, since the method returns a value.
    EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    curl_slist_free_all(headers);
    std::vector<std::string> values;
    for (const auto& line : lines) {
      // The length test keeps the index below in range, and header names compare without regard to
      // case. The colon test rejects longer names with the same start: for "X-A", the line "X-AB:
      // 1" has "B" at index 3 and is skipped.
      if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          line[name.size()] == ':') {
        // Cuts off the name and the colon, then the loops strip leading spaces and the line
        // ending, so "X-A: 3" leaves "3".
        std::string v = line.substr(name.size() + 1);
        while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        values.push_back(v);
      }
    }
    return values;
  }

  int account_ = 0;
  std::string token_;
  std::shared_ptr<RecordingService> fake_ = std::make_shared<RecordingService>();
  // Initialized when the fixture is constructed, before SetUp or a test body can replace the
  // global.
  CheckServiceFactory savedService_ = getCheckService;
  LumbraClientFactory savedGateway_ = newLumbraClient;
};

TEST_F(CheckBundleRoutesTest, RouteTableDeadlinesAndIDs) {
  StartWithFake();
  auto list = Call("GET", "/check_bundle", token_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("x-qorvanta-more-items"), "true");
  EXPECT_EQ(Body(list).at(0)["_cid"], "/check_bundle/1");
  // Reads of the list must reach the service with a deadline; the save test checks the opposite
  // for writes.
  EXPECT_TRUE(fake_->Last().deadline);
  EXPECT_EQ(Call("GET", "/check_bundle/", token_).status, 200);
  // "library" is a fixed word in the place of an id, and both spellings must reach the counts and
  // not the id parser.
  for (std::string path : {"/check_bundle/library", "/check_bundle/library/"}) {
    auto counts = Call("GET", path, token_);
    ASSERT_EQ(counts.status, 200) << path;
    // The trailing newline belongs to the answer, and an empty result is a list.
    EXPECT_EQ(counts.body, "[]\n");
    EXPECT_EQ(fake_->Last().op, "counts");
    EXPECT_TRUE(fake_->Last().a) << "bundle counts";
  }
  // The largest 32-bit signed id is still accepted; 2147483648 in the loop below is one too many.
  auto top = Call("GET", "/check_bundle/2147483647", token_);
  ASSERT_EQ(top.status, 200) << top.body;
  EXPECT_EQ(fake_->Last().id, 2147483647);
  // The number of calls is taken here and compared after the loop, which shows that a refused id
  // is turned away before the service is called.
  const auto before = fake_->Calls().size();
  // Zero, negative, too large, trailing slash, no number, and a path below "library". "5/" is
  // refused although "/check_bundle/" and "library/" accept a trailing slash, and the message
  // repeats the text exactly as sent.
  for (std::string rest : {"0", "-1", "2147483648", "5/", "abc", "library/x"}) {
    for (std::string method : {"GET", "DELETE"}) {
      auto bad = Call(method, "/check_bundle/" + rest, token_);
      EXPECT_EQ(bad.status, 400) << method << " " << rest;
      EXPECT_EQ(Message(bad), "invalid check bundle id value " + rest) << method << " " << rest;
    }
  }
  EXPECT_EQ(fake_->Calls().size(), before);
  // Methods a path does not support answer 404 and not 405, and "/check_bundlex" shows that the
  // route does not match on a mere prefix.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/check_bundle"}, {"DELETE", "/check_bundle"}, {"POST", "/check_bundle/5"},
           {"GET", "/check_bundlex"}, {"PATCH", "/check_bundle/5"}}) {
    EXPECT_EQ(Call(method, path, token_).status, 404) << method << " " << path;
  }
}

TEST_F(CheckBundleRoutesTest, LiveStateFlags) {
  StartWithFake();
  // Empty, "0" and lowercase "false" turn a flag off. The comparison respects case, so "False"
  // counts as true like the other values here.
  const std::vector<std::pair<std::string, bool>> values = {
      {"1", true}, {"true", true}, {"yes", true}, {"False", true}, {"", false}, {"0", false}, {"false", false}};
  for (const auto& [value, want] : values) {
    ASSERT_EQ(Call("GET", "/check_bundle/3?query_broker=" + value + "&fetch_broker_state=" + value, token_).status,
              200);
    EXPECT_EQ(fake_->Last().a, want) << value;
    EXPECT_EQ(fake_->Last().b, want) << value;
  }
  ASSERT_EQ(Call("GET", "/check_bundle/3?query_broker=0&query_broker=1", token_).status, 200);
  EXPECT_FALSE(fake_->Last().a);  // the first value counts
  // A missing parameter behaves like an empty one: both flags stay off.
  ASSERT_EQ(Call("GET", "/check_bundle/3", token_).status, 200);
  EXPECT_FALSE(fake_->Last().a);
  EXPECT_FALSE(fake_->Last().b);
}

TEST_F(CheckBundleRoutesTest, SaveAndDeleteArgumentsBodiesAndRuleSetGroups) {
  StartWithFake();
  // The service will report these rule set groups as affected by the save, and the route has to
  // turn them into headers.
  fake_->groups = {3, 9};
  // One query with each kind of argument: three flags, a list given by repeating its name, and a
  // list of one value.
  const std::string put = "/check_bundle/7?duplicate=1&test_mode=true&replace_mode=0&dedupe_params=a"
                          "&dedupe_params=b&set_metric_type=x";
  // The body names bundle 99 and fills a read-only field. The path's 7 has to win and the field
  // must not reach the service.
  auto updated = Call("PUT", put, token_, R"({"_cid":"/check_bundle/99","display_name":"n","_checks":["/check/1"]})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto seen = fake_->Last();
  EXPECT_EQ(seen.bundle.CID, "/check_bundle/7");
  EXPECT_FALSE(seen.bundle.Checks.has_value());  // read-only fields are cleared
  EXPECT_TRUE(seen.a);
  EXPECT_TRUE(seen.b);
  EXPECT_FALSE(seen.c);
  EXPECT_EQ(seen.dedupe, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen.setTypes, std::vector<std::string>{"x"});
  // A save runs without a deadline, unlike the reads of the same bundle.
  EXPECT_FALSE(seen.deadline);
  // This sends the PUT a second time. Each group gets a header line of its own, in the order the
  // service gave them, not one joined value.
  EXPECT_EQ(HeaderValues("PUT", put, "X-Qorvanta-RuleSetGroupsModified"), (std::vector<std::string>{"3", "9"}));

  // A create has no id yet, so the "_cid" sent in the body is cleared before the service sees it.
  ASSERT_EQ(Call("POST", "/check_bundle?duplicate=false", token_, R"({"_cid":"/check_bundle/5"})").status, 200);
  EXPECT_EQ(fake_->Last().bundle.CID, "");
  EXPECT_FALSE(fake_->Last().a);
  // A null body is accepted when creating a bundle, whereas the metrics PUT below refuses it.
  ASSERT_EQ(Call("POST", "/check_bundle/", token_, "null").status, 200);

  // As with the ids, the refusals that follow must leave the number of calls unchanged.
  const auto before = fake_->Calls().size();
  auto notJSON = Call("POST", "/check_bundle", token_, "{nope");
  EXPECT_EQ(notJSON.status, 400);
  // Only the start of the message is compared, because the rest is the JSON parser's own wording.
  EXPECT_EQ(Message(notJSON).rfind("unable to decode request JSON: ", 0), 0u) << notJSON.body;
  auto badConfig = Call("POST", "/check_bundle", token_, R"({"config":[1]})");
  EXPECT_EQ(badConfig.status, 400);
  // The expected text is taken from the config decoder itself, so the test holds the route to
  // passing that error on unchanged without fixing its wording here.
  EXPECT_EQ(Message(badConfig), check::Config::UnmarshalJSON("[1]").error().Msg);
  EXPECT_EQ(Call("PUT", "/check_bundle/x", token_, "{}").status, 400);
  EXPECT_EQ(fake_->Calls().size(), before);

  fake_->deleted = {.Count = 1, .GroupsAffected = std::vector<std::int32_t>{5, 9}};
  auto deleted = Call("DELETE", "/check_bundle/4", token_);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // The keys come in alphabetical order and the answer ends in a newline; the comparison is on the
  // exact bytes.
  EXPECT_EQ(deleted.body, "{\"groups_affected\":[5,9],\"message\":\"check bundles deleted\",\"number\":1,\"type\":\"delete\"}\n");
  EXPECT_EQ(fake_->Last().id, 4);
  EXPECT_FALSE(fake_->Last().deadline);
  // Deletes again to see the headers; the fake answers every delete alike, so the repeat is
  // harmless.
  EXPECT_EQ(HeaderValues("DELETE", "/check_bundle/4", "X-Qorvanta-RuleSetGroupsModified"),
            (std::vector<std::string>{"5", "9"}));
  // With no groups affected the header is left out entirely, while the body still carries an empty
  // list.
  fake_->deleted = {.Count = 1, .GroupsAffected = std::vector<std::int32_t>{}};
  EXPECT_TRUE(HeaderValues("DELETE", "/check_bundle/4", "X-Qorvanta-RuleSetGroupsModified").empty());
  EXPECT_EQ(Body(Call("DELETE", "/check_bundle/4", token_))["groups_affected"], json::Value::array());
  // A failure inside the result, and not an error return, must still decide the status.
  fake_->deleted = {.Failure = errors::New(errors::ErrNotFound, "check bundle not found")};
  EXPECT_EQ(Call("DELETE", "/check_bundle/4", token_).status, 404);
}

TEST_F(CheckBundleRoutesTest, MetricsRoutesFlagsIDsAndBodies) {
  StartWithFake();
  // Three flags with different spellings. They arrive as a and b true and c false, which also
  // shows that they are not mixed up with each other.
  auto read = Call("GET", "/check_bundle_metrics/12?get_available_from_db=1&query_broker=yes&no_cache=false", token_);
  ASSERT_EQ(read.status, 200) << read.body;
  // Fixed field order, "<" written as its unicode escape, and units present as null when the
  // metric has none.
  EXPECT_EQ(read.body, "{\"_cid\":\"/check_bundle_metrics/12\",\"metrics\":[{\"name\":\"a\\u003cb\",\"type\":"
                       "\"numeric\",\"status\":\"active\",\"units\":null}]}\n");
  auto seen = fake_->Last();
  EXPECT_EQ(seen.op, "get metrics");
  EXPECT_EQ(seen.id, 12);
  EXPECT_TRUE(seen.deadline);
  EXPECT_TRUE(seen.a);
  EXPECT_TRUE(seen.b);
  EXPECT_FALSE(seen.c);
  // "0", an empty value and a missing parameter each leave their flag off.
  ASSERT_EQ(Call("GET", "/check_bundle_metrics/12?query_broker=0&no_cache=", token_).status, 200);
  EXPECT_FALSE(fake_->Last().a || fake_->Last().b || fake_->Last().c);

  // The path names the bundle; the body's "_cid" does not.
  auto put = Call("PUT", "/check_bundle_metrics/7", token_,
                  R"({"_cid":"/check_bundle_metrics/99","extra":1,"metrics":[{"name":"m","type":"text","status":"active","tags":["a:b"]}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The unknown "extra" member was ignored rather than refused, and the tags below come through as
  // sent.
  seen = fake_->Last();
  EXPECT_EQ(seen.op, "save metrics");
  // Unlike a bundle save, a metrics save does carry a deadline.
  EXPECT_TRUE(seen.deadline);
  EXPECT_EQ(seen.metrics.CID, "/check_bundle_metrics/7");
  ASSERT_EQ(seen.metrics.Metrics.size(), 1u);
  EXPECT_EQ(seen.metrics.Metrics[0].Tags, std::vector<std::string>{"a:b"});
  EXPECT_EQ(Body(put)["_cid"], "/check_bundle_metrics/7");

  // Taken before the table runs, for the check at the end that no refusal reached the service.
  const auto before = fake_->Calls().size();
  struct Refusal {
    std::string method, path, body;
    int status;
    std::string message;  // empty: the not-found answer
  };
  // The path with "%25zz" decodes once to "x%zz", which is what the message shows, and is refused
  // as a path, not as an id. For the broken JSON the message is left empty, so only its status is
  // checked. Without an id, or with a method other than GET and PUT, the answer is 404.
  const std::vector<Refusal> refusals = {
      {"GET", "/check_bundle_metrics/0", "", 400, "invalid id value 0"},
      {"PUT", "/check_bundle_metrics/2147483648", "{}", 400, "invalid id value 2147483648"},
      {"GET", "/check_bundle_metrics/x%25zz", "", 400, "invalid path /check_bundle_metrics/x%zz"},
      {"PUT", "/check_bundle_metrics/3", "null", 400, "check bundle metrics cannot be nil"},
      {"PUT", "/check_bundle_metrics/3", "{nope", 400, ""},
      {"PUT", "/check_bundle_metrics/3", R"({"metrics":{"name":"m"}})", 400,
       "invalid metrics value: expected a list of metrics"},
      {"PUT", "/check_bundle_metrics/3", "[]", 400, "invalid check bundle metrics: expected an object"},
      {"GET", "/check_bundle_metrics/", "", 404, ""},
      {"GET", "/check_bundle_metrics", "", 404, ""},
      {"POST", "/check_bundle_metrics/3", "{}", 404, ""},
      {"DELETE", "/check_bundle_metrics/3", "", 404, ""},
  };
  for (const auto& c : refusals) {
    auto got = Call(c.method, c.path, token_, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << got.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(got), c.message) << c.path << " " << c.body;
    }
  }
  EXPECT_EQ(fake_->Calls().size(), before);
}

// Neither factory is replaced and no gateway is connected, so there is no check service and both
// the list and a single read answer 503.
TEST_F(CheckBundleRoutesTest, NoGatewayNoService) {
  Start();
  EXPECT_EQ(Call("GET", "/check_bundle", token_).status, 503);
  EXPECT_EQ(Call("GET", "/check_bundle/1", token_).status, 503);
}

// Goes through the real service and the database, so the rows below are built by hand in the order
// their references require.
TEST_F(CheckBundleRoutesTest, RealServiceReadsTheAccountsBundles) {
  // The RETURNING clause makes the insert give back the generated id, which Side returns as text.
  int group = std::stoi(Side("INSERT INTO tavo_groups (name, active) VALUES ('g', true) RETURNING tavo_group_id"));
  int tavo = std::stoi(Side(fmt::format(
      "INSERT INTO tavos (tavo_group_id, name, cn, status, ipaddress, port) VALUES ({}, 'a', 'cn-{}', 'active', "
      "'10.0.0.1', 43191) RETURNING tavo_id",
      group, base_)));
  // The period is stored as 30000 in the definition and is expected as 30 in the answer, a
  // division by 1000.
  int check = std::stoi(Side(fmt::format(
      "INSERT INTO checks (tavo_id, account_id, check_module, target, active, current_definition) VALUES ({}, {}, "
      "'ping_icmp', 'example.com', true, '<check><attributes><period>30000</period></attributes></check>') "
      "RETURNING check_id",
      tavo, account_)));
  // Formatting halves the braces, leaving a database array with one row of four items. The quotes
  // keep "^a,b$" together despite its comma. The answer shows the row with three items, so the
  // fourth is not passed on.
  int bundle = std::stoi(Side(fmt::format(
      "INSERT INTO check_bundles (display_name, parent_check_id, status, filter_rules) VALUES ('b', {}, 'active', "
      "'{{{{allow,\"^a,b$\",\"\",\"\"}}}}') RETURNING check_bundle_id",
      check)));
  // The check and the bundle refer to each other. The bundle needs the check's id on insert, so
  // the check goes in first and is linked back here.
  Side(fmt::format("UPDATE checks SET check_bundle_id = {} WHERE check_id = {} RETURNING check_id", bundle, check));
  // The gateway factory has to be in place before Start, because the hook passed to Start connects
  // through it.
  newLumbraClient = [](Server&) -> std::shared_ptr<LumbraGateway> { return std::make_shared<NoTagsGateway>(); };
  Start([](Server& s) { ASSERT_TRUE(s.ConnectLumbra()); });

  auto list = Call("GET", "/check_bundle", token_);
  ASSERT_EQ(list.status, 200) << list.body;
  auto b = Body(list).at(0);
  EXPECT_EQ(b["_cid"], fmt::format("/check_bundle/{}", bundle));
  EXPECT_EQ(b["period"], 30);
  EXPECT_EQ(b["metric_filters"], json::Value::parse(R"([["allow","^a,b$",""]])"));
  // The broker is named by the id of the agent's group, not by the id of the agent.
  EXPECT_EQ(b["brokers"], json::Value::array({fmt::format("/broker/{}", group)}));
  auto one = Call("GET", fmt::format("/check_bundle/{}", bundle), token_);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Body(one)["type"], "ping_icmp");
  // An id 1000 past the one just created stands for a bundle that does not exist.
  auto missing = Call("GET", fmt::format("/check_bundle/{}", bundle + 1000), token_);
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(Message(missing), "check bundle not found");

  // The metric belongs to the check through its UUID, which the database assigned; selecting from
  // checks fills it in without reading it first.
  Side(fmt::format("INSERT INTO check_metrics (check_uuid, metric_name, type, histogram) SELECT check_uuid, 'rtt', "
                   "'numeric', 'false' FROM checks WHERE check_id = {} RETURNING 1",
                   check));
  auto metrics = Call("GET", fmt::format("/check_bundle_metrics/{}", bundle), token_);
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  EXPECT_EQ(Body(metrics)["metrics"], json::Value::parse(
                                          R"([{"name":"rtt","type":"numeric","status":"active","units":null,"result":"success"}])"));
  // The metrics of a missing bundle give the bundle's not-found error, not an empty list.
  auto noMetrics = Call("GET", fmt::format("/check_bundle_metrics/{}", bundle + 1000), token_);
  EXPECT_EQ(noMetrics.status, 404) << noMetrics.body;
  EXPECT_EQ(Message(noMetrics), "check bundle not found");
}

}  // namespace
}  // namespace dravik::server
