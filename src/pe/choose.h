#pragma once
// Finding the stick's target disk among the disks of the PC.

#include <vector>

#include "base/result.h"
#include "uploadapi/stick.h"
#include "usbstick/disk.h"
#include "windisk/windisk.h"

namespace bm::pe {

// The disks numbered 0 to 63 that answer, in number order.
std::vector<usbstick::Disk> probeDisks(windisk::System& sys = windisk::DefaultSystem());

// The number of the disk that the target names, by its exact size and its
// serial number; USB disks are never chosen. The error says why none is.
Result<int> chooseDisk(const uploadapi::BMDisk& target, const std::vector<usbstick::Disk>& disks);

}  // namespace bm::pe
