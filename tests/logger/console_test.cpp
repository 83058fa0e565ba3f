// A failure that ends the process reaches standard error as well as the log file, and only once
// when the log already is standard error.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "logger/console.h"
#include "test_support.h"

namespace dravik::logger {
namespace {

using logtest::ReadFile;
using logtest::ScratchDir;

// The lines without their time stamp and the blank after it.
std::string withoutTimes(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out += (line.size() > 27 ? line.substr(27) : line) + "\n";
  return out;
}

TEST(ConsoleTest, FailureGoesToStandardErrorAndTheLogFile) {
  ScratchDir dir;
  for (const std::string& file : {dir / "dravik.log", std::string("stderr")}) {
    Options options;
    options.File = file;
    options.Workers = 1;
    auto log = New(options);
    ::testing::internal::CaptureStderr();
    WriteWithConsole(*log, LvlError, "unable to connect: refused");
    WriteWithConsole(*log, LvlDebug, "filtered out");
    ASSERT_TRUE(log->Close());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(withoutTimes(err), "[ERROR] dravik: unable to connect: refused\n") << file;
    if (file != "stderr") {
      EXPECT_EQ(withoutTimes(ReadFile(dir / "dravik_error.log")), "[ERROR] dravik: unable to connect: refused\n");
    }
  }
}

}  // namespace
}  // namespace dravik::logger
