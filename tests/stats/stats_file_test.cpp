/*
 * Exercises saving the metrics store to a JSON file and taking it up again at the next start.
 * Loading brings back names and kinds with empty values, never the old numbers, and reports which
 * names it created. That report is what ClearStaleNames and the StaleNameCleanup task later use to
 * drop names that have stayed empty. The tests work on real files in a directory of their own.
 */
#include "stats/stats_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace dravik::stats {
namespace {

namespace fs = std::filesystem;
using HistogramPtr = std::shared_ptr<qorvantallhist::Histogram>;

// Each test gets an empty directory, a path for the data file in it and an empty store. The file
// itself is not created, so a test can begin without one.
class StatsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side out of each
    // other's files.
    dir = fs::temp_directory_path() / ("stats-file-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An ended run may have left a directory behind if its process id has been used again.
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "stats.json").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // content can be read right after.
  void writeFile(const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
  std::string readFile() {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> filesInDir() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
  std::string path;
  // Held by shared_ptr because StaleNameCleanup is given the store in that form.
  std::shared_ptr<Stats> store = std::make_shared<Stats>();
};

// The first round has no file and the second a file of zero bytes; both count as a fresh start. A
// file with only blanks is an error instead, as the next test shows.
TEST_F(StatsFileTest, MissingOrEmptyFileRestoresNothing) {
  for (bool exists : {false, true}) {
    if (exists) writeFile("");
    auto restored = LoadStatsFile(*store, path);
    ASSERT_TRUE(restored) << restored.error().Text();
    EXPECT_TRUE(restored->Empty());
    EXPECT_EQ(*store->JSONMetrics(), "{}");
  }
}

TEST_F(StatsFileTest, UnreadableOrCorruptFilesFail) {
  struct Case {
    std::string content;
    std::string message;
  };
  // The fourth entry matters most: "a" is valid and comes before the bad "b", yet the store must
  // stay empty, so no name may be created until the whole file has been decoded.
  const std::vector<Case> cases = {
      {"   \n", "unable to decode metrics stats data file"},
      {"{\"a\":", "unable to decode metrics stats data file"},
      {"[1,2]", "unable to decode metrics stats data file"},
      {"{\"a\":{\"_type\":\"L\"},\"b\":{\"_type\":5}}", "unable to decode metrics stats data file"},
      {"{\"a\":{\"_type\":\"L\",\"_ts\":-4}}", "unable to decode metrics stats data file"},
      {"{\"a\":7}", "unable to decode metrics stats data file"},
  };
  for (const auto& c : cases) {
    writeFile(c.content);
    auto restored = LoadStatsFile(*store, path);
    ASSERT_FALSE(restored) << c.content;
    EXPECT_TRUE(restored.error().Is(errors::ErrStats));
    EXPECT_EQ(restored.error().Msg, c.message) << c.content;
    EXPECT_EQ(*store->JSONMetrics(), "{}") << "a bad file creates nothing: " << c.content;
  }

  fs::remove(path);
  fs::create_directory(path);  // a directory where the file should be cannot be read
  auto restored = LoadStatsFile(*store, path);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Msg, "unable to read metrics stats data file");
}

// One file holds each kind of entry: names to restore, one name already in the store, entries to
// skip, and a second JSON object after the first.
TEST_F(StatsFileTest, RestoresNamesNotValues) {
  // Registered as a counter while the file calls it a histogram. What the program registered wins:
  // the value 5 stays and the name is missing from the restored lists.
  store->Set("registered", 5);
  writeFile(R"({
    "registered": {"_type": "H", "_value": "AAA="},
    "c1": {"_type": "L", "_ts": 1700000000, "_value": 42},
    "c2": {"_type": "I"}, "c3": {"_type": "i"}, "c4": {"_type": "l"}, "c5": {"_type": "n"},
    "h1": {"_type": "H", "_value": "AAEPAAAD"}, "h2": {"_type": "h"},
    "t1": {"_type": "s", "_value": "old text"},
    "skip1": {"_type": "x"}, "skip2": {"_type": "LL"}, "skip3": {"_type": ""}, "skip4": {}, "skip5": null
  } {"after": {"_type": "L"}})");
  auto restored = LoadStatsFile(*store, path);
  ASSERT_TRUE(restored) << restored.error().Text();
  // The letters L, I, i, l and n all restore as counters, and H and h both as histograms.
  EXPECT_EQ(restored->counters, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
  EXPECT_EQ(restored->histograms, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(restored->texts, (std::vector<std::string>{"t1"}));

  // The file says 42 for c1, but the counter starts at 0. Likewise h1 has no bins and t1 no text.
  EXPECT_EQ(std::get<std::uint64_t>(*store->Get("c1")), 0u);
  EXPECT_EQ(std::get<HistogramPtr>(*store->Get("h1"))->BinCount(), 0);
  EXPECT_EQ(std::get<std::string>(*store->Get("t1")), "");
  EXPECT_EQ(std::get<std::uint64_t>(*store->Get("registered")), 5u);  // kept as registered
  // An unknown, overlong, empty or missing type and a null entry are passed over without failing
  // the load. "after" stands in the second object, which is not taken in.
  for (const char* skipped : {"skip1", "skip2", "skip3", "skip4", "skip5", "after"}) {
    EXPECT_FALSE(store->Get(skipped).has_value()) << skipped;
  }
}

TEST_F(StatsFileTest, OnlyRegisteredNamesRestoresNothing) {
  store->Set("a", 0);
  store->NewHistogram("b");
  // The file is written from the very store it is loaded into, so each name exists already and
  // there is nothing to report as restored.
  writeFile(*store->JSONMetrics());
  auto restored = LoadStatsFile(*store, path);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->Empty());
}

TEST_F(StatsFileTest, WriteReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(WriteStatsFile(path, "{\"first\":1}"));
  EXPECT_EQ(readFile(), "{\"first\":1}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ::chmod(path.c_str(), 0600);
  // The mode was narrowed to 0600 just before. Replacing the file must keep that mode instead of
  // going back to the 0644 of a new file.
  ASSERT_TRUE(WriteStatsFile(path, "{}"));
  EXPECT_EQ(readFile(), "{}");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(filesInDir(), (std::vector<std::string>{"stats.json"}));

  // A missing parent directory is not created; the write fails with an error.
  auto failed = WriteStatsFile((dir / "missing" / "stats.json").string(), "{}");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(errors::ErrStats));
  EXPECT_EQ(failed.error().Msg, "unable to write metrics stats to data file");
}

// Full circle through a second store: one name of each kind is written and comes back under the
// same kind.
TEST_F(StatsFileTest, WrittenFileLoadsBack) {
  store->Set("count", 3);
  store->RecordDuration("lat", std::chrono::milliseconds(20));
  store->SetText("commit", "abc");
  ASSERT_TRUE(WriteStatsFile(path, *store->JSONMetrics()));
  auto next = std::make_shared<Stats>();
  auto restored = LoadStatsFile(*next, path);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->counters, std::vector<std::string>{"count"});
  EXPECT_EQ(restored->histograms, std::vector<std::string>{"lat"});
  EXPECT_EQ(restored->texts, std::vector<std::string>{"commit"});
}

TEST_F(StatsFileTest, ClearStaleNamesRemovesOnlyWhatStayedEmpty) {
  RestoredNames names;
  // "gone" is never put into the store, so clearing also has to cope with a name that has been
  // removed in the meantime.
  names.counters = {"untouched", "bumped", "reset", "becameText", "gone"};
  names.histograms = {"emptyH", "usedH"};
  names.texts = {"emptyT", "usedT"};
  for (const auto& n : {"untouched", "bumped", "reset", "becameText"}) store->Set(n, 0);
  store->Increment("bumped");
  store->Increment("reset");
  // Incremented and then set back to 0, this counter is removed: what counts is the value at the
  // time of clearing, not whether the name was ever used.
  store->Set("reset", 0);
  // Restored as a counter but now a text, this name is kept although the text is empty, because
  // the new kind shows that it has been written since.
  store->SetText("becameText", "");
  store->NewHistogram("emptyH");
  store->RecordValue("usedH", 1.0);
  store->SetText("emptyT", "");
  store->SetText("usedT", "v1");

  ClearStaleNames(*store, names);
  for (const char* removed : {"untouched", "reset", "emptyH", "emptyT"}) {
    EXPECT_FALSE(store->Get(removed).has_value()) << removed;
  }
  for (const char* kept : {"bumped", "becameText", "usedH", "usedT"}) {
    EXPECT_TRUE(store->Get(kept).has_value()) << kept;
  }
}

TEST_F(StatsFileTest, CleanupTaskWaitsOnceThenClears) {
  RestoredNames names;
  names.counters = {"stale"};
  store->Set("stale", 0);
  {
    // A delay of zero turns the clearing off. Wait must still return, or the test would hang here.
    StaleNameCleanup never(store, names, std::chrono::nanoseconds::zero());
    never.Wait();
  }
  EXPECT_TRUE(store->Get("stale").has_value()) << "clear_old 0 keeps the names for ever";

  StaleNameCleanup soon(store, names, std::chrono::milliseconds(5));
  // Wait returns once the task has done its clearing, so the store can be checked without a sleep.
  soon.Wait();
  EXPECT_FALSE(store->Get("stale").has_value());
}

// Ending the task early must neither block for its delay nor clear anything. The limit of 30
// seconds is far above a prompt end and far below the hour.
TEST_F(StatsFileTest, CleanupTaskStopsWhenDestroyed) {
  RestoredNames names;
  names.counters = {"stale"};
  store->Set("stale", 0);
  const auto start = std::chrono::steady_clock::now();
  { StaleNameCleanup later(store, names, std::chrono::hours(1)); }
  // A task not woken by its end would wait out its hour.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(store->Get("stale").has_value());
}

}  // namespace
}  // namespace dravik::stats
