/*
 * Drives the logger from call to output. An entry passes the level filter, waits in a queue and is
 * taken by writer threads, which send it to the output and, where a publisher is set, to that as
 * well. The tests swap in an in-memory output and a recording publisher, so both ends can be read
 * back. Writing is asynchronous, so most tests call Close before they look: it drains the queue.
 * Where line order matters they run a single writer. The last part replaces the logger itself, to
 * check the message building that the Logger interface does before Emit.
 */
#include "logger/log.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "request/context_keys.h"
#include "support/recording_publisher.h"
#include "test_support.h"

namespace dravik::logger {
namespace {

using logtest::ReadFile;
using logtest::ScratchDir;

// An output that keeps every line; it can be told to fail.
class CaptureOut final : public WriteCloser {
 public:
  // Writer threads call this while the test thread may be reading, hence the lock. A refused line
  // is not kept, so Lines shows accepted writes only.
  errors::Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (fail_) return std::unexpected(errors::New(errors::ErrInvalidValue, "refused"));
    lines_.emplace_back(bytes);
    return bytes.size();
  }
  // Only counts. The captured lines stay readable after the logger has closed its output, which is
  // when most tests read them.
  errors::Status Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    return {};
  }
  // Returns a copy made under the lock, so the caller can walk it while writers still append.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  // Lasts for the life of the object; later writes are refused until it is destroyed.
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int closes_ = 0;
  bool fail_ = false;
};

using FakePublisher = testsupport::RecordingPublisher<BRISQPublisher>;

// What follows the time in a line: "[LEVEL] service: message ...".
std::string AfterTime(const std::string& line) { return line.size() > 27 ? line.substr(27) : line; }

struct Fixture {
  // The members below are initialised before this body runs, so the capture already exists when
  // SetOut hands it over. Pass one worker when the test compares the order of lines, and zero to
  // keep entries in the queue.
  explicit Fixture(std::string level = "debug", std::uint64_t workers = 2) {
    Options options;
    options.Level = std::move(level);
    options.Workers = workers;
    options.Channel = 64;
    log = New(options);
    log->SetOut(out);
  }
  // Closing drains the queue, so every line written so far is in the capture afterwards.
  std::vector<std::string> CloseAndLines() {
    // Has to come before the capture is read, or queued entries would be missing. EXPECT is used
    // because the ASSERT macros return without a value and cannot stand in a function that returns
    // one.
    EXPECT_TRUE(log->Close());
    std::vector<std::string> lines;
    for (const auto& line : out->Lines()) lines.push_back(AfterTime(line));
    return lines;
  }

  // Shared with the logger. Close leaves the logger with standard error as its output, so this
  // second reference is what keeps the captured lines within reach.
  std::shared_ptr<CaptureOut> out = std::make_shared<CaptureOut>();
  std::shared_ptr<Log> log;
};

// At "warn" the first six calls, Print and Printf among them, leave nothing behind. Operands of
// the plain forms are joined with a space only where two non-strings meet: "w", 1, 2 gives "w1 2".
TEST(LogTest, ShortcutsWriteAtTheirLevelsAndTheLoggerFiltersAboveItsLevel) {
  Fixture f("warn", 1);  // one writer keeps the lines in order
  f.log->Debug("d");
  f.log->Debugf("d{}", 1);
  f.log->Info("i");
  f.log->Infof("i{}", 1);
  f.log->Print("p");
  f.log->Printf("p{}", 1);
  f.log->Warn("w", 1, 2);
  f.log->Warnf("w{}", 2);
  f.log->Error("e");
  f.log->Errorf("e{} {}", 3, "x");
  EXPECT_EQ(f.CloseAndLines(),
            (std::vector<std::string>{"[WARN ] dravik: w1 2\n", "[WARN ] dravik: w2\n", "[ERROR] dravik: e\n",
                                      "[ERROR] dravik: e3 x\n"}));
}

TEST(LogTest, LevelSettingAndSetLevel) {
  Options options;
  options.Level = "warning";  // not one of the words: info
  options.Workers = 0;
  auto log = New(options);
  EXPECT_EQ(log->Level(), LvlInfo);
  // A number outside the known levels changes nothing, so the level stays at info.
  log->SetLevel(9);
  EXPECT_EQ(log->Level(), LvlInfo);
  log->SetLevel(LvlDebug);
  EXPECT_EQ(log->Level(), LvlDebug);
  EXPECT_TRUE(log->Enabled(LvlDebug));
  // With LvlNone even fatal entries are off.
  log->SetLevel(LvlNone);
  EXPECT_FALSE(log->Enabled(LvlFatal));
}

// Two levels are at work. The caller's level decides whether the entry passes; the error record
// then decides the label. A database error written at warn is shown as ERROR, and a not-found
// error written at error is shown as WARN.
TEST(LogTest, ErrorRecordsDecideTheShownLevelAfterFilteringByTheCallersLevel) {
  Fixture f("warn", 1);
  const errors::Error server = errors::New(errors::ErrDatabase, "down");
  const errors::Error missing = errors::New(errors::ErrNotFound, "gone");
  const request::Context ctx;
  f.log->Write(ctx, LvlWarn, server, nullptr, "warned");
  f.log->Writef(ctx, LvlError, missing, nullptr, "errored {}", 1);
  // Dropped although its record would be shown as ERROR: the caller said info, which the "warn"
  // setting filters out before the record counts.
  f.log->Write(ctx, LvlInfo, server, nullptr, "filtered");
  const auto lines = f.CloseAndLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[ERROR] dravik: warned " + server.Text() + "\n");
  EXPECT_EQ(lines[1], "[WARN ] dravik: errored 1 " + missing.Text() + "\n");
}

// Request fields from the context and the caller's own data end up in one object with sorted keys,
// so account_id lands between "a" and "b". The user id of 0 counts as absent and is left out.
TEST(LogTest, ContextSuppliesTheServiceLabelAndTheRequestFields) {
  Fixture f("info", 1);
  const request::Context ctx = request::Context()
                                   .WithValue(request::CtxKeyService, std::string("checks"))
                                   .WithValue(request::CtxKeyTraceID, std::string("abc"))
                                   .WithValue(request::CtxKeyTolvarClusterID, std::int32_t{3})
                                   .WithValue<request::IDValue>(request::CtxKeyAccountID, std::int32_t{12})
                                   .WithValue<request::IDValue>(request::CtxKeyUserID, std::int32_t{0});
  const Data data{{"b", "x"}, {"a", 1}};
  f.log->Write(ctx, LvlInfo, {}, &data, "with fields");
  // A service label that is present but empty falls back to the logger's own name.
  const request::Context empty = request::Context().WithValue(request::CtxKeyService, std::string());
  f.log->Write(empty, LvlInfo, {}, nullptr, "plain");
  EXPECT_EQ(f.CloseAndLines(),
            (std::vector<std::string>{
                R"([INFO ] checks: with fields {"a":1,"account_id":12,"b":"x","tolvar_cluster_id":3,"trace_id":"abc"})"
                "\n",
                "[INFO ] dravik: plain\n"}));
}

// Four threads push 500 lines each, 2000 in all, through a queue of 16. The exact total at the end
// shows that a full queue makes callers wait and loses nothing.
TEST(LogTest, CloseDrainsEverythingQueuedJoinsWritersAndClosesTheOutput) {
  Options options;
  options.Workers = 4;
  options.Channel = 16;  // writers wait for room again and again
  auto log = New(options);
  auto out = std::make_shared<CaptureOut>();
  log->SetOut(out);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  {
    // The inner block matters: its end destroys the jthreads, which joins them, so each Infof has
    // returned before Close is called.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) log->Infof("t{} n{}", t, i);
      });
    }
  }
  ASSERT_TRUE(log->Close());
  EXPECT_EQ(out->Lines().size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(out->Closes(), 1);
  // Close gives the capture up and leaves standard error in its place.
  EXPECT_TRUE(IsStderr(log->Out().get()));
  EXPECT_EQ(log->Backlog(), 0u);

  // Writes after Close are dropped without blocking; a second Close is harmless.
  log->Info("late");
  EXPECT_TRUE(log->Close());
  EXPECT_EQ(out->Lines().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(LogTest, ReplacedLoggerHeldInAStaticStillClosesCleanlyAtExit) {
  // As the program entry does: a process-wide logger closed and re-created, destroyed at exit
  // after every function-local static of the package.
  static std::shared_ptr<Log> kept;
  Options options;
  options.Workers = 1;
  kept = New(options);
  kept->SetOut(std::make_shared<CaptureOut>());
  ASSERT_TRUE(kept->Close());
  // Assigning drops the first logger, already closed. The second is left open on purpose, so its
  // writer is still running when the process ends.
  kept = New(options);
  kept->SetOut(std::make_shared<CaptureOut>());
  // Nothing is expected of this line. The real check is that the process exits normally; a fault
  // there would show as a crash or a hang after the tests have reported.
  kept->Info("queued until exit");
  NullLog()->Info("x");
}

// With zero workers nobody takes entries off the queue, so the backlog is exact and can be checked
// without a race. Close then writes the two entries itself, in the order they came.
TEST(LogTest, WithoutWritersEntriesWaitInTheQueueAndCloseWritesThemOut) {
  Fixture f("info", 0);
  f.log->Info("one");
  f.log->Info("two");
  EXPECT_EQ(f.log->Backlog(), 2u);
  EXPECT_TRUE(f.out->Lines().empty());
  EXPECT_EQ(f.CloseAndLines(), (std::vector<std::string>{"[INFO ] dravik: one\n", "[INFO ] dravik: two\n"}));
}

// A capacity of 0 must not leave callers waiting for room that never comes; both lines get
// through.
TEST(LogTest, ZeroQueueCapacityStillAcceptsEntries) {
  Options options;
  options.Channel = 0;
  options.Workers = 1;
  auto log = New(options);
  auto out = std::make_shared<CaptureOut>();
  log->SetOut(out);
  log->Info("a");
  log->Info("b");
  ASSERT_TRUE(log->Close());
  EXPECT_EQ(out->Lines().size(), 2u);
}

// The route is "logs.", the service, and an id: the trace id if the context has one, else a new id
// for each entry. One writer keeps the messages in call order, so they can be checked by index.
TEST(LogTest, PublishesEntriesUnderTheirTraceIdOrAFreshRouteId) {
  Fixture f("info", 1);
  auto publisher = std::make_shared<FakePublisher>();
  f.log->SetBRISQ(publisher);
  const request::Context traced = request::Context().WithValue(request::CtxKeyTraceID, std::string("t-1"));
  f.log->Write(traced, LvlInfo, {}, nullptr, "traced <b>");
  f.log->Info("untraced");
  f.log->Info("untraced");
  // Goes to the output but not to the publisher, hence three messages against four lines.
  f.log->WriteNoBRISQf(request::Context(), LvlInfo, {}, nullptr, "private {}", 1);
  ASSERT_TRUE(f.log->Close());

  const auto got = publisher->Messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].exchange, "logging");
  EXPECT_EQ(got[0].route, "logs.dravik.t-1");
  auto doc = json::ReadAll(got[0].payload).value();
  EXPECT_EQ(doc["message"], "traced <b>");
  EXPECT_EQ(doc["level"], 4);
  EXPECT_EQ(doc["data"]["trace_id"], "t-1");
  EXPECT_NE(got[0].payload.find("traced <b>"), std::string::npos);  // no HTML escaping
  // The payload is the bare JSON object, without the newline that ends a line in the output.
  EXPECT_EQ(got[0].payload.back(), '}');

  // The two untraced entries carry a generated id of 36 characters with a dash at index 8, the
  // UUID text form. The prefix "logs.dravik." takes 12, so the dash sits at 20 and the route is 48
  // long.
  for (int i : {1, 2}) {
    ASSERT_EQ(got[i].route.size(), std::string("logs.dravik.").size() + 36) << got[i].route;
    EXPECT_EQ(got[i].route[12 + 8], '-');
  }
  EXPECT_NE(got[1].route, got[2].route);
  EXPECT_EQ(f.out->Lines().size(), 4u);  // the unpublished entry is still written
}

// Exactly two lines: the entry itself, then the report. The report must not set off a further
// report, or a publisher that keeps refusing would fill the log.
TEST(LogTest, RefusedPublishIsReportedAsASecondLineAndNotRetried) {
  Fixture f("info", 1);
  auto publisher = std::make_shared<FakePublisher>();
  publisher->Refuse();
  f.log->SetBRISQ(publisher);
  f.log->Info("lost");
  const auto lines = f.CloseAndLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[INFO ] dravik: lost\n");
  EXPECT_TRUE(lines[1].starts_with("[ERROR] dravik: unable to publish log entry to brisq {\"code\":\"BRISQ\""))
      << lines[1];
  // The error's own JSON comes first in the line, so the data object is searched from the end.
  // Adding 1 skips the space before its brace.
  const auto dataAt = lines[1].rfind(R"( {"entry":)");
  ASSERT_NE(dataAt, std::string::npos) << lines[1];
  auto data = json::ReadAll(lines[1].substr(dataAt + 1)).value();
  EXPECT_EQ(data["entry"]["message"], "lost");
}

TEST(LogTest, NullPublisherStopsPublishing) {
  Fixture f("info", 1);
  auto publisher = std::make_shared<FakePublisher>();
  f.log->SetBRISQ(publisher);
  // Takes back the publisher set just before, so the entry below must not reach it.
  f.log->SetBRISQ(nullptr);
  EXPECT_EQ(f.log->BRISQ(), nullptr);
  f.log->Info("x");
  ASSERT_TRUE(f.log->Close());
  EXPECT_TRUE(publisher->Messages().empty());
}

// The entry that could not be written is not lost: standard error gets the report first and then
// the entry itself. Capturing has to start before Info, because the writer thread may write at
// once.
TEST(LogTest, FailingOutputRevertsToStandardErrorWithATwoLineReport) {
  Fixture f("info", 1);
  f.out->Fail();
  ::testing::internal::CaptureStderr();
  f.log->Info("first");
  EXPECT_TRUE(f.log->Close());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto nl = err.find('\n');
  ASSERT_NE(nl, std::string::npos) << err;
  // The refusal's status 400 shows the report as a warning.
  EXPECT_EQ(AfterTime(err.substr(0, nl)).substr(0, 60),
            "[WARN ] dravik: unable to write to log, reverting to stderr ");
  EXPECT_EQ(AfterTime(err.substr(nl + 1)), "[INFO ] dravik: first\n");
  EXPECT_EQ(f.out->Closes(), 0);  // the failed output is left alone
}

// The type is worked into the file name before the extension: "dravik.log" becomes
// dravik_error.log, and dravik_access.log after SetType. Files are created by the first write, so
// switching the type beforehand leaves no empty error file.
TEST(LogTest, LogFileOutputFollowsTheTypeAndOpensLazily) {
  ScratchDir dir;
  Options options;
  options.File = dir / "dravik.log";
  options.Workers = 1;
  options.SizeMiB = 1;
  auto log = New(options);
  auto first = std::dynamic_pointer_cast<LogFile>(log->Out());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Name(), dir / "dravik_error.log");
  EXPECT_EQ(first->Size(), MB);
  log->SetType(LogAccess);
  EXPECT_EQ(log->Type(), LogAccess);
  EXPECT_FALSE(std::filesystem::exists(dir / "dravik_error.log"));
  log->Info("access line");
  ASSERT_TRUE(log->Close());
  EXPECT_EQ(AfterTime(ReadFile(dir / "dravik_access.log")), "[INFO ] dravik: access line\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "dravik_error.log"));
}

// Changing the type has no effect on standard error, as there is no file name to derive. The name
// is trimmed, and a blank one gives way to "dravik".
TEST(LogTest, StandardErrorSettingsAndServiceName) {
  for (std::string file : {"", "stderr"}) {
    Options options;
    options.File = file;
    options.Name = "  api  ";
    options.Workers = 0;
    auto log = New(options);
    EXPECT_TRUE(IsStderr(log->Out().get()));
    EXPECT_EQ(log->Service(), "api");
    log->SetType(LogAccess);
    EXPECT_TRUE(IsStderr(log->Out().get()));
  }
  Options blank;
  blank.Name = " ";
  blank.Workers = 0;
  EXPECT_EQ(New(blank)->Service(), "dravik");
}

// The null logger has no queue at all: Ch is null and the backlog stays 0, whatever is written to
// it.
TEST(LogTest, NullLogTakesEveryLevelAndShowsNothing) {
  const auto& null = NullLog();
  for (unsigned level = LvlNone; level <= LvlDebug; ++level) {
    null->Write(request::Context(), level, {}, nullptr, "x");
    null->Writef(request::Context(), level, {}, nullptr, "{}", level);
  }
  null->Error("e");
  EXPECT_EQ(null->Level(), LvlNone);
  EXPECT_EQ(null->Backlog(), 0u);
  EXPECT_EQ(null->Ch(), nullptr);
  EXPECT_TRUE(IsDiscard(null->Out().get()));
}

// An operand that counts how often it is formatted.
struct Counted {
  // A pointer, since format gets the operand as const and the count must outlive it. It is
  // dereferenced unchecked, so it must not be null.
  int* count;
};

}  // namespace
}  // namespace dravik::logger

// A specialisation has to stand in a namespace that encloses fmt's template, so the test
// namespaces are closed here and reopened below. Parsing of the format spec is inherited from the
// string_view formatter.
template <>
struct fmt::formatter<dravik::logger::Counted> : fmt::formatter<std::string_view> {
  auto format(const dravik::logger::Counted& c, format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace dravik::logger {
namespace {

// Any logger can stand in for Log; this one only records what reaches it.
class RecordingLogger final : public Logger {
 public:
  struct Line {
    unsigned level;
    std::string message;
    bool publish;
    bool hasError;
  };
  // Lower numbers are more severe, so this lets warn, error and fatal through.
  bool Enabled(unsigned level) const override { return level <= LvlWarn; }
  void Emit(const request::Context&, unsigned level, ErrorArg err, const Data*, std::string message,
            bool publish) override {
    lines.push_back({level, std::move(message), publish, !err.Empty()});
  }
  std::vector<Line> lines;
};

// The filter is asked before any operand is formatted. The info and debug calls leave the count at
// 0, and the enabled warning raises it to 1, so its operand is formatted exactly once.
TEST(LoggerTest, InterfaceBuildsMessagesOnlyForEnabledLevels) {
  RecordingLogger rec;
  int formatted = 0;
  rec.Infof("{}", Counted{&formatted});
  rec.Debug("x", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  rec.Warnf("w {} {} {}", 1, "a", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  rec.WriteNoBRISQf(request::Context(), LvlError, errors::New(errors::ErrLog, "x"), nullptr, "n{}", 2);
  // Two numbers get a space between them and the string none, giving "1 2z". The nullopt arrives
  // at Emit as an empty error.
  rec.Write(request::Context(), LvlFatal, std::nullopt, nullptr, 1, 2, "z");
  ASSERT_EQ(rec.lines.size(), 3u);
  EXPECT_EQ(rec.lines[0].message, "w 1 a counted");
  EXPECT_EQ(rec.lines[0].level, LvlWarn);
  EXPECT_TRUE(rec.lines[0].publish);
  EXPECT_EQ(rec.lines[1].message, "n2");
  EXPECT_FALSE(rec.lines[1].publish);
  EXPECT_TRUE(rec.lines[1].hasError);
  EXPECT_EQ(rec.lines[2].message, "1 2z");
  EXPECT_FALSE(rec.lines[2].hasError);
}

}  // namespace
}  // namespace dravik::logger
