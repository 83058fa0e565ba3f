// The ports of the test processes running at once on one machine: the system tests restart a
// server on the port it had, and the port must still be free then, whatever other suites started.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "support/ports.h"

namespace dravik::systemtest {
namespace {

// Two choosers stand for two test processes: neither hands out a port the other holds. At random
// alone, a thousand ports each out of some 11,000 would meet about 90 times.
TEST(TestPortsTest, NoTwoProcessesHoldOnePortAtOnce) {
  testsupport::PortChooser one;
  std::set<std::uint16_t> held;
  for (int i = 0; i < 1000; ++i) held.insert(one.Choose([](std::uint16_t) { return true; }));
  ASSERT_EQ(held.size(), 1000u);
  testsupport::PortChooser other;
  int met = 0;
  for (int i = 0; i < 1000; ++i) met += held.contains(other.Choose([](std::uint16_t) { return true; }));
  EXPECT_EQ(met, 0);
}

}  // namespace
}  // namespace dravik::systemtest
