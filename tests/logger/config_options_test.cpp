/*
 * Checks that the logger settings have built-in defaults and that values put into the
 * configuration store shape the logger that New() builds.
 */
#include <gtest/gtest.h>

#include "config/store.h"
#include "logger/log.h"
#include "test_support.h"

namespace dravik::logger {
namespace {

TEST(ConfigOptionsTest, BuiltInDefaultsThenSetValuesMakeTheLogger) {
  // This has to run before the first Set below, which changes the store the options come from.
  const Options defaults = ConfigOptions();
  EXPECT_EQ(defaults.Level, "info");
  EXPECT_EQ(defaults.Name, "dravik");
  EXPECT_EQ(defaults.File, "/var/log/qorvanta/dravik.log");
  EXPECT_EQ(defaults.SizeMiB, 500);
  EXPECT_EQ(defaults.Workers, 8u);
  EXPECT_EQ(defaults.Channel, 1048576u);

  logtest::ScratchDir dir;
  config::Set("qorvanta/service/api/log/level", "DEBUG");
  config::Set("qorvanta/service/api/log/name", " svc ");
  config::Set("qorvanta/service/api/log/file", dir / "api.log");
  config::Set("qorvanta/service/api/log/size", "2");
  config::Set("qorvanta/service/api/log/workers", "0");
  config::Set("qorvanta/service/api/log/channel", "3");
  auto log = New();
  EXPECT_EQ(log->Level(), LvlDebug);
  EXPECT_EQ(log->Service(), "svc");
  auto file = std::dynamic_pointer_cast<LogFile>(log->Out());
  ASSERT_NE(file, nullptr);
  // The type of the log goes into the file name, so the configured api.log becomes api_error.log.
  EXPECT_EQ(file->Name(), dir / "api_error.log");
  EXPECT_EQ(file->Size(), 2 * MB);
  EXPECT_EQ(log->Ch()->Capacity(), 3u);
  log->Info("kept until close");
  // With no workers nothing takes the entry off the queue, so it waits there until Close writes it
  // out.
  EXPECT_EQ(log->Backlog(), 1u);
  ASSERT_TRUE(log->Close());
  EXPECT_NE(logtest::ReadFile(dir / "api_error.log").find("[INFO ] svc: kept until close"), std::string::npos);
}

}  // namespace
}  // namespace dravik::logger
