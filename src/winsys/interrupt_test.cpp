#include "winsys/interrupt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace bm::winsys {
namespace {

using namespace std::chrono_literals;

TEST(Interrupt, SignalCancelsTheContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelOnInterrupt interrupt(cancel);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(interrupt.Interrupted());

  std::raise(SIGINT);
  for (int i = 0; i < 100 && !ctx.Done(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ctx.Err().Is(Canceled));
  EXPECT_TRUE(interrupt.Interrupted());
}

}  // namespace
}  // namespace bm::winsys
