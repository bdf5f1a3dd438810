#pragma once
// The PowerShell scripts that open a downloaded ISO, close it again and list
// the editions of its install image. Outside values come in as BM_ISO and
// BM_WIM. The fake powershell.exe of the Linux build compares against these
// texts, so any change here is a change of its contract too.

#include <string_view>

namespace bm::app {

// Attaches the ISO unless it is attached already, then waits up to ten
// seconds for its drive letter.
inline constexpr std::string_view kMountScript =
    "$path = $env:BM_ISO\n"
    "$image = Get-DiskImage -ImagePath $path\n"
    "$mounted = $false\n"
    "if (-not $image.Attached) {\n"
    "  Mount-DiskImage -ImagePath $path -StorageType ISO -Access ReadOnly -PassThru | Out-Null\n"
    "  $mounted = $true\n"
    "}\n"
    "$letter = ''\n"
    "for ($i = 0; $i -lt 20; $i++) {\n"
    "  $letter = [string](Get-DiskImage -ImagePath $path | Get-Volume).DriveLetter\n"
    "  if ($letter) { break }\n"
    "  Start-Sleep -Milliseconds 500\n"
    "}\n"
    "Write-Output ('JSON ' + (ConvertTo-Json -Compress @{ Letter = $letter; Mounted = $mounted "
    "}))\n";

// Complete on its own: it replies nothing, only its exit status counts.
inline constexpr std::string_view kDismountScript =
    "$ErrorActionPreference = 'Stop'\n"
    "Dismount-DiskImage -ImagePath $env:BM_ISO | Out-Null\n";

inline constexpr std::string_view kEditionsScript =
    "$wim = $env:BM_WIM\n"
    "$editions = @(foreach ($image in Get-WindowsImage -ImagePath $wim) {\n"
    "  $d = Get-WindowsImage -ImagePath $wim -Index $image.ImageIndex\n"
    "  @{\n"
    "    Index = [int]$image.ImageIndex\n"
    "    EditionID = [string]$d.EditionId\n"
    "    Name = [string]$image.ImageName\n"
    "    Language = [string]@($d.Languages)[0]\n"
    "    Arch = [int]$d.Architecture\n"
    "    Version = [string]$d.Version\n"
    "  }\n"
    "})\n"
    "Write-Output ('JSON ' + (ConvertTo-Json -Compress -Depth 4 @{ Editions = $editions }))\n";

}  // namespace bm::app
