#pragma once
#include <chrono>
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

}  // namespace bm::testing
