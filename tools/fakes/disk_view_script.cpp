// The stick test's view of a disk on the simulated PC: the disk of BM_DISK
// as Get-Disk lists it, from its disk.json and the style of its first sector.
// The simulated PC has no storage properties to list and no USB controllers
// or hubs, so those parts print nothing. Wine has no storage cmdlets, so the
// Windows build refuses.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "app/usbtest/stick_check_script.h"
#include "base/endian.h"
#include "known_scripts.h"
#include "winsys/env.h"
#include "winsys/sim/sim.h"

namespace bm::fakes {

namespace {

#ifndef _WIN32

namespace sim = winsys::sim;

constexpr int64_t kUSBBus = 7;
constexpr uint8_t kProtectiveMBR = 0xEE;

// RAW, MBR or GPT, as the disk's first sector shows it.
std::string partitionStyle(int number) {
  std::ifstream in(sim::Root() / "disks" / std::to_string(number) / "data", std::ios::binary);
  std::string mbr(512, '\0');
  if (!in.read(mbr.data(), static_cast<std::streamsize>(mbr.size()))) return "RAW";
  if (le::Load<uint16_t>(mbr, 510) != 0xAA55) return "RAW";
  return static_cast<uint8_t>(mbr[446 + 4]) == kProtectiveMBR ? "GPT" : "MBR";
}

int answer() {
  const std::string text = winsys::Getenv("BM_DISK");
  int number = 0;
  try {
    number = std::stoi(text);
  } catch (...) {
    return ScriptFailure("Cannot convert value \"" + text + "\" to type \"System.Int32\".");
  }
  auto disk = sim::Read<sim::Disk>("disks/" + std::to_string(number) + "/disk.json");
  if (!disk)
    return ScriptFailure("Get-Disk : No MSFT_Disk objects found with property 'Number' equal to '" +
                         std::to_string(number) + "'.");
  std::string name = disk->Vendor.empty() ? disk->Product : disk->Vendor + " " + disk->Product;
  std::string bus = disk->Bus == kUSBBus ? "USB" : std::to_string(disk->Bus);
  std::string out =
      "\r\n\r\nFriendlyName    : " + name + "\r\nSerialNumber    : " + disk->Serial +
      "\r\nBusType         : " + bus + "\r\nSize            : " + std::to_string(disk->Size) +
      "\r\nPartitionStyle  : " + partitionStyle(number) + "\r\nFirmwareVersion : \r\n\r\n\r\n\r\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

#endif

}  // namespace

std::optional<int> AnswerDiskViewScript(std::string_view script) {
  if (script != app::kDiskViewScript) return std::nullopt;
#ifdef _WIN32
  return ScriptFailure("Wine has no storage cmdlets to show a disk");
#else
  return answer();
#endif
}

}  // namespace bm::fakes
