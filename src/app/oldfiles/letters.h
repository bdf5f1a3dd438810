#pragma once
// Drive letters for the attached disk's volumes, and the old Windows drive
// among them.

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace bm::app {

// The root of the old Windows drive on disk, once its volumes have shown
// (checked every tick): the first lettered volume holding Users, else the
// first lettered one. Volumes without a letter that are not FAT get one.
Result<std::string> oldWindowsDrive(
    const Context& ctx, int disk, std::chrono::milliseconds tick = std::chrono::milliseconds(500));
// Mounts volume (its GUID path) at the highest free drive letter from Z down
// to D; the root, or empty when no letter is free or the mount fails.
std::string giveLetter(std::string_view volume);

}  // namespace bm::app
