// The built program runs the disk commands: the command words reach them with
// their files, and pe-newdisk gets the confirmation digest this build was made
// with.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "testing/image_fixtures.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "winsys/process.h"

namespace bm::pe {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::U8;

winsys::RunResult program(std::vector<std::string> args) {
#ifdef _WIN32
  fs::path exe = fs::path(BM_BINARY_DIR) / "bin" / "brindlemoor.exe";
#else
  fs::path exe = fs::path(BM_BINARY_DIR) / "bin" / "brindlemoor";
#endif
  winsys::Command cmd;
  cmd.program = U8(exe);
  cmd.args = std::move(args);
  return winsys::Run(Context::Background(), cmd);
}

TEST(PeProgram, PeDiskWritesTheBatchFile) {
  testing::TempDir dir;
  auto r = program({"pe-disk", U8(dir / "missing.json"), U8(dir / "disk.cmd")});
  ASSERT_EQ(r.exit_code, 0u) << r.error.text() << r.err;
  EXPECT_TRUE(ReadFile(dir / "disk.cmd").starts_with("set DISKERR=")) << ReadFile(dir / "disk.cmd");
  r = program({"pe-disk", U8(dir / "missing.json"), U8(dir / "gone" / "disk.cmd")});
  EXPECT_EQ(r.exit_code, 1u) << r.error.text() << r.err;
}

#ifdef _WIN32

TEST(PeProgram, PeNewDiskOnThePC) {
  GTEST_SKIP() << "Wine has no simulated PC disks to choose among";
}

#else

// pe-newdisk on the standard PC, whose target record names serial S1, up to
// the disk number it waits for, and its end at an empty console input.
const std::string kDialogueHead =
    "\n  REPLACEMENT DISK\n"
    "  The stick was made for a disk with serial number S1.\n"
    "  The disks in this PC now:\n"
    "\n"
    "    0   Samsung SSD 980 PRO 1TB, 931.5 GB, serial S5GXNX0T123456\n";
const std::string kDialogueEnd =
    "\n  Type the number of the new disk, then press Enter: "
    "  That is not one of the disks. Nothing was changed.\n";

TEST(PeProgram, PeNewDiskOnThePC) {
  testing::SimPC pc;
  testing::SimPC::MakeStandard(pc);
  std::string target = "E:\\bm\\target.json";
  pc.WriteFile(target, R"({"model":"M","serial":"S1","size":1000204886016,"bus":"NVMe"})");
  fs::create_directories(pc.Host("X:\\"));
  // Another word than the build's: nothing said, nothing done.
  auto r = program({"pe-newdisk", target, "X:\\disk.cmd", "remove"});
  EXPECT_EQ(r.exit_code, 1u) << r.error.text();
  EXPECT_EQ(r.out, "");
  // The build's word (the default): the dialogue, which ends at the empty console input.
  r = program({"pe-newdisk", target, "X:\\disk.cmd", " Erase "});
  EXPECT_EQ(r.exit_code, 1u) << r.error.text();
  EXPECT_EQ(r.out, kDialogueHead + kDialogueEnd);
  EXPECT_FALSE(fs::exists(pc.Host("X:\\disk.cmd")));

  r = program({"pe-disk", target, "X:\\disk.cmd"});
  EXPECT_EQ(r.exit_code, 0u) << r.error.text();
  EXPECT_EQ(ReadFile(pc.Host("X:\\disk.cmd")),
            "set DISKSWAP=1\r\nset DISKERR=the disk of this size has another serial number  "
            "S5GXNX0T123456, not S1 : this stick was made for another PC\r\n");
}

// A PC in Windows PE with the stick's backup on D: (a volume of the stick,
// disk 2), this program on F: (a volume of disk 3) and disks to put it back
// on: 1 (fits), 4 (sectors of 4096 bytes). Every disk holds old bytes.
class PeRestoreProgram : public ::testing::Test {
 protected:
  static constexpr int64_t kMiB = 1 << 20;
  static constexpr int kRecords = 8;

  void SetUp() override {
    testing::SimPC::MakeStandard(pc_);
    pc_.machine.Program = "F:\\bm\\bm.exe";
    pc_.Save();
    auto disk = [&](int n, int64_t sector) {
      pc_.AddDisk(n, {.Vendor = "",
                      .Product = "Disk " + std::to_string(n),
                      .Serial = "S" + std::to_string(n),
                      .Bus = 17,
                      .Removable = false,
                      .Size = 32 * kMiB,
                      .Sector = sector,
                      .MBRSignature = 0});
    };
    disk(1, 512);
    disk(3, 512);
    disk(4, 4096);
    pc_.AddVolume({.GUID = "\\\\?\\Volume{00000000-0000-4000-8000-000000000003}\\",
                   .FS = "NTFS",
                   .Label = "Data",
                   .Paths = {"F:\\"},
                   .Extents = {{.Disk = 3, .Offset = kMiB, .Length = 31 * kMiB}},
                   .Image = ""});
    // The stick's volume: its name and extents are filled in.
    winsys::sim::Volume stick;
    stick.FS = "NTFS";
    stick.Label = "My old Windows";
    stick.Paths = {"D:\\"};
    pc_.AddUSBStick(2, {.size = 32 * kMiB, .volume = stick});
    for (int n = 1; n <= 4; n++) OldBytes(n, 900 + n);
    image_ = Image(kRecords, 1);
  }

  // Fills disk n with bytes that no image here holds.
  void OldBytes(int n, uint32_t seed) const {
    const auto noise = mrby::testimage::Noise(32 * kMiB, seed);
    std::ofstream(Data(n), std::ios::binary)
        .write(reinterpret_cast<const char*>(noise.data()), 32 * kMiB);
  }

  // An image of a 16 MiB disk of 512-byte sectors: records of 1 MiB, then
  // odd bytes of a record that is not in whole sectors.
  std::string Image(int records, uint32_t seed, size_t odd = 0) {
    mrby::testimage::Builder b(
        2, R"({"disk":{"size":16777216,"logicalSectorSize":512,"partitionStyle":"RAW"}})");
    for (int i = 0; i < records; i++) {
      at_.push_back(b.Pos());
      EXPECT_FALSE(b.w.Raw(i * kMiB, mrby::testimage::Noise(kMiB, seed * 100 + i)));
    }
    if (odd > 0) {
      EXPECT_FALSE(b.w.Raw(records * kMiB, mrby::testimage::Noise(odd, seed)));
    }
    return b.Finish();
  }

  // The stick's backup: the image and the description of what was made.
  void Stick(const std::string& image, int64_t size, const std::string& sha256) {
    pc_.WriteFile("D:\\bm-backup\\windows.mrby", image);
    pc_.WriteFile(kJSON, fmt::format(R"({{"file":"windows.mrby","size":{},"sha256":"{}",)"
                                     R"("machine":{{}},"windows":"Windows 11 Pro"}})",
                                     size, sha256));
  }
  static std::string Checksum(std::string_view image) {
    return crypto::Hex(crypto::Sha256::Of(image.substr(0, image.size() - 32)));
  }

  fs::path Data(int n) const { return pc_.root() / "disks" / std::to_string(n) / "data"; }
  std::string Hash(int n) const { return crypto::Hex(crypto::Sha256::Of(ReadFile(Data(n)))); }

  static constexpr const char* kJSON = "D:\\bm-backup\\backup.json";
  testing::SimPC pc_;
  testing::TempDir dir_;
  std::string image_;
  std::vector<int64_t> at_;  // where each record of the last image made starts
};

TEST_F(PeRestoreProgram, ChecksTheWholeCopyThenPutsItBack) {
  Stick(image_, static_cast<int64_t>(image_.size()), Checksum(image_));
  auto r = program({"pe-restore", kJSON, "1", U8(dir_ / "r.cmd")});
  ASSERT_EQ(r.exit_code, 0u) << r.error.text() << r.out << r.err;
  EXPECT_EQ(r.out, "\r  Checking your backup: 100%  \n\r  Putting back your Windows: 100%  \n");
  EXPECT_EQ(ReadFile(dir_ / "r.cmd"), "");
  const std::string disk = ReadFile(Data(1));
  for (int i = 0; i < kRecords; i++) {
    const auto want = mrby::testimage::Noise(kMiB, 100 + i);
    EXPECT_TRUE(disk.compare(i * kMiB, kMiB, reinterpret_cast<const char*>(want.data()), kMiB) == 0)
        << "record " << i;
  }
}

TEST_F(PeRestoreProgram, RefusesBeforeWritingAnything) {
  const int64_t size = static_cast<int64_t>(image_.size());
  const std::string sha = Checksum(image_);
  const std::string other_pc = Image(kRecords, 2), other_smaller = Image(kRecords - 1, 3);
  const std::string odd = Image(kRecords, 4, 100);
  at_.resize(kRecords);  // the positions of image_'s records
  ASSERT_EQ(other_pc.size(), image_.size());
  auto flipped = [&](int64_t at) {
    std::string bytes = image_;
    bytes[static_cast<size_t>(at)] ^= 0x10;
    return bytes;
  };
  std::string swapped = image_;
  const size_t record = 32 + kMiB;
  swapped.replace(at_[3], record, image_, at_[4], record);
  swapped.replace(at_[4], record, image_, at_[3], record);
  const std::string cut = image_.substr(0, image_.size() / 2);
  const std::string corrupt = "The copy could not be put back: image is corrupt: ";
  const std::string not_made = ": it is damaged, or not the copy that was made.";
  struct Case {
    std::string name;
    std::string image;
    int64_t size;  // in the description, as is the checksum
    std::string sha;
    int disk;
    std::string want;  // the message, or its start when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"a byte flipped in the middle", flipped(at_[4] + 32 + 1000), size, sha, 1,
       corrupt +
           fmt::format("CRC mismatch for disk offset {} (record at byte {})", 4 * kMiB, at_[4])},
      {"a file cut short", cut, size, sha, 1,
       fmt::format("The copy's size ({} bytes) is not the one its description gives ({} bytes)",
                   cut.size(), size) +
           not_made},
      {"a file cut short, its description too", cut, static_cast<int64_t>(cut.size()), sha, 1,
       corrupt + "truncated record at byte …"},
      {"two records swapped", swapped, size, sha, 1, corrupt + "file SHA-256 mismatch"},
      {"a damaged file checksum", flipped(size - 1), size, sha, 1,
       corrupt + "file SHA-256 mismatch"},
      {"a sound image of another PC", other_pc, size, sha, 1,
       "The copy's checksum is not the one its description gives" + not_made},
      {"a sound image of another PC, of another size", other_smaller, size, sha, 1,
       fmt::format("The copy's size ({} bytes) is not the one its description gives ({} bytes)",
                   other_smaller.size(), size) +
           not_made},
      {"a record not in whole sectors after sound ones", odd, static_cast<int64_t>(odd.size()),
       Checksum(odd), 1,
       fmt::format("The copy could not be put back: writing disk offset {0}: write of 100 bytes "
                   "at {0} is not in whole 512-byte sectors",
                   kRecords * kMiB)},
      {"the stick itself", image_, size, sha, 2,
       "Disk 2 holds the copy itself: it can't be put back onto the disk it is read from."},
      {"the disk of this program", image_, size, sha, 3,
       "Disk 3 holds this program: the copy can't be put back onto the disk it runs from."},
      {"a disk of 4096-byte sectors", image_, size, sha, 4,
       "This disk has sectors of 4096 bytes, the one the copy came from had sectors of 512 "
       "bytes."},
  };
  const fs::path batch = dir_ / "r.cmd";
  uint32_t seed = 1000;
  for (const Case& c : cases) {
    Stick(c.image, c.size, c.sha);
    OldBytes(c.disk, seed++);  // what an earlier case wrote is gone
    const std::string before = Hash(c.disk);
    auto r = program({"pe-restore", kJSON, std::to_string(c.disk), U8(batch)});
    EXPECT_EQ(r.exit_code, 1u) << c.name << ": " << r.error.text() << r.out << r.err;
    EXPECT_EQ(Hash(c.disk), before) << c.name << ": the disk was written";
    EXPECT_FALSE(fs::exists(batch)) << c.name;
    std::string out = r.out;
    if (!out.ends_with("\n") || out.find("\n  ") == std::string::npos) {
      ADD_FAILURE() << c.name << ": " << out;
      continue;
    }
    const std::string message =
        out.substr(out.rfind("\n  ") + 3, out.size() - out.rfind("\n  ") - 4);
    if (c.want.ends_with("…"))
      EXPECT_TRUE(message.starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.name << ": " << message;
    else
      EXPECT_EQ(message, c.want) << c.name;
    // Writing never began: its progress line never shows.
    EXPECT_EQ(out.find("Putting back"), std::string::npos) << c.name << ": " << out;
  }
}

TEST(PeProgram, PeNewDiskSaysWhichDisksCannotTakeTheBackup) {
  testing::SimPC pc;
  testing::SimPC::MakeStandard(pc);
  pc.AddDisk(1, {.Vendor = "",
                 .Product = "Big Sectors",
                 .Serial = "B4K",
                 .Bus = 17,
                 .Removable = false,
                 .Size = 1 << 30,
                 .Sector = 4096,
                 .MBRSignature = 0});
  mrby::testimage::Builder b(2, R"({"disk":{"size":1048576,"partitionStyle":"GPT"}})");
  ASSERT_FALSE(b.w.Raw(0, mrby::testimage::Noise(4096)));
  pc.WriteFile("D:\\bm-backup\\windows.mrby", b.Finish());
  pc.WriteFile("D:\\bm-backup\\backup.json", R"({"file":"windows.mrby","machine":{}})");
  std::string target = "E:\\bm\\target.json";
  pc.WriteFile(target, R"({"model":"M","serial":"S1","size":1000204886016,"bus":"NVMe"})");
  auto r = program({"pe-newdisk", target, "X:\\disk.cmd", "erase"});
  EXPECT_EQ(r.exit_code, 1u) << r.error.text();
  EXPECT_EQ(r.out, kDialogueHead +
                       "    1   Big Sectors, 1.0 GB, serial B4K\n"
                       "        Your old Windows can't be put back on this one: its sectors are "
                       "4096 bytes, the copy's 512.\n" +
                       kDialogueEnd);
}

#endif

}  // namespace
}  // namespace bm::pe
