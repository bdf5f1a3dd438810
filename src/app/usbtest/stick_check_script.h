#pragma once
// The script that shows Windows' own view of the disk under the stick test:
// the disk, its storage properties and the USB controllers and hubs. The
// disk number comes in BM_DISK.

#include <string_view>

namespace bm::app {

inline constexpr std::string_view kDiskViewScript =
    "$n = [int]$env:BM_DISK\n"
    "Get-Disk -Number $n | Format-List FriendlyName, SerialNumber, BusType, Size, "
    "PartitionStyle, FirmwareVersion\n"
    "Get-PhysicalDisk | Where-Object { $_.DeviceId -eq $n } | Get-StorageAdvancedProperty | "
    "Format-List\n"
    "Get-PnpDevice -PresentOnly -Class USB | Where-Object { $_.FriendlyName -match 'Host "
    "Controller|Hub' } | Format-Table FriendlyName, Status -AutoSize\n";

}  // namespace bm::app
