/*
 * Checks the configuration store through its accessors, from loading a file to typed reads. A read
 * takes the highest layer that has the key (Set, then environment, then file, then defaults) and
 * converts that value to the accessor's type. Changes to the environment, Set and SetDefault show
 * at the next read, whereas a changed file shows only after LoadConfigFiles. The layers are shared
 * by all callers, so a test that repeats a scenario has to reset the store, the directory and the
 * environment between rounds.
 */
#include <thread>

#include <nlohmann/json.hpp>

#include "config/keys_service.h"
#include "config_fixture.h"

namespace dravik::config {
namespace {

using namespace std::chrono_literals;
using testing::ConfigTest;

constexpr const char* kTimeoutKey = "qorvanta/service/api/server/timeout";
// Must stay the name EnvironmentName derives from kTimeoutKey, or the environment steps below
// would set a variable that no read looks at.
constexpr const char* kTimeoutEnv = "QORVANTA_SERVICE_API_SERVER_TIMEOUT";

// The same setting, "qorvanta/service/api/server/timeout" = "7s", in every file format.
struct FormatCase {
  // Without the dot; the test appends it to "dravik.".
  const char* extension;
  const char* content;
};
// The ini format is left out because it sets no key; IniSetsNoKey covers it.
const FormatCase kFormats[] = {
    {"json", R"({"qorvanta/service/api/server/timeout": "7s"})"},
    {"toml", "\"qorvanta/service/api/server/timeout\" = \"7s\"\n"},
    {"yaml", "qorvanta/service/api/server/timeout: 7s\n"},
    {"yml", "\"qorvanta/service/api/server/timeout\": \"7s\"\n"},
    {"properties", "qorvanta/service/api/server/timeout = 7s\n"},
    {"props", "qorvanta/service/api/server/timeout: 7s\n"},
    {"prop", "qorvanta/service/api/server/timeout=7s\n"},
    {"hcl", "\"qorvanta/service/api/server/timeout\" = \"7s\"\n"},
    {"tfvars", "qorvanta/service/api/server/timeout = \"7s\"\n"},
    {"dotenv", "qorvanta/service/api/server/timeout=7s\n"},
    {"env", "export qorvanta/service/api/server/timeout=\"7s\"\n"},
};

TEST_F(ConfigTest, PrecedenceInEveryFileFormat) {
  for (const auto& format : kFormats) {
    SCOPED_TRACE(format.extension);
    // Drops the 11s that the previous round left in the top layer, which would hide everything
    // below it.
    ResetStore();
    // Every format holds the same 7s, so a leftover dravik.json could answer for dravik.yaml and
    // the yaml reader would go untested.
    std::filesystem::remove_all(dir_);
    WriteFile(std::string("dravik.") + format.extension, format.content);
    SetConfigDirectory(dir_.string());
    useTestEnvironment();
    // The previous round left 10s here, which would show in place of the default.
    env_.clear();

    EXPECT_EQ(ServerTimeout(), 30s);  // default
    ASSERT_TRUE(LoadConfigFiles());
    EXPECT_EQ(ServerTimeout(), 7s);  // file over default
    env_[kTimeoutEnv] = "";
    EXPECT_EQ(ServerTimeout(), 7s);  // an empty variable counts as absent
    env_[kTimeoutEnv] = "10s";
    EXPECT_EQ(ServerTimeout(), 10s);  // environment over file
    Set(kTimeoutKey, "11s");
    EXPECT_EQ(ServerTimeout(), 11s);  // program over environment
    SetDefault(kTimeoutKey, "12s");
    EXPECT_EQ(ServerTimeout(), 11s);  // a later default changes nothing above it
  }
}

TEST_F(ConfigTest, IniSetsNoKey) {
  // Neither the line before the section nor the one inside it reaches the key, yet the load
  // succeeds: the result is 30s, not 7s or 8s.
  WriteFile("dravik.ini", "qorvanta/service/api/server/timeout = 7s\n[server]\ntimeout = 8s\n");
  ASSERT_TRUE(LoadConfigFiles());
  EXPECT_EQ(ServerTimeout(), 30s);
}

TEST_F(ConfigTest, NestedStructuresMatchNoKey) {
  // A key is one flat string, slashes included; nested objects aren't joined into a path.
  WriteFile("dravik.json", R"({"qorvanta": {"service": {"api": {"server": {"timeout": "7s"}}}}})");
  ASSERT_TRUE(LoadConfigFiles());
  EXPECT_EQ(ServerTimeout(), 30s);
}

TEST_F(ConfigTest, FirstExtensionWinsAndMissingFileIsNoError) {
  ASSERT_TRUE(LoadConfigFiles());
  EXPECT_EQ(ServerTimeout(), 30s);
  WriteFile("dravik.yaml", "qorvanta/service/api/server/timeout: 9s\n");
  // Written second but read first: json comes before yaml, and the yaml value doesn't override it.
  WriteFile("dravik.json", R"({"qorvanta/service/api/server/timeout": "8s"})");
  ASSERT_TRUE(LoadConfigFiles());
  EXPECT_EQ(ServerTimeout(), 8s);
  // A directory of that name is no file.
  std::filesystem::remove(dir_ / "dravik.json");
  // The loader passes over the directory and goes on to dravik.yaml, hence 9s. The file has to be
  // removed first, since a directory can't be created over it.
  std::filesystem::create_directory(dir_ / "dravik.json");
  ASSERT_TRUE(LoadConfigFiles());
  EXPECT_EQ(ServerTimeout(), 9s);
}

TEST_F(ConfigTest, BrokenFileIsAnErrorAndKeepsTheFileLayer) {
  WriteFile("dravik.json", R"({"qorvanta/service/api/server/timeout": "8s"})");
  ASSERT_TRUE(LoadConfigFiles());
  // Cut off after the colon. A failed load leaves the file layer as the last good load made it, so
  // 8s stays readable.
  WriteFile("dravik.json", R"({"qorvanta/service/api/server/timeout": )");
  auto status = LoadConfigFiles();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().CodeName, "Configuration");
  EXPECT_TRUE(errors::ErrorHas(&status.error(), "dravik.json"));
  EXPECT_EQ(ServerTimeout(), 8s);

  // The first text is valid JSON and the third valid YAML, but their top level is a list, which
  // can't supply keys.
  for (const auto& [name, content] : std::map<std::string, std::string>{
           {"dravik.json", "[1, 2]"},
           {"dravik.toml", "a = = 1"},
           {"dravik.yaml", "- a\n- b\n"},
           {"dravik.hcl", "a = \n"},
           {"dravik.env", "just words\n"},
           {"dravik.ini", "[broken\n"}}) {
    // Without this a broken file from an earlier round could cause the failure by itself.
    std::filesystem::remove_all(dir_);
    WriteFile(name, content);
    EXPECT_FALSE(LoadConfigFiles()) << name;
  }
}

// The loader's error is logged at start-up: it names the file and the fault, never the values.
TEST_F(ConfigTest, LoaderErrorsDoNotRepeatFileValues) {
  // Each text is malformed at or near the secret, where a parser's own message would be likely to
  // quote it.
  const std::map<std::string, std::string> files{
      {"dravik.json", R"({"qorvanta/db/connection": "postgres://u:hunter2@h)"},
      {"dravik.hcl", "password = hunter2\n"},
      {"dravik.yaml", "password: [hunter2\n"},
      {"dravik.toml", "password = hunter2\n"},
      {"dravik.env", "PASSWORD='hunter2\n"},
  };
  for (const auto& [name, content] : files) {
    std::filesystem::remove_all(dir_);
    WriteFile(name, content);
    auto status = LoadConfigFiles();
    ASSERT_FALSE(status) << name;
    EXPECT_FALSE(errors::ErrorHas(&status.error(), "hunter2")) << status.error().Text();
  }
}

TEST_F(ConfigTest, KeysMatchWithoutRegardToCase) {
  // Case is folded on both sides: in the names a file brings and in those passed to Set and the
  // accessors.
  WriteFile("dravik.json", R"({"QORVANTA/SERVICE/API/LOG/LEVEL": "debug"})");
  ASSERT_TRUE(LoadConfigFiles());
  EXPECT_EQ(LogLevel(), "debug");
  Set("Qorvanta/Service/API/Log/Level", "warn");
  EXPECT_EQ(GetString("qorvanta/service/api/log/level"), "warn");
}

TEST_F(ConfigTest, EmptyFileValueHidesTheDefault) {
  WriteFile("dravik.yaml",
            "qorvanta/service/api/log/level: \"\"\n"
            "qorvanta/service/api/server/timeout: ''\n"
            "qorvanta/service/api/log/name:\n");
  ASSERT_TRUE(LoadConfigFiles());
  EXPECT_EQ(LogLevel(), "");
  // Empty text in a file is a value and converts to zero, unlike an empty environment variable,
  // which lets the 30s default through.
  EXPECT_EQ(ServerTimeout(), 0s);
  // A YAML entry without a value is no value: the default shows.
  EXPECT_EQ(LogName(), "dravik");
}

TEST_F(ConfigTest, EnvironmentNames) {
  EXPECT_EQ(EnvironmentName("qorvanta/service/api/server/timeout"), "QORVANTA_SERVICE_API_SERVER_TIMEOUT");
  // Slashes and hyphens both become underscores, so keys that differ only there share one
  // variable.
  EXPECT_EQ(EnvironmentName("qorvanta/service/api/stats/alert-notification-routing_url"),
            "QORVANTA_SERVICE_API_STATS_ALERT_NOTIFICATION_ROUTING_URL");
  EXPECT_EQ(EnvironmentName("server/max_request_size"), "SERVER_MAX_REQUEST_SIZE");
  env_["SERVER_MAX_REQUEST_SIZE"] = "1024";
  EXPECT_EQ(ServerMaxRequestSize(), 1024);
}

TEST_F(ConfigTest, ProcessEnvironmentIsTheDefaultLookup) {
  // A null lookup puts the process environment back in place of the test's own map.
  SetEnvironmentLookup(nullptr);
  ::setenv("QORVANTA_TEST_ONLY_SETTING", "from-env", 1);
  EXPECT_EQ(GetString("qorvanta/test_only_setting"), "from-env");
  // A variable changed between reads is read as it is now, a shorter value after a longer one
  // included, and another key's value never shows through.
  ::setenv("QORVANTA_TEST_ONLY_SETTING", "x", 1);
  ::setenv("QORVANTA_TEST_ONLY_OTHER", "12s", 1);
  EXPECT_EQ(GetString("QORVANTA/Test_Only_Setting"), "x");
  EXPECT_EQ(GetDuration("qorvanta/test_only_other"), 12s);
  EXPECT_EQ(GetString("qorvanta/test_only_setting"), "x");
  ::unsetenv("QORVANTA_TEST_ONLY_OTHER");
  ::unsetenv("QORVANTA_TEST_ONLY_SETTING");
  EXPECT_EQ(GetString("qorvanta/test_only_setting"), "");
  EXPECT_EQ(GetDuration("qorvanta/test_only_other"), 0s);
}

// Every accessor type read from text (as the environment, defaults and most files give it).
TEST_F(ConfigTest, ConversionsOfText) {
  const char* key = "qorvanta/test/value";
  // Returns the key so that Set has finished before the accessor around the call reads it.
  auto with = [&](const char* text) {
    Set(key, text);
    return key;
  };

  EXPECT_EQ(GetString(with("a b")), "a b");
  EXPECT_EQ(GetStringSlice(with("  a \t b\nc ")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(GetStringSlice(with("a, b")), (std::vector<std::string>{"a,", "b"}));
  EXPECT_TRUE(GetStringSlice(with("")).empty());

  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(GetBool(with(t))) << t;
  // Text isn't trimmed, and words such as "yes" and "on" don't count as true.
  for (const char* f : {"0", "f", "yes", "on", " true", ""}) EXPECT_FALSE(GetBool(with(f))) << f;

  // A leading 0 means octal, so "010" is 8 while "08" has an invalid digit and gives 0. A zero
  // fraction is accepted ("20.0"), any other isn't ("1.5"). Twenty nines overflow 64 bits and also
  // give 0.
  const std::pair<const char*, std::int64_t> ints[] = {{"010", 8},  {"0x10", 16}, {"1_000", 1000}, {"20.0", 20},
                                                       {"08", 0},   {"1.5", 0},   {"-0b11", -3},   {"1 000", 0},
                                                       {"10ms", 0}, {"99999999999999999999", 0}};
  for (const auto& [text, want] : ints) EXPECT_EQ(GetInt64(with(text)), want) << text;
  // The text is read as 64 bits and then cut to the low 32: 2^32 + 1 leaves 1, and 2^31 wraps to
  // the lowest negative value. GetUint64 doesn't wrap; it gives 0 for a negative number.
  EXPECT_EQ(GetInt32(with("4294967297")), 1);
  EXPECT_EQ(GetInt32(with("2147483648")), -2147483648);
  EXPECT_EQ(GetUint64(with("-5")), 0u);
  EXPECT_EQ(GetUint64(with("70000")), 70000u);

  EXPECT_EQ(GetFloat64(with("0.25")), 0.25);
  EXPECT_EQ(GetFloat64(with("1e3")), 1000.0);
  EXPECT_EQ(GetFloat64(with("x")), 0.0);

  // A number without a unit counts nanoseconds, so a setting meant as 30 seconds needs its "s".
  EXPECT_EQ(GetDuration(with("30")), 30ns);
  EXPECT_EQ(GetDuration(with("30s")), 30s);
  EXPECT_EQ(GetDuration(with("1h30m")), 90min);
  EXPECT_EQ(GetDuration(with("1.5s")), 1500ms);
  EXPECT_EQ(GetDuration(with("30 s")), 0s);
  EXPECT_EQ(GetDuration(with("5 minutes")), 0s);
}

// Every accessor type read from typed values of a local file.
TEST_F(ConfigTest, ConversionsOfTypedFileValues) {
  WriteFile("dravik.json", R"({
    "int": 30, "float": 2.75, "big": 1e21, "neg": -5, "yes": true, "no": false,
    "list": ["a", 1, 0.5, true, ["x"], {"k": 1}], "map": {"k": "v"}, "null": null,
    "small": 0.25
  })");
  ASSERT_TRUE(LoadConfigFiles());

  EXPECT_EQ(GetString("int"), "30");
  EXPECT_EQ(GetString("small"), "0.25");
  EXPECT_EQ(GetString("big"), "1000000000000000000000");
  EXPECT_EQ(GetString("yes"), "true");
  EXPECT_EQ(GetString("list"), "");
  EXPECT_EQ(GetString("map"), "");
  EXPECT_EQ(GetString("null"), "");

  // Nested containers become empty strings rather than being skipped, so the other items keep
  // their positions.
  EXPECT_EQ(GetStringSlice("list"), (std::vector<std::string>{"a", "1", "0.5", "true", "", ""}));
  EXPECT_EQ(GetStringSlice("int"), (std::vector<std::string>{"30"}));
  EXPECT_EQ(GetStringSlice("no"), (std::vector<std::string>{"false"}));
  EXPECT_TRUE(GetStringSlice("map").empty());

  EXPECT_TRUE(GetBool("int"));
  EXPECT_TRUE(GetBool("float"));
  EXPECT_FALSE(GetBool("no"));
  EXPECT_FALSE(GetBool("list"));

  // Fractions are cut off here, 2.75 to 2, although the text "1.5" gives 0.
  EXPECT_EQ(GetInt64("float"), 2);
  EXPECT_EQ(GetInt64("neg"), -5);
  EXPECT_EQ(GetInt64("yes"), 1);
  // 1e21 is beyond the 64-bit range of about 9.2e18, so it falls back to 0 instead of being
  // clamped.
  EXPECT_EQ(GetInt64("big"), 0);
  EXPECT_EQ(GetInt64("map"), 0);
  EXPECT_EQ(GetUint64("neg"), 0u);
  EXPECT_EQ(GetInt32("float"), 2);

  EXPECT_EQ(GetFloat64("int"), 30.0);
  EXPECT_EQ(GetFloat64("yes"), 1.0);
  EXPECT_EQ(GetFloat64("list"), 0.0);

  EXPECT_EQ(GetDuration("int"), 30ns);
  EXPECT_EQ(GetDuration("float"), 2ns);
  // A boolean is no duration, even though GetInt64 reads the same value as 1.
  EXPECT_EQ(GetDuration("yes"), 0ns);

  auto raw = GetValue("map");
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["k"], "v");
  // GetValue can tell an absent key from an empty or zero value, which the typed accessors can't.
  EXPECT_FALSE(GetValue("absent/key"));
}

TEST_F(ConfigTest, ProgramValuesOfEveryType) {
  Set("k/int", 5);
  // The largest 64-bit unsigned value would not survive a detour through a signed integer.
  Set("k/uint", std::uint64_t{18446744073709551615ULL});
  Set("k/double", 0.5);
  Set("k/bool", true);
  Set("k/list", std::vector<std::string>{"a", "b"});
  Set("k/json", json::Value::object());
  EXPECT_EQ(GetInt64("k/int"), 5);
  EXPECT_EQ(GetUint64("k/uint"), 18446744073709551615ULL);
  EXPECT_EQ(GetString("k/double"), "0.5");
  EXPECT_TRUE(GetBool("k/bool"));
  EXPECT_EQ(GetStringSlice("k/list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(GetString("k/json"), "");

  SetDefault("d/int", 5);
  SetDefault("d/uint", 7u);
  SetDefault("d/double", 0.5);
  SetDefault("d/bool", true);
  EXPECT_EQ(GetString("d/int"), "5");
  EXPECT_EQ(GetString("d/uint"), "7");
  EXPECT_EQ(GetString("d/double"), "0.5");
  EXPECT_EQ(GetString("d/bool"), "true");
}

TEST_F(ConfigTest, ResetRestoresBuiltInDefaults) {
  Set(kTimeoutKey, "1s");
  SetDefault("qorvanta/service/api/log/level", "debug");
  // Clears the Set layer and also undoes the changed log level default.
  ResetStore();
  EXPECT_EQ(ServerTimeout(), 30s);
  EXPECT_EQ(LogLevel(), "info");
}

TEST_F(ConfigTest, ConcurrentReadsAndWrites) {
  // A jthread joins when destroyed, so the vector's end waits for all four threads before the
  // fixture is torn down.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        // One thread writes 1s to 50s while three read. No written value is zero, nor is the 30s
        // default seen before the first write, so a zero would mean a read caught the store in a
        // broken state.
        if (t == 0) Set(kTimeoutKey, std::to_string(i % 50 + 1) + "s");
        else EXPECT_GT(ServerTimeout(), 0s);
      }
    });
  }
}

}  // namespace
}  // namespace dravik::config
