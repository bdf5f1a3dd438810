#pragma once
// What the PC tells the website about itself when it registers.

#include "uploadapi/device.h"
#include "winsys/osversion.h"
#include "winsys/smbios.h"

namespace bm::app {

inline constexpr const char* kClientVersion = "1.0.0";
inline constexpr const char* kArch = "amd64";

// The device record for this Windows version and machine identity. The rest
// of the PC reaches the website with the facts report.
uploadapi::DeviceInfo deviceInfoOf(winsys::OSVersion os, const winsys::SysInfo& machine);

}  // namespace bm::app
