#include "testing/fake_clock.h"

namespace bm::testing {

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

Error FakeClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (auto err = ctx.Err()) return err;
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  now_ = now_.Add(d);
  return {};
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

std::vector<std::chrono::nanoseconds> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace bm::testing
