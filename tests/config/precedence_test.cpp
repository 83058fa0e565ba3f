// The layer order holds for every accessor type, and a value that does not convert gives the
// type's fallback even when a lower layer holds a good one.
#include <nlohmann/json.hpp>

#include "config_fixture.h"

namespace dravik::config {
namespace {

using namespace std::chrono_literals;
using testing::ConfigTest;

// Texts for one key in each layer, the expected reading of each, and an unconvertible text.
struct TypeCase {
  const char* name;
  std::function<std::string()> read;  // the accessor's result, printed
  const char* defaultText;
  const char* fileText;
  const char* envText;
  const char* setText;
  const char* want[4];  // default, file, env, set
  const char* unconvertible;
  const char* fallback;
};

std::string str(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "]";
  return out;
}

TEST_F(ConfigTest, LayerOrderAndFallbackForEveryAccessorType) {
  const std::string key = "qorvanta/test/typed";
  const std::string envName = "QORVANTA_TEST_TYPED";
  const TypeCase cases[] = {
      {"text", [&] { return GetString(key); }, "d", "f", "e", "s", {"d", "f", "e", "s"}, nullptr, nullptr},
      {"list", [&] { return str(GetStringSlice(key)); }, "d1 d2", "f", "e1 e2 e3", "s", {"[d1][d2]", "[f]", "[e1][e2][e3]", "[s]"},
       nullptr, nullptr},
      {"flag", [&] { return std::string(GetBool(key) ? "true" : "false"); }, "1", "f", "T", "false",
       {"true", "false", "true", "false"}, "yes", "false"},
      {"int64", [&] { return std::to_string(GetInt64(key)); }, "1", "0x10", "010", "1_000", {"1", "16", "8", "1000"},
       "1.5", "0"},
      {"int32", [&] { return std::to_string(GetInt32(key)); }, "1", "4294967297", "-2", "20.0", {"1", "1", "-2", "20"},
       "08", "0"},
      {"unsigned", [&] { return std::to_string(GetUint64(key)); }, "1", "-5", "0b11", "7", {"1", "0", "3", "7"},
       "7 ", "0"},
      {"float", [&] { return std::to_string(GetFloat64(key)); }, "0.25", "1e3", "-2", "3.5",
       {"0.250000", "1000.000000", "-2.000000", "3.500000"}, "1,5", "0.000000"},
      {"duration", [&] { return std::to_string(GetDuration(key).count()); }, "30", "1s", "1.5ms", "2m",
       {"30", "1000000000", "1500000", "120000000000"}, "30 s", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetStore();
    SetConfigDirectory(dir_.string());
    env_.clear();
    useTestEnvironment();
    EXPECT_EQ(c.read(), c.fallback ? c.fallback : "");  // absent

    SetDefault(key, c.defaultText);
    EXPECT_EQ(c.read(), c.want[0]);
    WriteFile("dravik.json", json::Write(json::Value{{key, c.fileText}}));
    ASSERT_TRUE(LoadConfigFiles());
    EXPECT_EQ(c.read(), c.want[1]);
    env_[envName] = c.envText;
    EXPECT_EQ(c.read(), c.want[2]);
    Set(key, c.setText);
    EXPECT_EQ(c.read(), c.want[3]);

    if (c.unconvertible != nullptr) {
      // An unconvertible value in any layer hides the good values below it.
      Set(key, c.unconvertible);
      EXPECT_EQ(c.read(), c.fallback);
      ResetStore();
      SetConfigDirectory(dir_.string());
      useTestEnvironment();
      env_[envName] = c.unconvertible;
      EXPECT_EQ(c.read(), c.fallback);
      env_.erase(envName);
      SetDefault(key, c.defaultText);
      WriteFile("dravik.json", json::Write(json::Value{{key, c.unconvertible}}));
      ASSERT_TRUE(LoadConfigFiles());
      EXPECT_EQ(c.read(), c.fallback);
    }
  }
}

}  // namespace
}  // namespace dravik::config
