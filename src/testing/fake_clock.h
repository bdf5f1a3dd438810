#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace bm::testing {

// Fake time: Sleep returns at once (or with the context's error, if it has
// ended) and moves the clock on by the time asked. Every wait is recorded, so
// a test can check the pattern of waits.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromCivil(2026, 12, 17, 4, 33, 17));

  Time Now() override;
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d) override;

  void Advance(std::chrono::nanoseconds d);
  std::vector<std::chrono::nanoseconds> Sleeps() const;

 private:
  mutable std::mutex mu_;
  Time now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// Time that moves only when the test says so: Sleep blocks until the clock
// has been advanced past its end, or its context ends.
class ManualClock final : public Clock {
 public:
  ManualClock();
  Time Now() override;
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d) override;

  // Moves time on and wakes the sleeps that are due.
  void Advance(std::chrono::nanoseconds d);
  // Waits (in real time, up to 10 seconds) until a sleep of length d is
  // pending and not yet due; false when none came.
  bool WaitForSleep(std::chrono::nanoseconds d);
  // The lengths of the sleeps not yet due, and of every sleep asked so far.
  std::vector<std::chrono::nanoseconds> Pending();
  std::vector<std::chrono::nanoseconds> Asked();

 private:
  struct Sleeper {
    Time until;
    std::chrono::nanoseconds length;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  std::vector<Sleeper*> sleepers_;
  std::vector<std::chrono::nanoseconds> asked_;
};

}  // namespace bm::testing
