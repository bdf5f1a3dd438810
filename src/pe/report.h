#pragma once
// pe-report: tells the website how far the installation on the stick has
// come, by posting a form to the address the stick carries. Windows PE's
// network is started first; then two clients take turns until one gets an
// answer or the time given runs out.

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace bm::pe {

// The pause after a round in which neither client got an answer.
inline constexpr std::chrono::seconds kReportRetryWait{5};
// The time limit of each post.
inline constexpr std::chrono::seconds kReportPostLimit{15};

// ISRG Root X1 and ISRG Root X2 as PEM text, built into the program: the
// second client's only roots, for a Windows PE whose own store is empty or
// out of date.
std::string_view isrgRoots();

// The form posted: "disk=..." (only when disk is not empty), then "stage=...",
// each value percent-encoded and blanks written as "+".
std::string reportForm(std::string_view stage, std::string_view disk);

// What the report needs from around it; tests give their own.
struct ReportSetup {
  // Time for the deadline and the pause between rounds.
  Clock* clock = &SystemClock();
  // PEM text of the only roots the second client trusts (tests give their
  // test root).
  std::string second_roots{isrgRoots()};
};

// The command: 0 when the website answered with a status of the 200 range,
// else 1 (the address file unreadable, another status, or no answer before
// retry has passed). The first form is the program's, on the real clock and
// with the built-in roots.
int peReport(const std::string& address_file, const std::string& stage,
             std::chrono::nanoseconds retry, const std::string& disk);
int peReport(const Context& ctx, const std::string& address_file, const std::string& stage,
             std::chrono::nanoseconds retry, const std::string& disk, const ReportSetup& setup);

}  // namespace bm::pe
