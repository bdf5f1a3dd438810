#pragma once
// Deleting a folder that may be held for a moment.

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace bm::app {

// Deletes dir with everything in it, trying up to tries times with wait
// between failed attempts (a file may be held for a moment); the last error.
Error removeRetrying(std::string_view dir, int tries, std::chrono::milliseconds wait,
                     const std::function<Error(std::string_view)>& remove);

}  // namespace bm::app
