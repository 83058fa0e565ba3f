/*
 * Drives a log file that rotates by size and by the hour, and reads the results back from disk.
 * The tests work in scratch directories, mostly on a fake clock that moves only when told to, so
 * backup names can be worked out exactly. A rotation renames the current file to its path plus the
 * time in seconds; if that name is taken, the earlier backup first moves to a name in nanoseconds.
 * Afterwards the oldest backups are deleted until the rest fit the size limit.
 */
#include "logger/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace dravik::logger {
namespace {

namespace fs = std::filesystem;
using logtest::FakeClock;
using logtest::ReadFile;
using logtest::ScratchDir;
using logtest::WriteFile;

constexpr std::int64_t kMiB = 1048576;

// Sets access and modification time alike. The time must not lie before 1970, as the nanosecond
// part would then be negative. A failed assertion leaves only this helper, and the calling test
// runs on.
void SetModified(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string Backup(const std::string& path, std::int64_t suffix) { return path + "." + std::to_string(suffix); }

std::int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TEST(LogFileTest, OpensLazilyAndCreatesMissingDirectories) {
  ScratchDir dir;
  const std::string path = dir / "a/b/api.log";
  FakeClock clock;
  auto file = NewLogFile(path, 1, clock.Fn());
  // Making the object touches no disk; the directories appear with the first write.
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(file->Size(), kMiB);
  EXPECT_EQ(file->JSON(), R"({"file":")" + path + R"(","size":1048576})");

  ASSERT_EQ(file->Write("one\n").value(), 4u);
  ASSERT_TRUE(file->Write("two\n"));
  // The file is still open here, so Write must have passed its bytes on to the system before
  // returning.
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
}

TEST(LogFileTest, ZeroSizeMeansOneHundredMiB) { EXPECT_EQ(NewLogFile("x.log", 0)->Size(), 100 * kMiB); }

TEST(LogFileTest, ExistingFileWithRoomIsAppendedTo) {
  ScratchDir dir;
  const std::string path = dir / "api.log";
  WriteFile(path, "old\n");
  FakeClock clock;
  auto file = NewLogFile(path, 1, clock.Fn());
  ASSERT_TRUE(file->Write("new\n"));
  EXPECT_EQ(ReadFile(path), "old\nnew\n");
  EXPECT_FALSE(fs::exists(Backup(path, clock.UnixSeconds())));
}

TEST(LogFileTest, ExistingFileThatTheFirstLineFillsIsRotatedFirst) {
  ScratchDir dir;
  const std::string path = dir / "api.log";
  // This leaves room for exactly the four bytes of the line written below.
  const std::string old(kMiB - 4, 'o');
  WriteFile(path, old);
  FakeClock clock;
  auto file = NewLogFile(path, 1, clock.Fn());
  // Reaching the limit exactly is enough at open time.
  ASSERT_TRUE(file->Write("new\n"));
  EXPECT_EQ(ReadFile(path), "new\n");
  // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing a mebibyte of text.
  EXPECT_TRUE(ReadFile(Backup(path, clock.UnixSeconds())) == old);
}

TEST(LogFileTest, WriteThatWouldPassTheLimitRotatesFirst) {
  ScratchDir dir;
  const std::string path = dir / "api.log";
  FakeClock clock;
  auto file = NewLogFile(path, 1, clock.Fn());
  const std::string chunk(kMiB / 2, 'x');
  ASSERT_TRUE(file->Write(chunk));
  // Unlike at open time, a file that is already open may be filled to the last byte; only going
  // past the limit rotates it.
  ASSERT_TRUE(file->Write(chunk));  // exactly at the limit: no rotation
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(kMiB));
  ASSERT_TRUE(file->Write("y"));
  EXPECT_EQ(ReadFile(path), "y");
  EXPECT_EQ(fs::file_size(Backup(path, clock.UnixSeconds())), static_cast<std::uintmax_t>(kMiB));
}

TEST(LogFileTest, SecondRotationInTheSameSecondMovesTheEarlierBackupToNanoseconds) {
  ScratchDir dir;
  const std::string path = dir / "api.log";
  FakeClock clock;
  auto file = NewLogFile(path, 1, clock.Fn());
  ASSERT_TRUE(file->Write("a\n"));
  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(file->Write("b\n"));  // hourly rotation: "a" to the seconds name
  clock.Advance(std::chrono::milliseconds(250));
  // The file already holds the two bytes of "b", so this chunk would take it one byte past the
  // limit.
  const std::string big(kMiB - 1, 'c');
  ASSERT_TRUE(file->Write(big));  // size rotation in the same second
  EXPECT_TRUE(ReadFile(path) == big);
  EXPECT_EQ(ReadFile(Backup(path, clock.UnixSeconds())), "b\n");
  // The nanosecond name is made from the time of the second rotation, not from the time when "a"
  // was first set aside.
  EXPECT_EQ(ReadFile(Backup(path, UnixNanos(clock.Now()))), "a\n");
}

TEST(LogFileTest, RotatesHourlyFromTheNextFullHourThenFromTheTriggeringWrite) {
  ScratchDir dir;
  const std::string path = dir / "api.log";
  FakeClock clock;  // ten seconds before a full hour
  auto file = NewLogFile(path, 1, clock.Fn());
  ASSERT_TRUE(file->Write("a\n"));
  clock.Advance(std::chrono::seconds(9));
  ASSERT_TRUE(file->Write("b\n"));
  EXPECT_EQ(ReadFile(path), "a\nb\n");

  clock.Advance(std::chrono::seconds(3));  // two seconds past the hour
  // This write comes late, two seconds past the hour, and its own time becomes both the backup's
  // suffix and the start of the next period.
  const std::int64_t first = clock.UnixSeconds();
  ASSERT_TRUE(file->Write("c\n"));
  EXPECT_EQ(ReadFile(path), "c\n");
  EXPECT_EQ(ReadFile(Backup(path, first)), "a\nb\n");

  clock.Advance(std::chrono::seconds(3599));  // the period now counts from the write above
  ASSERT_TRUE(file->Write("d\n"));
  EXPECT_EQ(ReadFile(path), "c\nd\n");
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(file->Write("e\n"));
  EXPECT_EQ(ReadFile(path), "e\n");
  // Had the period stayed tied to the full hour, the write of "d" would have rotated, as it came
  // 3601 seconds after it.
  EXPECT_EQ(ReadFile(Backup(path, first + 3600)), "c\nd\n");
}

TEST(LogFileTest, SizeAndHourDueTogetherRotateTwice) {
  ScratchDir dir;
  const std::string path = dir / "api.log";
  FakeClock clock;
  auto file = NewLogFile(path, 1, clock.Fn());
  const std::string full(kMiB, 'f');
  ASSERT_TRUE(file->Write(full));
  clock.Advance(std::chrono::seconds(10));
  // The first rotation gives the full file the seconds name and starts an empty one. The second
  // needs the same name, so the full file moves to nanoseconds and the empty file takes its place.
  ASSERT_TRUE(file->Write("x"));
  EXPECT_EQ(ReadFile(path), "x");
  EXPECT_TRUE(ReadFile(Backup(path, UnixNanos(clock.Now()))) == full);
  EXPECT_EQ(ReadFile(Backup(path, clock.UnixSeconds())), "");
}

TEST(LogFileTest, WriteLargerThanTheLimitIsRefusedAndChangesNothing) {
  ScratchDir dir;
  const std::string path = dir / "api.log";
  FakeClock clock;
  auto file = NewLogFile(path, 1, clock.Fn());
  ASSERT_TRUE(file->Write("kept\n"));
  // One byte over the limit can't fit even into an empty file, so it is refused before any
  // rotation.
  auto refused = file->Write(std::string(kMiB + 1, 'z'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().CodeName, "InvalidValue");
  EXPECT_EQ(refused.error().Status, 400);
  EXPECT_EQ(refused.error().Msg, "unable to write, value exceeds maximum log file size");
  EXPECT_EQ(ReadFile(path), "kept\n");
  // A single directory entry means that no backup was made on the way.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(LogFileTest, TrimmingDeletesOldestOwnBackupsUntilTheyFitAndLeavesOtherFilesAlone) {
  ScratchDir dir;
  const std::string path = dir / "api.log";
  FakeClock clock;
  // Ages count from the fake clock, so the files are old in the log file's own time.
  const auto hoursAgo = [&](int h) { return clock.Now() - std::chrono::hours(h); };
  // Sparse files: only their sizes matter.
  const auto make = [&](const std::string& name, std::int64_t mib, int age) {
    // The file has to exist before it can be resized, and its time is set last because resizing
    // would change it.
    WriteFile(name, "");
    fs::resize_file(name, static_cast<std::uintmax_t>(mib * kMiB));
    SetModified(name, hoursAgo(age));
  };
  // With the 60 MiB file rotated below, our backups come to 110 MiB and 5 bytes against a limit of
  // 100. Deleting this one, the oldest, leaves 80 MiB and 5 bytes, which fits, so .2000 stays.
  // Counting .old or .3000.gz would have cost that one too.
  make(path + ".1000", 30, 5);
  make(path + ".2000", 20, 4);
  make(path + ".old", 50, 9);     // not a backup of ours: neither counted nor removed
  make(path + ".3000.gz", 40, 9);  // nor this
  make(path, 60, 1);

  auto file = NewLogFile(path, 100, clock.Fn());
  ASSERT_TRUE(file->Write("line\n"));  // appended: 60 MiB has room
  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(file->Write("next\n"));  // hourly rotation, then trimming

  EXPECT_FALSE(fs::exists(path + ".1000"));
  EXPECT_TRUE(fs::exists(path + ".2000"));
  EXPECT_TRUE(fs::exists(path + ".old"));
  EXPECT_TRUE(fs::exists(path + ".3000.gz"));
  // The 5 extra bytes are the first line, appended before the rotation.
  EXPECT_EQ(fs::file_size(Backup(path, clock.UnixSeconds())), static_cast<std::uintmax_t>(60 * kMiB + 5));
  EXPECT_EQ(ReadFile(path), "next\n");
}

TEST(LogFileTest, HourlyRotationsOfSmallFilesKeepSeveralBackups) {
  ScratchDir dir;
  const std::string path = dir / "api.log";
  FakeClock clock;
  auto file = NewLogFile(path, 1, clock.Fn());
  std::vector<std::int64_t> rotations;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(file->Write("line\n"));
    clock.Advance(std::chrono::hours(1));
    // The clock stands still until the next write, so this is the suffix of the backup which that
    // write makes.
    rotations.push_back(clock.UnixSeconds());
  }
  ASSERT_TRUE(file->Write("last\n"));
  // Five writes make four rotations; the three older backups checked here are those that trimming
  // would reach first. At five bytes each they are far below 1 MiB.
  for (std::size_t i = 0; i + 1 < rotations.size(); ++i) EXPECT_TRUE(fs::exists(Backup(path, rotations[i]))) << i;
}

TEST(LogFileTest, CloseFlushesAndALaterWriteReopensForAppending) {
  ScratchDir dir;
  const std::string path = dir / "api.log";
  FakeClock clock;
  auto file = NewLogFile(path, 1, clock.Fn());
  ASSERT_TRUE(file->Write("one\n"));
  ASSERT_TRUE(file->Close());
  ASSERT_TRUE(file->Close());  // nothing open: no error
  EXPECT_EQ(ReadFile(path), "one\n");
  ASSERT_TRUE(file->Write("two\n"));
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
}

TEST(LogFileTest, DirectoryThatCannotBeCreatedIsALogError) {
  ScratchDir dir;
  WriteFile(dir / "plain", "");
  // A regular file stands where a directory is needed, so nothing can be created beneath it.
  auto file = NewLogFile(dir / "plain/sub/api.log", 1);
  auto failed = file->Write("x\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().CodeName, "Log");
  EXPECT_EQ(failed.error().Status, 500);
  EXPECT_EQ(failed.error().Msg, "unable to open log file");
  // The outer message names the failed step, and the cause is found further down the chain of
  // errors.
  EXPECT_TRUE(errors::ErrorHas(&failed.error(), "unable to retrieve log file information"));
}

TEST(LogFileTest, BlockedBackupNameFailsTheRotationAndTheNextWriteTriesAgain) {
  ScratchDir dir;
  const std::string path = dir / "api.log";
  FakeClock clock;
  auto file = NewLogFile(path, 1, clock.Fn());
  ASSERT_TRUE(file->Write(std::string(kMiB, 'a')));
  // A non-empty directory under the backup's seconds name and its nanosecond name can't be
  // replaced.
  fs::create_directories(Backup(path, UnixNanos(clock.Now())) + "/x");
  // The existing entry under the seconds name has to move aside first, and the filled directory
  // under the nanosecond name prevents that. Both names hold only because the clock stands still
  // until the write.
  fs::create_directories(Backup(path, clock.UnixSeconds()));
  auto failed = file->Write("b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().CodeName, "Log");
  EXPECT_EQ(failed.error().Msg, "unable to rotate log file");
  EXPECT_TRUE(errors::ErrorHas(&failed.error(), "can't rename log file: "));
  EXPECT_TRUE(errors::ErrorHas(&failed.error(), "unable to rename existing backup log file"));

  // One second later both backup names are new, so the rotation gets through, and the check at the
  // end shows that the failed attempt lost nothing of the old content.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(file->Write("b"));
  EXPECT_EQ(ReadFile(path), "b");
  EXPECT_TRUE(ReadFile(Backup(path, clock.UnixSeconds())) == std::string(kMiB, 'a'));
}

}  // namespace
}  // namespace dravik::logger
