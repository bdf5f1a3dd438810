#pragma once
// Clock: the source of "now" and of waits, injectable so that code waiting
// seconds or minutes can be tested on fake time.

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/time.h"

namespace bm {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time, in the local zone.
  virtual Time Now() = 0;
  // Waits for d or until ctx ends; returns ctx.Err() (success when the whole
  // time passed).
  virtual Error Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The real clock, shared by the whole process.
Clock& SystemClock();

}  // namespace bm
