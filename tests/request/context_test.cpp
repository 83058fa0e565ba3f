/*
 * Checks how derived contexts relate to their parents: values stack without changing the parent,
 * cancellation runs down but not up, and the earlier deadline holds. Each derivation yields a new
 * Context, and WithCancel and WithTimeout return a cancel function beside it. Sleep reports true
 * for a full wait and false when the context ended first.
 */
#include "request/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dravik::request {
namespace {

const Key<int> kNumber{"number"};
const Key<std::string> kText{"text"};

TEST(ContextValues, NearestValueWinsAndParentsStayUnchanged) {
  Context root;
  Context a = root.WithValue(kNumber, 1);
  Context b = a.WithValue(kNumber, 2).WithValue(kText, std::string("x"));
  EXPECT_EQ(root.Value(kNumber), nullptr);
  EXPECT_EQ(*a.Value(kNumber), 1);
  EXPECT_EQ(*b.Value(kNumber), 2);
  EXPECT_EQ(*b.Value(kText), "x");
  EXPECT_EQ(a.Value(kText), nullptr);
}

TEST(ContextCancel, ParentCancelsChildrenAndRunsCallbacksOnce) {
  auto [parent, cancel] = Context().WithCancel();
  auto [child, cancelChild] = parent.WithValue(kNumber, 3).WithCancel();
  std::atomic<int> calls{0};
  auto reg = child.OnCancel([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  cancel();
  cancel();
  EXPECT_EQ(child.Err(), ContextErr::Canceled);
  EXPECT_EQ(calls.load(), 1);
  // The context has already ended, so the callback runs inside OnCancel and the count is 2 by the
  // next line.
  auto late = child.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
  (void)cancelChild;
}

TEST(ContextCancel, ChildCancelLeavesParentLive) {
  auto [parent, cancel] = Context().WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  (void)cancel;
}

TEST(ContextDeadline, EarlierDeadlineWinsAndWithoutDeadlineKeepsValues) {
  auto [outer, c1] = Context().WithValue(kNumber, 7).WithTimeout(std::chrono::milliseconds(20));
  auto [inner, c2] = outer.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // The outer 20 ms limit ends this wait long before 5 seconds; the inner hour doesn't extend it.
  EXPECT_FALSE(inner.Sleep(std::chrono::seconds(5)));
  EXPECT_EQ(inner.Err(), ContextErr::DeadlineExceeded);
  Context free = inner.WithoutDeadline();
  EXPECT_FALSE(free.Done());
  EXPECT_FALSE(free.Deadline());
  EXPECT_EQ(*free.Value(kNumber), 7);
  (void)c1;
  (void)c2;
}

TEST(ContextSleep, WakesOnCancel) {
  auto [ctx, cancel] = Context().WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  // A failed EXPECT still reaches the join below, without which destroying the running thread
  // would terminate the process.
  EXPECT_FALSE(ctx.Sleep(std::chrono::seconds(10)));
  t.join();
  EXPECT_TRUE(Context().Sleep(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace dravik::request
