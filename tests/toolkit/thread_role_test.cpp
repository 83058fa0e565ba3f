/*
 * Checks that a role gives a thread its name and scheduling policy, and that the count of usable
 * processors follows the thread's CPU affinity. Work that changes thread settings runs in
 * short-lived threads, which are joined before their results are read.
 */
#include "toolkit/thread_role.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "toolkit/usable_processors.h"

namespace dravik::toolkit {
namespace {

struct Seen {
  std::string name;
  int policy = -1;
};

// A separate thread takes the role so that the test runner keeps its own name and policy. The join
// also makes the captured result complete, and the reference to it valid, until the thread has
// ended.
Seen runAs(std::string_view name, ThreadRole role) {
  Seen seen;
  std::jthread([&] {
    SetThreadRole(name, role);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen.name = buf;
    seen.policy = sched_getscheduler(0);
  }).join();
  return seen;
}

TEST(ThreadRole, NamesTheThreadAndOnlyBatchThreadsLeaveTheNormalPolicy) {
  const auto serving = runAs("dravik-io", ThreadRole::Serving);
  EXPECT_EQ(serving.name, "dravik-io");
  EXPECT_EQ(serving.policy, SCHED_OTHER);
  const auto handler = runAs("dravik-handler", ThreadRole::Handler);
  EXPECT_EQ(handler.name, "dravik-handler");
  EXPECT_EQ(handler.policy, SCHED_OTHER);
  // Names longer than the system keeps are cut, not refused.
  const auto batch = runAs("a-rather-long-thread-name", ThreadRole::Batch);
  // Linux holds a thread name in 16 bytes including the closing null, which leaves 15 characters.
  EXPECT_EQ(batch.name, "a-rather-long-t");
  EXPECT_EQ(batch.policy, SCHED_BATCH);
}

// Asking for the short slice must not undo an operator's lower priority.
TEST(ThreadRole, AServingThreadKeepsItsNiceValue) {
  int nice = 0;
  std::jthread([&] {
    // On Linux this changes the calling thread alone. If it fails, the assertion leaves only the
    // lambda, and nice stays 0, so the check after the join fails too.
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
    SetThreadRole("dravik-io", ThreadRole::Serving);
    nice = getpriority(PRIO_PROCESS, 0);
  }).join();
  EXPECT_EQ(nice, 5);
}

TEST(UsableProcessors, FollowsTheAffinityMask) {
  std::size_t all = 0;
  std::size_t pinned = 0;
  std::jthread([&] {
    all = UsableProcessors();
    cpu_set_t one;
    CPU_ZERO(&one);
    sched_getaffinity(0, sizeof one, &one);
    // The first CPU in the current mask is used because CPU 0 may be outside it, and pinning to a
    // CPU that is not allowed fails.
    int first = 0;
    while (!CPU_ISSET(first, &one)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    pinned = UsableProcessors();
  }).join();
  EXPECT_GE(all, 1u);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace dravik::toolkit
