#pragma once
// Read access for this PC's users to the old Windows' user folders.

#include <string_view>

#include "base/context.h"

namespace bm::app {

// Lets this PC's interactive users read every folder in the drive's Users
// folder; a failing grant is logged and the rest go on.
void grantOldUsers(const Context& ctx, std::string_view drive);

}  // namespace bm::app
