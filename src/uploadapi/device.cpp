#include "uploadapi/device.h"

namespace bm::uploadapi {

bool USBWrite::Running() const {
  return State == "downloading" || State == "writing" || State == "verifying" ||
         State == "backup" || State == "checking";
}

namespace {
constexpr std::string_view kBackupSuffix = "backup";
}

std::string WriteUSBArg(std::string_view stick_id, bool backup) {
  std::string arg(stick_id);
  if (backup) (arg += ':') += kBackupSuffix;
  return arg;
}

WriteUSBTarget ParseWriteUSBArg(std::string_view arg) {
  const size_t colon = arg.find(':');
  return WriteUSBTarget{
      .StickID = std::string(arg.substr(0, colon)),
      .Backup = colon != std::string_view::npos && arg.substr(colon + 1) == kBackupSuffix,
  };
}

}  // namespace bm::uploadapi
