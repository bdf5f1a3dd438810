#pragma once
// Finding the chosen stick again among the plugged-in USB disks, and laying
// it out afresh with diskpart: an active FAT32 partition "BRINDLEMOOR" and,
// for a backup, an NTFS partition "My old Windows" on the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "usbstick/disk.h"

namespace bm::app {

inline constexpr const char* kStickLabel = "BRINDLEMOOR";
inline constexpr const char* kBackupLabel = "My old Windows";

// The plugged-in USB disk with this ID that may take need bytes.
Result<usbstick::Disk> findStick(const std::string& id, int64_t need);

// The FAT32 partition's size in MiB for a stick of stick_size bytes.
int64_t fat32MiB(int64_t stick_size, int64_t fat32_bytes, bool backup);
// The diskpart script for disk number disk.
std::string diskpartScript(int disk, int64_t fat32_mib, bool backup);
// The diskpart script that only wipes disk number disk.
std::string cleanScript(int disk);

// One diskpart run: the script written to the data folder as name, diskpart
// run on it hidden for at most ten minutes, the script removed again.
struct DiskpartRun {
  std::string output;  // its standard output and error together
  Error error;
  std::optional<uint32_t> exit_code;  // none when it was ended by the limit or a cancel
};
DiskpartRun runDiskpart(const Context& ctx, std::string_view name, std::string_view script);

struct StickVolumes {
  std::string fat32;  // first mount path, else the volume name
  std::string ntfs;   // empty without a backup
};
// Finds the stick, wipes it, checks that the wiped stick keeps what is
// written across its whole size (one that does not is refused, in
// capacityLie's words), formats it and waits for its new volumes; clock
// paces the waits for the wiped disk and for the new volumes.
Result<StickVolumes> formatStick(const Context& ctx, const std::string& id, int64_t fat32_bytes,
                                 bool backup, Clock& clock = SystemClock());

}  // namespace bm::app
