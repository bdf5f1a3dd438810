/*
 * Two clocks for tests, each with its time behind a mutex so that the test and the code under test
 * can use it from different threads. One turns a sleep into an immediate jump of time; the other
 * parks the sleeper on a condition variable until Advance or the end of its context wakes it.
 */
#include "testing/fake_clock.h"

#include <algorithm>

namespace bm::testing {

namespace {
// How long a test waits in real time for the code under test to get somewhere.
constexpr std::chrono::seconds kWaitPatience{10};
}  // namespace

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

Error FakeClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  // Checked first, so a sleep with an ended context is not recorded and does not move the time.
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

ManualClock::ManualClock() : now_(Time::FromCivil(2026, 12, 17, 4, 33, 17)) {}

Time ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

Error ManualClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (Error err = ctx.Err()) return err;
  // The callback takes mu_ for a moment so that a cancel cannot fall between the sleeper's check
  // of ctx and its wait, where the wake-up would be lost.
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  asked_.push_back(d);
  Sleeper s{now_.Add(d), d};
  // Points into this call's stack, so it is erased under mu_ before the return.
  sleepers_.push_back(&s);
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= s.until || ctx.Done(); });
  std::erase(sleepers_, &s);
  cv_.notify_all();
  // When the time is reached and the context has ended too, the sleep counts as done.
  return now_ >= s.until ? Error() : ctx.Err();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  cv_.notify_all();
}

bool ManualClock::WaitForSleep(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kWaitPatience, [&] {
    // A sleeper that is due stays listed until its thread runs again, hence the check of until.
    return std::any_of(sleepers_.begin(), sleepers_.end(),
                       [&](const Sleeper* s) { return s->length == d && now_ < s->until; });
  });
}

std::vector<std::chrono::nanoseconds> ManualClock::Pending() {
  std::lock_guard lock(mu_);
  std::vector<std::chrono::nanoseconds> out;
  for (const Sleeper* s : sleepers_)
    if (now_ < s->until) out.push_back(s->length);
  return out;
}

std::vector<std::chrono::nanoseconds> ManualClock::Asked() {
  std::lock_guard lock(mu_);
  return asked_;
}

}  // namespace bm::testing
