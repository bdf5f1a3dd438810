#pragma once
// Replacing a file by a copy so that its name never holds half a file.

#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace bm::winsys {

// Copies source to destination + ".new", flushes it and renames that to
// destination. An existing destination is first moved aside to destination +
// ".old-" and the time in nanoseconds since 1970 (from clock), and stays
// there. After a failure no ".new" file is left, and the destination is
// unchanged, or moved aside when only the last rename failed.
Error CopyFile(std::string_view source, std::string_view destination, Clock& clock = SystemClock());

}  // namespace bm::winsys
