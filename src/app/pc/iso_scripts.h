#pragma once
// The PowerShell scripts that open a downloaded ISO, close it again and list
// the editions of its install image, and the replies they write. Outside
// values come in as BM_ISO and BM_WIM. The fake powershell.exe of the Linux build compares against
// these texts, so any change here is a change of its contract too.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The mount script's reply.
struct MountReply {
  std::string Letter;
  bool Mounted = false;

  template <class V>
  void Fields(V& v) {
    v("Letter", Letter);
    v("Mounted", Mounted);
  }
};

// One image in the editions script's reply.
struct ImageReply {
  int64_t Index = 0;
  std::string EditionID;
  std::string Name;
  std::string Language;
  int64_t Arch = 0;
  std::string Version;

  template <class V>
  void Fields(V& v) {
    v("Index", Index);
    v("EditionID", EditionID);
    v("Name", Name);
    v("Language", Language);
    v("Arch", Arch);
    v("Version", Version);
  }
};

struct EditionsReply {
  std::vector<ImageReply> Editions;

  template <class V>
  void Fields(V& v) {
    v("Editions", Editions);
  }
};

}  // namespace bm::app
