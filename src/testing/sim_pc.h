#pragma once
// The simulated PC for tests: a fresh folder laid out as src/winsys/sim/sim.md
// describes, named by BRINDLEMOOR_SIM while the object lives.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "winsys/sim/sim.h"

namespace bm::testing {

// The raw SMBIOS table that GetSystemFirmwareTable('RSMB') hands out for a
// machine with this identity: its 8-byte header, a System Information
// structure (uuid: 16 bytes as stored) and the end-of-table structure.
std::string SMBIOSTable(std::string_view uuid, std::string_view manufacturer,
                        std::string_view product, std::string_view serial);

// A fake system tool of tools/fakes as built ("powershell", "netsh").
std::filesystem::path FakeTool(std::string_view name);

// A USB stick to plug into the simulated PC.
struct USBStick {
  int64_t size = 16008609792;
  std::string vendor = "SanDisk";
  std::string product = "Ultra";
  std::string serial = "4C530001230523108421";
  int64_t sector = 512;
  // The bytes it really keeps, for a stick that lies about its size: its raw
  // transfers wrap there (disk.json's holds). 0: all of them.
  int64_t holds = 0;
  // A volume already on the stick, recorded in volumes.json only (its bytes
  // are not formatted). Left empty, its extents cover the stick from 1 MiB,
  // its sizes follow, its drive type is 2 and it gets a volume name.
  std::optional<winsys::sim::Volume> volume;
};

class SimPC {
 public:
  // An empty PC: machine.json with no keys, drives/C/Windows/System32 and
  // nothing else.
  SimPC();
  // A PC in folder (made when missing, its machine.json read when there),
  // kept when the object goes and not named in the environment: for tools
  // that make a PC for later processes.
  explicit SimPC(const std::filesystem::path& folder);
  SimPC(const SimPC&) = delete;
  SimPC& operator=(const SimPC&) = delete;

  // A ready PC: Windows 11 Pro 23H2 on C: of an NVMe disk 0 (a volume of
  // 500 GB with 200 GB free), a firmware table, the user's settings, the
  // known Downloads folder of user "ada", and the fake powershell.exe.
  static void MakeStandard(SimPC& pc);

  const std::filesystem::path& root() const { return root_; }

  // Edit, then Save() to write machine.json.
  winsys::sim::Machine machine;
  void Save() const;

  // Where a Windows path lives on the host.
  std::filesystem::path Host(std::string_view windows_path) const;
  // Writes a file at a Windows path (parent folders made) and returns its host path.
  std::filesystem::path WriteFile(std::string_view windows_path, std::string_view bytes) const;

  // Installs the fake tool `fake` as System32\<system32_name> (which may hold
  // folders, "WindowsPowerShell\v1.0\powershell.exe"). The Windows build puts
  // it in the real system folder, where the program looks for it.
  void InstallTool(std::string_view fake, std::string_view system32_name) const;

  // disks/<number>/disk.json and (Linux) a sparse data file of the disk's size.
  void AddDisk(int number, const winsys::sim::Disk& disk) const;
  // Appends to volumes.json and makes the folder of each drive-letter path.
  void AddVolume(const winsys::sim::Volume& volume) const;
  std::vector<winsys::sim::Volume> Volumes() const;
  // The disk image at a Windows path attached as drive letter, as the fake
  // Mount-DiskImage records it, with the file name holding bytes on the drive.
  void AttachImage(std::string_view image, char letter, std::string_view name,
                   std::string_view bytes) const;

  // Plugs in a USB stick as disk number (bus 7, removable, a sparse data file).
  void AddUSBStick(int number, const USBStick& stick = {}) const;
  // Copies the drive folder of letter (a FAT32 volume of disk number, as the
  // fake diskpart made it) into that volume's real file system with mtools,
  // then checks the file system with fsck.fat -n. The error holds the tools'
  // words when either objects: FAT32's own limits judge what the program
  // wrote into the folder. Files already in the file system stay. Linux only.
  Error SyncStickFAT32(int number, char letter) const;

 private:
  // Writes a file below the folder, parent folders made.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view bytes) const;

  std::optional<TempDir> temp_;
  std::filesystem::path root_;
  std::optional<ScopedEnv> env_;
};

}  // namespace bm::testing
