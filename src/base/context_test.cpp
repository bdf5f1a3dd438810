/*
 * Exercises contexts with real threads and short real delays. The tests follow an end from its
 * source, a cancel call or a deadline, to sleepers, children and callbacks, and check that a
 * dropped registration stays silent.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace bm {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenAndWakesSleepers) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> fired = 0;
  auto reg = child.OnCancel([&] { fired++; });
  EXPECT_TRUE(child.Err().ok());

  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Context::Clock::now();
  // The sleeper waits on the child while the other thread cancels the parent, so an early return
  // proves that the end travels down.
  Error err = child.SleepFor(1h);
  t.join();
  EXPECT_TRUE(err.Is(Canceled));
  EXPECT_LT(Context::Clock::now() - start, 10s);
  EXPECT_TRUE(parent.Err().Is(Canceled));
  // Callbacks run inside cancel() on the other thread, so after the join the count is final.
  EXPECT_EQ(fired, 1);
  cancel_child();  // a second end changes nothing
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(child.Err().text(), "context canceled");
}

TEST(Context, DeadlineRunsCallbacksWithoutAWaiter) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired = false;
  auto reg = ctx.OnCancel([&] { fired = true; });
  ctx.Wait();
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded));
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  // Waiters are woken before callbacks run, so Wait() can return first; this allows the callback
  // about a second more.
  for (int i = 0; i < 100 && !fired; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);

  // A child inherits the earlier deadline and its error.
  auto [child, c2] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Err().Is(DeadlineExceeded));
}

TEST(Context, DroppedRegistrationDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool fired = false;
  {
    auto reg = ctx.OnCancel([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
  // Registering on an ended context runs at once.
  auto reg = ctx.OnCancel([&] { fired = true; });
  EXPECT_TRUE(fired);
  EXPECT_TRUE(Context::Background().SleepFor(1ms).ok());
}

}  // namespace
}  // namespace bm
