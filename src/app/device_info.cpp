#include "app/device_info.h"

namespace bm::app {

uploadapi::DeviceInfo deviceInfoOf(winsys::OSVersion os, const winsys::SysInfo& machine) {
  // Windows 11 keeps "Windows 10" in its product name, not always at the
  // start; the build number tells them apart.
  constexpr std::string_view kOld = "Windows 10";
  if (size_t at = os.ProductName.find(kOld);
      os.Build >= winsys::kFirstWindows11Build && at != std::string::npos)
    os.ProductName.replace(at, kOld.size(), "Windows 11");

  uploadapi::DeviceInfo info;
  info.OS = os.String();
  info.Hardware = machine.Hardware();
  info.ClientVersion = kClientVersion;
  info.Arch = kArch;
  return info;
}

}  // namespace bm::app
