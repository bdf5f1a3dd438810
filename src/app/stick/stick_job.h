#pragma once
// The stick job: at most one USB stick written at a time, in the background,
// its state kept in one record that the website and the window read, its
// write rate measured over the last minutes, its outcome reported to the
// website. The job's work itself is writeStick.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "uploadapi/device.h"
#include "uploadapi/stick.h"

namespace bm::app {

// The USB sticks to offer (need 8 GiB, the data folder protected) and the
// current job record.
std::pair<std::vector<uploadapi::USBStick>, std::optional<uploadapi::USBWrite>> usbStatus();

// Starts a job for arg, a stick ID optionally followed by ":backup"; fails
// at once with "a stick is already being written" while one runs.
Error startStick(const std::string& arg);
// Cancels the running job, if any.
void stopStick();
// A copy of the current job record; none before the first job.
std::optional<uploadapi::USBWrite> stickState();

// The only ways the job's steps change the record: a change applied under
// the lock (then At = now), and progress in bytes with the rate.
void setStick(const std::function<void(uploadapi::USBWrite&)>& change);
void setProgress(int64_t done);
// Forgets the rate samples, so that a new phase measures its own rate.
void clearSamples();

// The clock of the record's times and the rate (tests use fake time);
// nullptr is the system clock.
void setStickClock(Clock* clock);

// What a job runs (writeStick unless replaced); nullptr puts writeStick back.
// Tests replace it to drive the job's states without a stick.
using StickWriter =
    std::function<std::pair<uploadapi::BMWritten, Error>(const Context&, const std::string&, bool)>;
void setStickWriter(StickWriter writer);

// Waits until no job task is left, its report included; false when one is
// still at work after limit. For an orderly end of the program and for tests.
bool waitStickJob(std::chrono::nanoseconds limit);

}  // namespace bm::app
