// The simulated stick's volumes refuse what their file systems and device
// would: past FAT32's file limit, past the room, after the stick is pulled.

#include "winsys/sim/volume_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/format_volume.h"
#include "testing/sim_pc.h"
#include "winsys/copy.h"
#include "winsys/file.h"
#include "winsys/private_files.h"
#include "winsys/sim/virtual_disk.h"

namespace bm::winsys::sim {
namespace {

namespace fs = std::filesystem;
using testing::SimPC;

constexpr int64_t kMiB = 1048576;

// A volume of disk 1 at letter, of length bytes from offset.
Volume stickVolume(char letter, std::string fs, int64_t offset, int64_t length, int64_t free) {
  return {.GUID = std::string("\\\\?\\Volume{5b1e0a77-0000-4000-8000-0000000000e") + letter + "}\\",
          .FS = std::move(fs),
          .Label = "",
          .Paths = {std::string(1, letter) + ":\\"},
          .Extents = {{.Disk = 1, .Offset = offset, .Length = length}},
          .DriveType = 2,
          .Total = length,
          .Free = free,
          .Image = ""};
}

// Both kinds of volume on one stick, their bytes not formatted: the rules
// that follow from the file system's name alone.
class UnformattedStick : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::USBStick stick;
    stick.size = 2 * kGiB;
    pc_.AddUSBStick(1, stick);
    for (auto [letter, fs, offset] :
         {std::tuple{'E', "FAT32", kMiB}, std::tuple{'F', "NTFS", kGiB}})
      pc_.AddVolume(stickVolume(letter, fs, offset, kGiB - kMiB, kGiB - kMiB));
  }

  static constexpr int64_t kGiB = 1024 * kMiB;
  SimPC pc_;
};

TEST_F(UnformattedStick, AFAT32FileEndsOneByteShortOf4GiB) {
  const uint8_t byte = 'x';
  for (const char* root : {"E:\\", "F:\\"}) {
    SCOPED_TRACE(root);
    const bool fat32 = root[0] == 'E';
    auto file = File::Create(std::string(root) + "install.swm");
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_TRUE(file->WriteAt({&byte, 1}, kLargestFAT32File - 1).ok());
    Error past = file->WriteAt({&byte, 1}, kLargestFAT32File);
    Error longer = file->SetLength(kLargestFAT32File + 1);
    if (fat32) {
      EXPECT_NE(past.text().find("No space left on device"), std::string::npos) << past.text();
      EXPECT_NE(longer.text().find("No space left on device"), std::string::npos) << longer.text();
      EXPECT_EQ(fs::file_size(pc_.Host(std::string(root) + "install.swm")), uintmax_t{4294967295});
    } else {
      EXPECT_TRUE(past.ok()) << past.text();
      EXPECT_TRUE(longer.ok()) << longer.text();
    }
  }
}

TEST_F(UnformattedStick, APulledStickFailsEveryTransferAndItsDriveDoesNotComeBack) {
  auto writing = File::Create("E:\\sources\\..\\setup.exe");
  ASSERT_FALSE(writing) << "a folder on the way is missing";
  ASSERT_TRUE(MakePrivateDirs("E:\\sources").ok());
  writing = File::Create("E:\\sources\\install.wim");
  ASSERT_TRUE(writing) << writing.error().text();
  ASSERT_TRUE(writing->Write("first").ok());
  auto reading = File::Open("E:\\sources\\install.wim");
  ASSERT_TRUE(reading) << reading.error().text();

  ASSERT_TRUE(PullDisk(1).ok());
  EXPECT_TRUE(pc_.Volumes().empty());
  EXPECT_FALSE(fs::exists(pc_.root() / "disks" / "1"));
  std::vector<uint8_t> buf(8);
  auto read = reading->Read(buf);
  ASSERT_FALSE(read);
  for (const Error& e :
       {writing->Write("second"), writing->Sync(), writing->SetLength(1), read.error()})
    EXPECT_NE(e.text().find("No such device"), std::string::npos) << e.text();
  for (const Error& e : {MakePrivateDirs("E:\\bm\\scripts"), File::Create("E:\\setup.exe").error()})
    EXPECT_FALSE(e.ok());
  EXPECT_FALSE(fs::exists(pc_.Host("E:\\"))) << "the drive folder came back";
}

TEST_F(UnformattedStick, AStickIsPulledWhereItsPullSays) {
  std::ofstream(pc_.root() / "disks" / "1" / "pull.json")
      << R"({"file": "Sources\\Install.WIM", "after": 3000000})";
  auto other = File::Create("E:\\setup.exe");
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(other->Write(std::string(4000000, 's')).ok()) << "only the named file pulls";
  ASSERT_TRUE(MakePrivateDirs("E:\\sources").ok());
  auto named = File::Create("E:\\sources\\install.wim");
  ASSERT_TRUE(named) << named.error().text();
  ASSERT_TRUE(named->Write(std::string(2000000, 'w')).ok());
  EXPECT_TRUE(fs::exists(pc_.root() / "disks" / "1"));
  Error e = named->Write(std::string(2000000, 'w'));
  EXPECT_NE(e.text().find("No such device"), std::string::npos) << e.text();
  EXPECT_FALSE(fs::exists(pc_.root() / "disks" / "1"));
  EXPECT_FALSE(fs::exists(pc_.Host("E:\\")));
}

// A stick of 80 MiB with a real FAT32 from 1 MiB, lettered E:.
class FormattedStick : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::USBStick stick;
    stick.size = 80 * kMiB;
    pc_.AddUSBStick(1, stick);
    const fs::path data = pc_.root() / "disks" / "1" / "data";
    ASSERT_TRUE(testing::FormatFAT32(data, kMiB, kLength, 512, "BRINDLEMOOR").ok());
    auto room = RoomOf(data, kMiB, kLength, "FAT32");
    ASSERT_TRUE(room);
    room_ = room->bytes;
    // mtools counts the same room in the empty file system, to the cluster.
    auto counted = FATFree(data, kMiB);
    ASSERT_TRUE(counted) << counted.error().text();
    EXPECT_LE(*counted, room_);
    EXPECT_GT(*counted, room_ - room->cluster);
    pc_.AddVolume(stickVolume('E', "FAT32", kMiB, kLength, room_));
  }

  int64_t free() const { return pc_.Volumes().at(0).Free; }

  static constexpr int64_t kLength = 79 * kMiB;
  SimPC pc_;
  int64_t room_ = 0;
};

TEST_F(FormattedStick, HoldsWhatItsFileSystemHoldsAndSaysWhatIsFree) {
  EXPECT_GT(room_, 70 * kMiB);
  EXPECT_LT(room_, kLength);
  const std::string piece(kMiB, 'p');
  int written = 0;
  Error full;
  for (int i = 0; i < 100 && full.ok(); i++) {
    const int64_t before = free();
    auto file = File::Create("E:\\part" + std::to_string(i) + ".bin");
    ASSERT_TRUE(file) << file.error().text();
    full = file->Write(piece);
    ASSERT_TRUE(file->Close().ok());
    if (full.ok()) {
      written++;
      // The file's clusters, and now and then one more for the root folder's entries.
      EXPECT_LE(free(), before - kMiB) << "after file " << i;
      EXPECT_GE(free(), before - kMiB - 4096) << "after file " << i;
    }
  }
  EXPECT_NE(full.text().find("No space left on device"), std::string::npos) << full.text();
  EXPECT_LT(free(), kMiB) << "the volume was full before its room";
  EXPECT_GE(written, room_ / kMiB - 1);

  // The real FAT32 takes everything the rules let in.
  EXPECT_TRUE(pc_.SyncStickFAT32(1, 'E').ok()) << pc_.SyncStickFAT32(1, 'E').text();

  // A removed file gives its room back; so does a copy's reservation that failed.
  ASSERT_TRUE(RemoveFile("E:\\part0.bin").ok());
  EXPECT_GE(free(), kMiB);
  Error reserved = CopyReserved("E:\\part1.bin", "E:\\again.bin", 8 * kMiB);
  EXPECT_NE(reserved.text().find("reserving space: No space left on device"), std::string::npos)
      << reserved.text();
  EXPECT_TRUE(CopyFile("E:\\part1.bin", "E:\\again.bin").ok());
  EXPECT_LT(free(), kMiB);
}

}  // namespace
}  // namespace bm::winsys::sim
