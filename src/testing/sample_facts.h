#pragma once
// One PC's facts as the program reports them to the website: a German
// Windows 11 Pro notebook on Wi-Fi, with a usable Windows ISO and a broken one.

#include "uploadapi/stick.h"

namespace bm::testing {

uploadapi::BMFacts SampleFacts();

}  // namespace bm::testing
