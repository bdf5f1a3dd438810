#pragma once
// A real system disk for the simulated PC (Linux only): a GPT as Windows lays
// it out, an EFI system partition formatted FAT32, Windows and recovery
// partitions formatted NTFS, and a Users tree with the user's files on the
// Windows partition, written through mounts of the disk's own bytes.
// Mounting needs root, /dev/fuse and loop devices (MountingMissing).

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "testing/sim_pc.h"

namespace bm::testing {

struct SystemDisk {
  int number = 0;
  int64_t size = int64_t{8} << 30;
  // Bytes the file systems hold, tables and files together: a small share
  // on the EFI system and recovery partitions, the rest in the user's files.
  int64_t written = int64_t{2} << 30;
  int64_t esp = int64_t{100} << 20;
  int64_t recovery = int64_t{600} << 20;
  int64_t espUsed = int64_t{8} << 20;
  int64_t recoveryUsed = int64_t{64} << 20;
  // The user whose folders are made; empty: the one the PC's known
  // folders name ("ada" on the standard PC).
  std::string user;
  // A host file copied into the user's Documents under its own name.
  std::filesystem::path sample;
};

// Makes disk.number of pc a system disk and replaces volumes.json with its
// volumes (the Windows one as C:), their free space as the file systems
// report it. The error holds the tools' words.
Error MakeSystemDisk(SimPC& pc, const SystemDisk& disk);

// Why NTFS and FAT volumes cannot be mounted here (a test's reason to
// skip), with the mount's words; empty when they can. Tried once.
std::string MountingMissing();

}  // namespace bm::testing
