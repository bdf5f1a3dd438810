/*
 * Puts Time::Now and Context::SleepFor behind the Clock interface, in one shared object built on
 * the first SystemClock call.
 */
#include "base/clock.h"

namespace bm {

namespace {
class RealClock final : public Clock {
 public:
  Time Now() override { return Time::Now(); }
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    return ctx.SleepFor(std::chrono::duration_cast<Context::Duration>(d));
  }
};
}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace bm
