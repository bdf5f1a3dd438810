#pragma once
// The script that finds the stick's FAT32 partition for the boot option:
// one line "stick <signature> <partition> <offset> <size> <sector size>" for
// each volume labelled BRINDLEMOOR on an MBR-partitioned USB disk.

#include <string_view>

namespace bm::app {

inline constexpr std::string_view kStickLayoutScript =
    "\nforeach ($v in @(Get-Volume -FileSystemLabel 'BRINDLEMOOR' -ErrorAction "
    "SilentlyContinue)) {\n"
    "  $p = $v | Get-Partition; $d = $p | Get-Disk\n"
    "  if ($d.BusType -eq 'USB' -and $d.PartitionStyle -eq 'MBR') {\n"
    "    'stick {0} {1} {2} {3} {4}' -f $d.Signature, $p.PartitionNumber, $p.Offset, $p.Size, "
    "$d.LogicalSectorSize\n"
    "  }\n"
    "}";

}  // namespace bm::app
