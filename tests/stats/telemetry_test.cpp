#include "stats/telemetry.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/keys_service.h"
#include "config/store.h"
#include "logger/logger.h"
#include "request/context_keys.h"

namespace dravik::stats {
namespace {

namespace fs = std::filesystem;

// Keeps every entry it is given.
class CapturingLogger final : public logger::Logger {
 public:
  struct Entry {
    unsigned level;
    std::string message;
    std::optional<errors::Error> err;
    logger::Data data;
    std::string service;
  };
  bool Enabled(unsigned) const override { return true; }
  void Emit(const request::Context& ctx, unsigned level, logger::ErrorArg err, const logger::Data* data,
            std::string message, bool) override {
    std::lock_guard lock(mu);
    Entry e{level, std::move(message), std::nullopt, data ? *data : logger::Data{}, ""};
    if (err.Record()) e.err = *err.Record();
    if (const auto* s = ctx.Value<std::string>(request::CtxKeyService)) e.service = *s;
    entries.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<Entry> entries;
};

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetStore();
    dir = fs::temp_directory_path() / ("telemetry-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "stats.json").string();
    config::Set(config::keys::StatsFile, path);
  }
  void TearDown() override {
    fs::remove_all(dir);
    config::ResetStore();
  }
  std::shared_ptr<Telemetry> make() {
    auto t = NewTelemetry(log, nullptr);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : nullptr;
  }
  void writeFile(const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
  std::string readFile() {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir;
  std::string path;
  std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
};

TEST_F(TelemetryTest, RegistersTheFixedMetrics) {
  config::Set(config::keys::StatsFile, "");
  auto t = make();
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Host.empty());
  auto doc = nlohmann::json::parse(*t->JSONMetrics(request::Context()));
  EXPECT_EQ(doc.size(), 37u);
  const std::string host = t->Host;
  const auto name = [&](std::string_view rest) { return std::string(rest) + ",host:" + host; };
  EXPECT_EQ(doc[name("alloc|ST[component:dravik,service:api") + ",kind:server,operation:stats]"]["_type"], "L");
  EXPECT_EQ(doc[name("commit_id|ST[component:dravik,service:api") + ",kind:server,operation:stats]"]["_value"], "");
  EXPECT_EQ(doc[name("wait_duration|ST[component:dravik,service:api") + ",kind:sql,operation:stats]"]["_value"],
            "AAA=");
  EXPECT_EQ(doc[name("cache_errors|ST[component:dravik,service:proxy") +
                ",kind:memcache,operation:delete,units:operations]"]["_value"],
            0);
  EXPECT_EQ(doc[name("mq_dels|ST[component:dravik,service:api") + ",kind:amqp,operation:sub]"]["_value"], 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(log->entries.empty());
}

TEST_F(TelemetryTest, MetricNamesUseTheHost) {
  Telemetry t("web1", std::make_shared<Stats>(), nullptr, nullptr, nullptr);
  EXPECT_EQ(t.Metric(request::Context(), "alloc", "server", "stats", ""),
            "alloc|ST[component:dravik,service:api,host:web1,kind:server,operation:stats]");
  EXPECT_EQ(t.MetricData(request::Context(), "requests", "http", "get", "", ExtraTags{{"code", "200"}}),
            "requests|ST[component:dravik,service:api,host:web1,kind:http,operation:get,code:200]");
}

TEST_F(TelemetryTest, WithoutAStoreNothingWorks) {
  Telemetry t;
  auto init = t.InitializeStats();
  ASSERT_FALSE(init);
  EXPECT_TRUE(init.error().Is(errors::ErrStats));
  EXPECT_EQ(init.error().Msg, "stats recorder not initialized");
  auto exported = t.JSONMetrics(request::Context());
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().Msg, "stats recorder not initialized");
}

TEST_F(TelemetryTest, ExportWritesTheStatsFile) {
  auto t = make();
  ASSERT_TRUE(t);
  EXPECT_FALSE(fs::exists(path)) << "a missing file is not created at start";
  t->Stats->Increment("custom");
  auto bytes = t->JSONMetrics(request::Context());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(readFile(), *bytes);
  EXPECT_TRUE(log->entries.empty());
}

TEST_F(TelemetryTest, ExportSucceedsWhenTheFileCannotBeWritten) {
  config::Set(config::keys::StatsFile, (dir / "missing" / "stats.json").string());
  auto t = make();
  ASSERT_TRUE(t);
  auto bytes = t->JSONMetrics(request::Context());
  ASSERT_TRUE(bytes);
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_EQ(log->entries[0].level, logger::LvlError);
  EXPECT_EQ(log->entries[0].message, "unable to write metrics stats to data file");
  EXPECT_EQ(log->entries[0].data.at("file"), (dir / "missing" / "stats.json").string());
}

TEST_F(TelemetryTest, CorruptOrUnreadableFilesAreLoggedAndIgnored) {
  struct Case {
    std::function<void()> prepare;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { writeFile("not json"); }, "unable to decode metrics stats data file"},
      {[&] { writeFile("   "); }, "unable to decode metrics stats data file"},
      {[&] {
         fs::remove(path);
         fs::create_directory(path);
       },
       "unable to read metrics stats data file"},
  };
  for (const auto& c : cases) {
    log->entries.clear();
    c.prepare();
    auto t = make();
    ASSERT_TRUE(t) << c.message;
    ASSERT_EQ(log->entries.size(), 1u) << c.message;
    const auto& e = log->entries[0];
    EXPECT_EQ(e.level, logger::LvlError);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.data.at("file"), path);
    EXPECT_EQ(e.service, "proxy");
    ASSERT_TRUE(e.err);
    EXPECT_TRUE(e.err->Is(errors::ErrStats));
  }
}

TEST_F(TelemetryTest, RestoredNamesAreClearedWhenStillEmpty) {
  config::Set(config::keys::StatsClearOld, "20ms");
  writeFile(R"({"old_counter":{"_type":"L","_value":42},"kept_counter":{"_type":"L","_value":1},)"
            R"("old_hist":{"_type":"H","_value":"AAEPAAAD"}})");
  auto t = make();
  ASSERT_TRUE(t);
  // On a loaded machine the cleanup may already have run; a name still present reads zero.
  if (auto restored = t->Stats->Get("old_counter")) {
    EXPECT_EQ(std::get<std::uint64_t>(*restored), 0u);
  }
  t->Stats->Increment("kept_counter");
  // The cleanup runs once, shortly after start.
  for (int i = 0; i < 500 && t->Stats->Get("old_counter").has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(t->Stats->Get("old_counter").has_value());
  EXPECT_FALSE(t->Stats->Get("old_hist").has_value());
  EXPECT_EQ(std::get<std::uint64_t>(*t->Stats->Get("kept_counter")), 1u);
}

TEST_F(TelemetryTest, ClearOldZeroKeepsRestoredNames) {
  config::Set(config::keys::StatsClearOld, "0s");
  writeFile(R"({"old_counter":{"_type":"L","_value":42}})");
  auto t = make();
  ASSERT_TRUE(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(t->Stats->Get("old_counter").has_value());
}

}  // namespace
}  // namespace dravik::stats
