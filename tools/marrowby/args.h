#pragma once
// The imaging tool's command line; what it says on standard output is in
// mrby/line_protocol.h.

#include <span>
#include <string>

#include "base/result.h"

namespace bm::marrowby {

// The image path of the one command line there is: "capture-file PATH".
Result<std::string> ParseArgs(std::span<const std::string> args);
std::string Usage();

}  // namespace bm::marrowby
