#pragma once
// Whether a disk may become an installation stick, the stable name the
// website knows it by, and the line that describes it to the user.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "usbstick/disk.h"

namespace bm::usbstick {

// Success when the disk is suitable, else an error whose text says why. need
// is the room the caller needs in bytes; 0 or less asks for none.
Error Check(int64_t need, const Disk& disk);

// 16 lower-case hex digits from bus, model, serial and size only, so that a
// stick keeps it across ports and reformatting.
std::string Fingerprint(const Disk& disk);

// "Model, size (volume, volume)".
std::string Describe(const Disk& disk);

}  // namespace bm::usbstick
