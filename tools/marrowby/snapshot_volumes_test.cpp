#include "marrowby/snapshot_volumes.h"

#include <gtest/gtest.h>

namespace bm::marrowby {
namespace {

constexpr int64_t kMB = int64_t{1} << 20;

// The volumes of a usual system disk, as the system lists them, and where
// the capture reads each from.
TEST(Snapshotted, OnlyVolumesWithAPathTakeASnapshot) {
  struct Case {
    const char* what;
    windisk::Volume volume;
    size_t extents;
    bool snapshot;
    std::string name;
  };
  const Case cases[] = {
      {"Windows", {"\\\\?\\Volume{1}\\", "", "NTFS", {"C:\\"}}, 1, true, "C:\\"},
      {"data in a mount folder",
       {"\\\\?\\Volume{2}\\", "Data", "NTFS", {"C:\\Data\\"}},
       1,
       true,
       "C:\\Data\\"},
      {"data with a letter and a folder",
       {"\\\\?\\Volume{3}\\", "Data", "ntfs", {"C:\\Mnt\\", "E:\\"}},
       1,
       true,
       "E:\\"},
      {"recovery", {"\\\\?\\Volume{4}\\", "Recovery", "NTFS", {}}, 1, false, "\\\\?\\Volume{4}\\"},
      {"system reserved", {"\\\\?\\Volume{5}\\", "System Reserved", "NTFS", {}}, 1, false, ""},
      {"EFI system", {"\\\\?\\Volume{6}\\", "", "FAT32", {}}, 1, false, ""},
      {"FAT32 with a letter", {"\\\\?\\Volume{7}\\", "", "FAT32", {"F:\\"}}, 1, false, ""},
      {"spanned", {"\\\\?\\Volume{8}\\", "", "NTFS", {"G:\\"}}, 2, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Snapshotted(c.volume, c.extents), c.snapshot) << c.what;
    if (!c.name.empty()) {
      EXPECT_EQ(VolumeName(c.volume), c.name) << c.what;
    }
  }
}

// A set that failed for want of room names the volume that lacks it.
TEST(SnapshotError, WantOfRoomNamesTheVolume) {
  const std::vector<VolumeRoom> volumes = {{"C:\\", 40'000 * kMB}, {"C:\\Data\\", 120 * kMB}};
  struct Case {
    uint32_t status;
    std::vector<VolumeRoom> volumes;
    std::string want;
  };
  const Case cases[] = {
      {0x8004231F, volumes,
       "making the snapshot: too little free room for a snapshot on C:\\Data\\ (120 MB free); it "
       "needs 320 MB on each (0x8004231F)"},
      // A veto that a full volume can cause, and one with room everywhere.
      {0x80042306, volumes,
       "making the snapshot: too little free room for a snapshot on C:\\Data\\ (120 MB free); it "
       "needs 320 MB on each (0x80042306)"},
      {0x80042306, {{"C:\\", 40'000 * kMB}}, "making the snapshot (0x80042306)"},
      // Room on every volume, yet too little: the shadow storage's limit.
      {0x8004231F,
       {{"C:\\", 40'000 * kMB}, {"D:\\", -1}},
       "making the snapshot: not enough room for a snapshot of C:\\ (40000 MB free), D:\\ "
       "(0x8004231F)"},
      {0x80042302, volumes, "making the snapshot (0x80042302)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SnapshotError("making the snapshot", c.status, c.volumes).text(), c.want)
        << std::hex << c.status;
}

}  // namespace
}  // namespace bm::marrowby
