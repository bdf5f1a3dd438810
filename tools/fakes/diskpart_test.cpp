// The fake diskpart.exe, run as the program runs it, with its effects on the
// simulated disk judged by Debian's own tools.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "testing/sim_pc.h"
#include "testing/sparse_copy.h"
#include "testing/temp_dir.h"
#include "winsys/process.h"

namespace bm::testing {
namespace {

namespace fs = std::filesystem;
namespace sim = winsys::sim;

// Sizes here are in bytes, while sfdisk reports sectors of 512 bytes. One MiB is 2048 sectors,
// which is the factor in the checks of start and size.
constexpr int64_t kMiB = 1048576, kGiB = 1024 * kMiB;

// Each create partition selects the partition it made, so the order matters: active has to come
// before the second create, or it would mark the NTFS partition. The second create names no size
// and takes what is left of the disk. The quotes keep the spaces of the label within one word.
const char* const kBackupScript =
    "select disk 1\nclean\nconvert mbr\ncreate partition primary size=6144\n"
    "format quick fs=fat32 label=BRINDLEMOOR\nactive\nassign\n"
    "create partition primary\nformat quick fs=ntfs label=\"My old Windows\"\nassign\n";

// The volume gets no extents here, yet volumesOf(1) has to find it, so the tests count on
// AddUSBStick to tie it to its disk.
USBStick stick(int64_t size, bool old_volume = false) {
  USBStick s;
  s.size = size;
  if (old_volume) {
    // A volume that was there before, with a drive letter of its own.
    s.volume = sim::Volume{};
    s.volume->FS = "FAT32";
    s.volume->Label = "OLDSTICK";
    s.volume->Paths = {"F:\\"};
  }
  return s;
}

winsys::RunResult runTool(const std::string& program, std::vector<std::string> args) {
  return winsys::Run(Context::Background(),
                     {.program = program, .args = std::move(args), .extra_env = {}});
}

// Each call of diskpart() is a new process that keeps no selection, so a script has to select its
// disk again. What one run leaves for the next is the disk's bytes, disk.json and volumes.json.
class DiskpartTest : public ::testing::Test {
 protected:
  // The tests rely on two things about the standard PC: disk 0 holds two volumes, and D: and E:
  // are the first free letters.
  void SetUp() override {
    SimPC::MakeStandard(pc_);
    pc_.InstallTool("diskpart", "diskpart.exe");
  }

  // Runs the script as the program does: from the system folder, with /s and
  // the script's Windows path.
  winsys::RunResult diskpart(std::string_view script) {
    pc_.WriteFile("C:\\ProgramData\\Brindlemoor\\diskpart.txt", script);
    return winsys::Run(
        Context::Background(),
        winsys::HiddenCmd({.program = winsys::System32("diskpart.exe"),
                           .args = {"/s", "C:\\ProgramData\\Brindlemoor\\diskpart.txt"},
                           .extra_env = {}}));
  }

  fs::path data(int disk) const { return pc_.root() / "disks" / std::to_string(disk) / "data"; }

  // Looks at the first extent only and skips volumes without one. The order of the list is kept,
  // and since assign appends new volumes, v[0] is the partition that was assigned first.
  std::vector<sim::Volume> volumesOf(int disk) const {
    std::vector<sim::Volume> out;
    for (const sim::Volume& v : pc_.Volumes())
      if (!v.Extents.empty() && v.Extents[0].Disk == disk) out.push_back(v);
    return out;
  }

  SimPC pc_;
};

#ifndef _WIN32

// Fields names the keys of sfdisk's JSON, so the names must match its output. start and size count
// sectors. sfdisk writes bootable only for an active partition, so false has to be the default.
struct SfdiskPartition {
  int64_t start = 0, size = 0;
  std::string type;
  bool bootable = false;
  template <class V>
  void Fields(V& v) {
    v("start", start);
    v("size", size);
    v("type", type);
    v("bootable", bootable);
  }
};
// For an MBR disk sfdisk gives the label "dos", and the id is the disk signature in hex.
struct SfdiskTable {
  std::string label, id;
  int64_t sectorsize = 0;
  std::vector<SfdiskPartition> partitions;
  template <class V>
  void Fields(V& v) {
    v("label", label);
    v("id", id);
    v("sectorsize", sectorsize);
    v("partitions", partitions);
  }
};
struct SfdiskDump {
  SfdiskTable partitiontable;
  template <class V>
  void Fields(V& v) {
    v("partitiontable", partitiontable);
  }
};

// The partition table as sfdisk reads it from the disk's bytes.
SfdiskTable sfdisk(const fs::path& data) {
  auto r = runTool("/usr/sbin/sfdisk", {"--json", data.string()});
  EXPECT_TRUE(r.error.ok()) << r.error.text() << r.err;
  auto dump = json::Parse<SfdiskDump>(r.out);
  EXPECT_TRUE(dump.has_value()) << r.out;
  // After a failed parse the empty table lets the caller go on to its own checks instead of
  // reading a missing value.
  return dump ? dump->partitiontable : SfdiskTable{};
}

// Pads to eight lower-case digits as sfdisk prints them: 0xAB becomes 0x000000ab.
std::string hexID(int64_t signature) { return fmt::format("0x{:08x}", signature); }

// Gives -1 when disk.json cannot be parsed, a value no 32-bit signature can have.
int64_t signatureOf(const SimPC& pc, int disk) {
  auto d =
      json::Parse<sim::Disk>(ReadFile(pc.root() / "disks" / std::to_string(disk) / "disk.json"));
  return d ? d->MBRSignature : -1;
}

TEST_F(DiskpartTest, LaysOutTheBackupStickWithRealFileSystems) {
  // Of 16384 MiB, the first partition ends at 1 + 6144 = 6145 MiB, which leaves 10239 MiB for the
  // NTFS one.
  pc_.AddUSBStick(1, stick(16 * kGiB));
  auto r = diskpart(kBackupScript);
  ASSERT_TRUE(r.error.ok()) << r.error.text() << r.out;
  EXPECT_NE(r.out.find("DiskPart successfully assigned the drive letter or mount point."),
            std::string::npos);

  // A fresh signature, kept in disk.json and written into the MBR.
  int64_t signature = signatureOf(pc_, 1);
  EXPECT_NE(signature, 0);
  SfdiskTable table = sfdisk(data(1));
  EXPECT_EQ(table.label, "dos");
  EXPECT_EQ(table.id, hexID(signature));
  ASSERT_EQ(table.partitions.size(), 2u);
  const SfdiskPartition &fat = table.partitions[0], &ntfs = table.partitions[1];
  EXPECT_EQ(fat.start, 2048);
  EXPECT_EQ(fat.size, 6144 * 2048);
  // create writes type 7 for both partitions; the type c shows that format rewrote the table entry
  // after making the FAT32.
  EXPECT_EQ(fat.type, "c");
  EXPECT_TRUE(fat.bootable);
  EXPECT_EQ(ntfs.start, 2048 + 6144 * 2048);  // the next MiB
  // Without a size the partition runs to the last sector: 16 GiB / 512 = 33554432.
  EXPECT_EQ(ntfs.start + ntfs.size, 16 * kGiB / 512);
  EXPECT_EQ(ntfs.type, "7");
  EXPECT_FALSE(ntfs.bootable);

  std::vector<sim::Volume> v = volumesOf(1);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].FS, "FAT32");
  EXPECT_EQ(v[0].Label, "BRINDLEMOOR");
  EXPECT_EQ(v[0].Paths, std::vector<std::string>{"D:\\"});
  EXPECT_EQ(v[0].Extents[0].Offset, kMiB);
  EXPECT_EQ(v[0].Extents[0].Length, 6 * kGiB);
  EXPECT_EQ(v[0].Total, 6 * kGiB);
  EXPECT_LT(v[0].Free, v[0].Total);
  // The free space is the length less the reserved sectors, the FATs and the root folder's
  // cluster. With 4 KiB clusters, 6 GiB needs 1572864 entries of 4 bytes, so two FATs take about
  // 12 MiB, well under the 1% allowed here.
  EXPECT_GT(v[0].Free, v[0].Total * 99 / 100);
  EXPECT_EQ(v[0].DriveType, 2);
  EXPECT_EQ(v[1].FS, "NTFS");
  EXPECT_EQ(v[1].Label, "My old Windows");
  EXPECT_EQ(v[1].Paths, std::vector<std::string>{"E:\\"});
  EXPECT_EQ(v[1].Extents[0].Offset, ntfs.start * 512);
  EXPECT_EQ(v[1].Extents[0].Length, ntfs.size * 512);
  EXPECT_NE(v[0].GUID, v[1].GUID);
  EXPECT_TRUE(v[0].GUID.starts_with("\\\\?\\Volume{") && v[0].GUID.ends_with("}\\"));
  EXPECT_TRUE(fs::is_directory(pc_.Host("D:\\")) && fs::is_empty(pc_.Host("D:\\")));
  EXPECT_TRUE(fs::is_directory(pc_.Host("E:\\")));

  // What the program writes into the drive folder goes into a sound FAT32.
  pc_.WriteFile("D:\\sources\\boot.wim", "boot image");
  pc_.WriteFile("D:\\autorun.inf", "[autorun]\r\n");
  ASSERT_FALSE(pc_.SyncStickFAT32(1, 'D'));
  // The @@1048576 tells mtools to look for the file system at byte 1 MiB, where the first
  // partition starts.
  auto listing =
      runTool("/usr/bin/mdir", {"-i", data(1).string() + "@@1048576", "-b", "::/sources"});
  EXPECT_NE(listing.out.find("boot.wim"), std::string::npos) << listing.out << listing.err;
  auto label = runTool("/usr/bin/mlabel", {"-i", data(1).string() + "@@1048576", "-s", "::"});
  EXPECT_NE(label.out.find("BRINDLEMOOR"), std::string::npos) << label.out << label.err;

  // A real NTFS with its label at the second partition's offset.
  TempDir tmp;
  // ntfsinfo expects the file system at the start of its file, so the partition is copied out
  // first. CopySparse returns an empty text on success.
  ASSERT_EQ(CopySparse(data(1), v[1].Extents[0].Offset, tmp / "ntfs", 0, v[1].Extents[0].Length),
            "");
  auto info = runTool("/usr/bin/ntfsinfo", {"-m", (tmp / "ntfs").string()});
  EXPECT_TRUE(info.error.ok()) << info.err;
  EXPECT_NE(info.out.find("Volume Name: My old Windows"), std::string::npos) << info.out;
}

TEST_F(DiskpartTest, ABigStickKeepsTheSpaceBeyondTheFAT32PartitionAndItsSignature) {
  pc_.AddUSBStick(1, stick(64 * kGiB));
  // A signature the disk already reports is the one written.
  auto disk = json::Parse<sim::Disk>(ReadFile(pc_.root() / "disks/1/disk.json"));
  ASSERT_TRUE(disk);
  // convert mbr makes a new signature only when disk.json holds 0, so this one must survive. It
  // has to be in place before the run, because select disk reads disk.json.
  disk->MBRSignature = 0x1234ABCD;
  pc_.AddDisk(1, *disk);

  auto r = diskpart(
      "select disk 1\nclean\nconvert mbr\ncreate partition primary size=32768\n"
      "format quick fs=fat32 label=BRINDLEMOOR\nactive\nassign\n");
  ASSERT_TRUE(r.error.ok()) << r.error.text() << r.out;
  SfdiskTable table = sfdisk(data(1));
  // clean zeroes the old MBR but leaves disk.json alone, so the signature can be written back.
  EXPECT_EQ(table.id, "0x1234abcd");
  EXPECT_EQ(signatureOf(pc_, 1), 0x1234ABCD);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, 2048);
  // 32768 MiB is half of the stick; the other half stays outside the table.
  EXPECT_EQ(table.partitions[0].size, 32768 * 2048);
  ASSERT_EQ(volumesOf(1).size(), 1u);
  EXPECT_FALSE(pc_.SyncStickFAT32(1, 'D'));
}

TEST_F(DiskpartTest, CleanWipesTheTableAndTheDisksVolumesOnly) {
  pc_.AddUSBStick(1, stick(8 * kGiB, true));
  pc_.WriteFile("F:\\old.txt", "old");
  ASSERT_EQ(volumesOf(1).size(), 1u);
  // The clean in this script frees F: and the assigns take D: and E:, the letters checked after
  // the second clean.
  ASSERT_TRUE(diskpart(kBackupScript).error.ok());
  EXPECT_EQ(volumesOf(1).size(), 2u);  // the old volume went with the first clean
  EXPECT_FALSE(fs::exists(pc_.Host("F:\\")));

  auto r = diskpart("select disk 1\nclean\n");
  ASSERT_TRUE(r.error.ok()) << r.out;
  EXPECT_NE(r.out.find("DiskPart succeeded in cleaning the disk."), std::string::npos);
  EXPECT_TRUE(volumesOf(1).empty());
  // Disk 0 must keep both volumes, as clean drops only those with an extent on the selected disk.
  EXPECT_EQ(volumesOf(0).size(), 2u);
  EXPECT_FALSE(fs::exists(pc_.Host("D:\\")));
  EXPECT_FALSE(fs::exists(pc_.Host("E:\\")));
  EXPECT_TRUE(fs::exists(pc_.Host("C:\\Users")));
  // No partition table is left for sfdisk to find.
  EXPECT_FALSE(runTool("/usr/sbin/sfdisk", {"--json", data(1).string()}).out.find("partitions") !=
               std::string::npos);
}

#endif

// status is the exit code expected outside Windows, and says is a piece of the output that tells
// which line or rule ended the script.
struct Refused {
  const char* script;
  int status;
  const char* says;
};

TEST_F(DiskpartTest, RefusesWhatItDoesNotKnowAndStopsAtTheFirstFailure) {
  pc_.AddUSBStick(1, stick(8 * kGiB, true));
  // Most scripts end in a clean that would remove the stick's volume if it were reached. Code 1 is
  // for unknown lines, such as a format without quick; 5 is for a bad or missing selection; 4 is
  // for a known command that fails, such as 999999 MiB asked of an 8 GiB stick.
  const Refused cases[] = {
      {"select disk 1\nlist disk\nclean\n", 1, "list disk"},
      {"select disk 1\ndelete partition\nclean\n", 1, "delete partition"},
      {"select disk 1\nformat fs=fat32 label=X\nclean\n", 1, "format fs=fat32"},
      {"select disk 1\ncreate partition extended\nclean\n", 1, "create partition extended"},
      {"select disk 1\nformat quick fs=exfat label=X\nclean\n", 1, "fs=exfat"},
      {"select disk\nclean\n", 1, "select disk"},
      {"select disk 9\nclean\n", 5, "The disk you specified is not valid."},
      {"clean\n", 5, "There is no disk selected"},
      {"select disk 0\nclean\n", 4, "Clean is not allowed on the disk containing"},
      {"select disk 1\ncreate partition primary size=999999\n", 4, "not enough usable space"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = diskpart(c.script);
#ifdef _WIN32
    // The Windows build refuses before it reads the script, so the case's own status does not
    // apply.
    EXPECT_EQ(r.error.text(), "exit status 1");
    EXPECT_NE(r.out.find("Wine"), std::string::npos);
#else
    EXPECT_EQ(r.error.text(), "exit status " + std::to_string(c.status));
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // The lines after the failing one did not run: both disks keep their volumes.
    EXPECT_EQ(volumesOf(1).size(), 1u);
    EXPECT_EQ(volumesOf(0).size(), 2u);
#endif
  }
}

TEST_F(DiskpartTest, RefusesAnUnknownCommandLineOrAMissingScript) {
  // Both refusals hold on either build: elsewhere the arguments are checked before the script is
  // opened, and on Windows the exit code is 1 regardless.
  auto bare = runTool(winsys::System32("diskpart.exe"), {});
  EXPECT_EQ(bare.error.text(), "exit status 1");
  auto other = runTool(winsys::System32("diskpart.exe"), {"/x", "C:\\x.txt"});
  EXPECT_EQ(other.error.text(), "exit status 1");
#ifndef _WIN32
  auto missing = runTool(winsys::System32("diskpart.exe"), {"/s", "C:\\missing.txt"});
  EXPECT_EQ(missing.error.text(), "exit status 3");
  // A script on the host's own file system is read as well.
  TempDir host;
  pc_.AddUSBStick(1, stick(2 * kGiB));
  // The lines end in CR LF here; the fake splits at LF and trims the CR, so the commands still
  // match.
  auto ok = runTool(winsys::System32("diskpart.exe"),
                    {"/s", U8(host.Write("s.txt", "select disk 1\r\nclean\r\n"))});
  EXPECT_TRUE(ok.error.ok()) << ok.out;
#endif
}

}  // namespace
}  // namespace bm::testing
