#include "winsys/sim/virtual_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <vector>

#include "base/context.h"
#include "testing/format_volume.h"
#include "testing/image_fixtures.h"
#include "testing/sim_pc.h"
#include "testing/sparse_copy.h"
#include "testing/system_disk.h"
#include "testing/temp_dir.h"
#include "vhdx/writer.h"
#include "windisk/windisk.h"
#include "winsys/file.h"
#include "winsys/process.h"
#include "winsys/sim/sim.h"
#include "winsys/syserror.h"

namespace bm::winsys::sim {
namespace {

namespace fs = std::filesystem;
using testing::SimPC;

constexpr int64_t kMiB = int64_t{1} << 20;

// The raw disk as a VHDX, made as a capture's conversion writes one: the
// non-zero stretches only. Gives what went wrong, or empty.
std::string toVHDX(const fs::path& raw, int64_t size, const fs::path& vhdx) {
  auto w = vhdx::Writer::Create(vhdx.string(), size, 512, 4096);
  if (!w) return w.error().text();
  std::ifstream in(raw, std::ios::binary);
  std::vector<uint8_t> chunk(kMiB);
  for (int64_t at = 0; at < size; at += kMiB) {
    if (!in.read(reinterpret_cast<char*>(chunk.data()), kMiB)) return "cannot read " + raw.string();
    if (std::all_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b == 0; })) continue;
    if (Error e = (*w)->WriteAt(chunk, at)) return e.text();
  }
  return (*w)->Close().text();
}

// A small system disk with a sample file in the user's Documents, made by
// the builder, and its VHDX made by the program's own writer. Built once.
struct Source {
  testing::TempDir dir;
  testing::SystemDisk system;  // the system disk built: its sizes, user and sample
  std::string sample;
  fs::path vhdx;
  std::string error;  // why the source could not be made
};

Source& source() {
  static std::unique_ptr<Source> made = [] {
    auto s = std::make_unique<Source>();
    const auto noise = mrby::testimage::Noise(300000, 7);
    s->sample.assign(noise.begin(), noise.end());
    const fs::path sample = s->dir.Write("report 2026.bin", s->sample);
    s->system = {.number = 0,
                 .size = 256 * kMiB,
                 .written = 64 * kMiB,
                 .esp = 40 * kMiB,
                 .recovery = 32 * kMiB,
                 .espUsed = 2 * kMiB,
                 .recoveryUsed = 4 * kMiB,
                 .user = "ada",
                 .sample = sample};
    SimPC pc(s->dir / "pc");
    if (Error e = testing::MakeSystemDisk(pc, s->system)) {
      s->error = "the system disk: " + e.text();
      return s;
    }
    s->vhdx = s->dir / "Old Windows.vhdx";
    s->error = toVHDX(pc.root() / "disks" / "0" / "data", s->system.size, s->vhdx);
    return s;
  }();
  return *made;
}

std::vector<std::string> mountsBelow(const fs::path& root) {
  std::ifstream in("/proc/self/mounts");
  std::vector<std::string> found;
  std::string line;
  while (std::getline(in, line))
    if (line.find(root.string()) != std::string::npos) found.push_back(line);
  return found;
}

class SimVirtualDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::MountingMissing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(source().error, "");
    SimPC::MakeStandard(pc);
    std::error_code ec;
    fs::create_directories(pc.Host(kVHDX).parent_path(), ec);
    fs::copy_file(source().vhdx, pc.Host(kVHDX), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  void TearDown() override {
    // A failed test may leave a mount; the folder must go all the same.
    for (char l = 'D'; l <= 'H'; l++)
      if (Mounted(pc.root() / "drives" / std::string(1, l)))
        (void)Unmount(pc.root() / "drives" / std::string(1, l));  // best effort cleanup
  }

  windisk::Touching touching(int n) { return windisk::VolumesTouching(n); }

  static constexpr const char* kVHDX = "C:\\Users\\ada\\AppData\\Local\\Temp\\Old Windows.vhdx";
  SimPC pc;
};

TEST_F(SimVirtualDisk, AttachedDiskShowsItsVolumesAndFilesAndDetachRemovesThem) {
  auto n = AttachVirtualDisk(kVHDX);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);  // disk 0 is the PC's own
  auto disk = Read<Disk>("disks/1/disk.json");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->Vendor, "Msft");
  EXPECT_EQ(disk->Product, "Virtual Disk");
  EXPECT_EQ(disk->Bus, 15);
  EXPECT_EQ(disk->Size, source().system.size);
  EXPECT_EQ(disk->Sector, 512);
  EXPECT_FALSE(disk->Removable);

  windisk::Touching t = touching(*n);
  ASSERT_EQ(t.Volumes.size(), 3u);  // the reserved partition is no volume
  EXPECT_EQ(t.Volumes[0].FileSystem, "FAT32");
  EXPECT_EQ(t.Volumes[0].Label, "SYSTEM");
  EXPECT_TRUE(t.Volumes[0].Paths.empty());
  EXPECT_EQ(t.Volumes[1].FileSystem, "NTFS");
  EXPECT_EQ(t.Volumes[1].Paths, std::vector<std::string>{"D:\\"});
  EXPECT_EQ(t.Volumes[2].FileSystem, "NTFS");
  EXPECT_TRUE(t.Volumes[2].Paths.empty());

  const fs::path d = pc.root() / "drives" / "D";
  EXPECT_TRUE(Mounted(d));
  EXPECT_EQ(testing::ReadFile(d / "Users" / "ada" / "Documents" / "report 2026.bin"),
            source().sample);
  for (const char* folder : {"Public", "Default", "defaultuser0", "ada/Desktop", "ada/Pictures"})
    EXPECT_TRUE(fs::is_directory(d / "Users" / folder)) << folder;
  const auto volumes = pc.Volumes();
  auto windows = std::find_if(volumes.begin(), volumes.end(), [](const Volume& v) {
    return v.Paths == std::vector<std::string>{"D:\\"};
  });
  ASSERT_NE(windows, volumes.end());
  EXPECT_EQ(windows->Extents[0].Disk, 1);
  EXPECT_GT(windows->Free, 0);
  EXPECT_LT(windows->Free, windows->Total - 50 * kMiB);  // the user's files take room

  ASSERT_EQ(DetachVirtualDisk(*n).text(), "");
  EXPECT_FALSE(fs::exists(d));
  EXPECT_FALSE(fs::exists(pc.root() / "disks" / "1"));
  EXPECT_TRUE(touching(*n).Volumes.empty());
  EXPECT_EQ(pc.Volumes().size(), volumes.size() - 3);
  EXPECT_EQ(mountsBelow(pc.root()), std::vector<std::string>{});
}

TEST_F(SimVirtualDisk, WithoutAutoMountVolumesWaitForMountVolume) {
  pc.machine.NoAutoMount = true;
  pc.Save();
  auto n = AttachVirtualDisk(kVHDX);
  ASSERT_TRUE(n) << n.error().text();
  windisk::Touching t = touching(*n);
  ASSERT_EQ(t.Volumes.size(), 3u);
  for (const auto& v : t.Volumes) EXPECT_TRUE(v.Paths.empty()) << v.GUIDPath;
  EXPECT_FALSE(fs::exists(pc.root() / "drives" / "D"));

  ASSERT_EQ(MountVolume("E:\\", t.Volumes[1].GUIDPath).text(), "");
  const fs::path e = pc.root() / "drives" / "E";
  EXPECT_EQ(testing::ReadFile(e / "Users" / "ada" / "Documents" / "report 2026.bin"),
            source().sample);
  EXPECT_EQ(touching(*n).Volumes[1].Paths, std::vector<std::string>{"E:\\"});
  // A second root of the same volume shows the same files.
  ASSERT_EQ(MountVolume("G:\\", t.Volumes[1].GUIDPath).text(), "");
  EXPECT_TRUE(fs::exists(pc.root() / "drives/G/Users/ada/Documents/report 2026.bin"));
  // The FAT32's files are there too, copied out.
  ASSERT_EQ(MountVolume("F:\\", t.Volumes[0].GUIDPath).text(), "");
  EXPECT_TRUE(fs::is_directory(pc.root() / "drives" / "F" / "EFI" / "Boot"));

  // Windows' refusals: a root in use, a volume that does not exist.
  EXPECT_EQ(MountVolume("E:\\", t.Volumes[2].GUIDPath).text(), SystemMessage(ENOTEMPTY));
  EXPECT_EQ(MountVolume("C:\\", t.Volumes[2].GUIDPath).text(), SystemMessage(ENOTEMPTY));
  EXPECT_EQ(MountVolume("H:\\", "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\").text(),
            Missing().text());
  EXPECT_FALSE(fs::exists(pc.root() / "drives" / "H"));

  ASSERT_EQ(DetachVirtualDisk(*n).text(), "");
  for (const char* l : {"E", "F", "G"}) EXPECT_FALSE(fs::exists(pc.root() / "drives" / l)) << l;
  EXPECT_EQ(mountsBelow(pc.root()), std::vector<std::string>{});
}

TEST_F(SimVirtualDisk, MountVolumeOfAPlainDiskMakesAnEmptyDriveFolder) {
  pc.AddVolume({.GUID = "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\",
                .FS = "NTFS",
                .Label = "Data",
                .Paths = {},
                .Extents = {{.Disk = 7, .Offset = kMiB, .Length = 64 * kMiB}},
                .Total = 64 * kMiB,
                .Free = 0,
                .Image = ""});
  ASSERT_EQ(MountVolume("D:\\", "\\\\?\\VOLUME{11111111-2222-3333-4444-555555555555}\\").text(),
            "");
  EXPECT_TRUE(fs::is_directory(pc.root() / "drives" / "D"));
  EXPECT_TRUE(fs::is_empty(pc.root() / "drives" / "D"));
  EXPECT_EQ(pc.Volumes().back().Paths, std::vector<std::string>{"D:\\"});
  // Only virtual disks can be detached; a disk that is not there is missing.
  EXPECT_EQ(DetachVirtualDisk(0).text(), SystemMessage(EINVAL));
  EXPECT_TRUE(fs::exists(pc.root() / "disks" / "0" / "disk.json"));
  EXPECT_EQ(DetachVirtualDisk(9).text(), Missing().text());
}

TEST_F(SimVirtualDisk, ADamagedVHDXFailsWithTheReadersWordsAndLeavesNothing) {
  // The file's identifier is the first thing a reader checks.
  {
    std::fstream f(pc.Host(kVHDX), std::ios::in | std::ios::out | std::ios::binary);
    f.write("damaged!", 8);
  }
  const auto before = pc.Volumes();
  auto n = AttachVirtualDisk(kVHDX);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().text().find("qemu-img"), std::string::npos) << n.error().text();
  EXPECT_FALSE(fs::exists(pc.root() / "disks" / "1"));
  EXPECT_EQ(pc.Volumes().size(), before.size());
  EXPECT_FALSE(fs::exists(pc.root() / "drives" / "D"));
  EXPECT_EQ(mountsBelow(pc.root()), std::vector<std::string>{});

  EXPECT_EQ(AttachVirtualDisk("C:\\no such.vhdx").error().text(), Missing().text());
}

TEST_F(SimVirtualDisk, AnEmptyDiskHasNoVolumes) {
  const std::string name = "C:\\empty.vhdx";
  auto w = vhdx::Writer::Create(pc.Host(name).string(), 64 * kMiB, 512, 4096);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_EQ((*w)->Close().text(), "");
  const auto before = pc.Volumes().size();
  auto n = AttachVirtualDisk(name);
  ASSERT_TRUE(n) << n.error().text();
  auto disk = Read<Disk>("disks/" + std::to_string(*n) + "/disk.json");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->Sector, 512);
  EXPECT_EQ(disk->Size, 64 * kMiB);
  EXPECT_EQ(pc.Volumes().size(), before);
  ASSERT_EQ(DetachVirtualDisk(*n).text(), "");
}

// An MBR disk's primary partitions are its volumes; a FAT32 one gets a
// letter and its files are copied out.
TEST_F(SimVirtualDisk, AnMBRDisksFAT32GetsALetterWithItsFiles) {
  testing::TempDir dir;
  const fs::path raw = dir / "stick.raw";
  fs::resize_file(dir.Write("stick.raw", ""), 96 * kMiB);
  RunResult layout = winsys::Run(
      Context::Background(),
      {.program = "/bin/sh",
       .args =
           {"-c",
            "printf 'label: dos\nlabel-id: 0x1234abcd\nstart=2048, type=c\n' | sfdisk -q \"$0\"",
            raw.string()},
       .extra_env = std::nullopt,
       .hidden = false});
  ASSERT_EQ(layout.error.text(), "") << layout.err;
  ASSERT_EQ(testing::FormatFAT32(raw, kMiB, 95 * kMiB, 512, "PHOTOS").text(), "");
  const fs::path file = dir.Write("holiday.txt", "a day by the sea\n");
  auto copied = MTools("mcopy", raw, kMiB, {file.string(), "::/holiday.txt"});
  ASSERT_TRUE(copied) << copied.error().text();
  ASSERT_EQ(toVHDX(raw, 96 * kMiB, pc.Host("C:\\stick.vhdx")), "");

  auto n = AttachVirtualDisk("C:\\stick.vhdx");
  ASSERT_TRUE(n) << n.error().text();
  auto disk = Read<Disk>("disks/" + std::to_string(*n) + "/disk.json");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->MBRSignature, 0x1234abcd);
  windisk::Touching t = touching(*n);
  ASSERT_EQ(t.Volumes.size(), 1u);
  EXPECT_EQ(t.Volumes[0].FileSystem, "FAT32");
  EXPECT_EQ(t.Volumes[0].Label, "PHOTOS");
  EXPECT_EQ(t.Volumes[0].Paths, std::vector<std::string>{"D:\\"});
  EXPECT_EQ(testing::ReadFile(pc.root() / "drives" / "D" / "holiday.txt"), "a day by the sea\n");
  EXPECT_GT(pc.Volumes().back().Free, 90 * kMiB);
  ASSERT_EQ(DetachVirtualDisk(*n).text(), "");
  EXPECT_FALSE(fs::exists(pc.root() / "drives" / "D"));
}

TEST_F(SimVirtualDisk, AVHDXOf4KSectorsIsRefusedByTheReader) {
  const std::string name = "C:\\empty-4096.vhdx";
  auto w = vhdx::Writer::Create(pc.Host(name).string(), 64 * kMiB, 4096, 4096);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_EQ((*w)->Close().text(), "");
  auto n = AttachVirtualDisk(name);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().text().find("qemu-img: Could not open"), std::string::npos)
      << n.error().text();
  EXPECT_FALSE(fs::exists(pc.root() / "disks" / "1"));
}

TEST_F(SimVirtualDisk, AnAttachThatFailsLateUndoesItsMounts) {
  // volumes.json is written last, beside itself: a folder in the way fails it.
  fs::create_directories(pc.root() / "volumes.json.part");
  const auto before = pc.Volumes();
  auto n = AttachVirtualDisk(kVHDX);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().text().find("volumes.json"), std::string::npos) << n.error().text();
  EXPECT_EQ(mountsBelow(pc.root()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(pc.root() / "drives" / "D"));
  EXPECT_FALSE(fs::exists(pc.root() / "disks" / "1"));
  EXPECT_EQ(pc.Volumes().size(), before.size());
}

// The system disk's file systems as Debian's own checkers judge them.
TEST_F(SimVirtualDisk, TheSystemDisksFileSystemsPassTheirCheckers) {
  const fs::path data = source().dir / "pc" / "disks" / "0" / "data";
  const int64_t esp_at = kMiB, windows_at = kMiB + source().system.esp + 16 * kMiB;
  const int64_t windows_len = source().system.size - windows_at - source().system.recovery - kMiB;
  const fs::path esp = source().dir / "esp.img", windows = source().dir / "windows.img";
  ASSERT_EQ(testing::CopySparse(data, esp_at, esp, 0, source().system.esp), "");
  ASSERT_EQ(testing::CopySparse(data, windows_at, windows, 0, windows_len), "");
  auto check = [](std::string program, std::vector<std::string> args) {
    return winsys::Run(Context::Background(), {.program = std::move(program),
                                               .args = std::move(args),
                                               .extra_env = std::nullopt,
                                               .hidden = false});
  };
  RunResult fat = check("/usr/sbin/fsck.fat", {"-n", esp.string()});
  EXPECT_EQ(fat.error.text(), "") << fat.out << fat.err;
  RunResult ntfs = check("/usr/bin/ntfsfix", {"-n", windows.string()});
  EXPECT_EQ(ntfs.error.text(), "") << ntfs.out << ntfs.err;
  fs::remove(esp);
  fs::remove(windows);
}

}  // namespace
}  // namespace bm::winsys::sim
