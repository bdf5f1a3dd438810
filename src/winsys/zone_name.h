#pragma once
// The name of the local time zone, as a report shows it beside a time.

#include <string>

#include "base/time.h"

namespace bm::winsys {

// The local zone's abbreviation at t ("CET", "PDT"). Windows names its zones
// only in words: their capitals stand for them ("Pacific Standard Time" gives
// "PST"), and a name without capitals gives the offset ("+0530"). "UTC" when
// the system knows no zone.
std::string ZoneName(const Time& t);

}  // namespace bm::winsys
