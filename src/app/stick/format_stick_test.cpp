#include "app/stick/format_stick.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/paths.h"
#include "base/text.h"
#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "windisk/windisk.h"
#include "winsys/process.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using bm::testing::ReadFile;
using bm::testing::SimPC;

constexpr int64_t kGiB = int64_t{1} << 30;

TEST(FAT32Size, FollowsTheStickOrTheRequest) {
  struct Case {
    int64_t stick, request;
    bool backup;
    int64_t mib;
  } cases[] = {
      {16008609792, 0, false, 15265},
      {64 * kGiB, 0, false, 32768},  // the rest stays unpartitioned
      {64 * kGiB, 6 * kGiB + 100, true, 6144},
      {128 * kGiB, 40 * kGiB, true, 32768},
      {16008609792, 6 * kGiB, false, 15265},  // the request only counts with a backup
  };
  for (const Case& c : cases)
    EXPECT_EQ(fat32MiB(c.stick, c.request, c.backup), c.mib)
        << c.stick << " " << c.request << " " << c.backup;
}

TEST(DiskpartScript, IsExactlyTheLayout) {
  EXPECT_EQ(diskpartScript(3, 15265, false),
            "select disk 3\nclean\nconvert mbr\ncreate partition primary size=15265\n"
            "format quick fs=fat32 label=BRINDLEMOOR\nactive\nassign\n");
  EXPECT_EQ(diskpartScript(1, 6144, true),
            "select disk 1\nclean\nconvert mbr\ncreate partition primary size=6144\n"
            "format quick fs=fat32 label=BRINDLEMOOR\nactive\nassign\n"
            "create partition primary\nformat quick fs=ntfs label=\"My old Windows\"\nassign\n");
}

#ifndef _WIN32

// Sleeps at once; before each sleep the test may change the PC.
class StepClock final : public Clock {
 public:
  Time Now() override { return Time::FromUnix(0); }
  Error Sleep(const Context& ctx, std::chrono::nanoseconds) override {
    sleeps++;
    if (on_sleep) on_sleep(sleeps);
    return ctx.Err();
  }
  int sleeps = 0;
  std::function<void(int)> on_sleep;
};

constexpr const char* kFat32GUID = "\\\\?\\Volume{0b5e0000-0000-4000-8000-000000000011}\\";
constexpr const char* kNtfsGUID = "\\\\?\\Volume{0b5e0000-0000-4000-8000-000000000012}\\";

// A standard PC with a 16 GB USB stick as disk 1 and a diskpart that runs
// the shell text given to it.
class FormatStick : public ::testing::Test {
 protected:
  FormatStick() : data_("ProgramData", "C:\\ProgramData") {
    SimPC::MakeStandard(pc_);
    pc_.AddDisk(1, {.Vendor = "Generic",
                    .Product = "Flash Disk",
                    .Serial = "AA11",
                    .Bus = 7,
                    .Removable = true,
                    .Size = 16008609792});
    fs::create_directories(pc_.Host(dataDir()));
    for (const auto& d : windisk::USBDisks(0, {}))
      if (d.Number == 1) id_ = d.ID;
    Diskpart("exit 0");
  }

  // The fake records its arguments and its script's text, then runs body.
  void Diskpart(const std::string& body) const {
    fs::path tool = pc_.Host("C:\\Windows\\System32\\diskpart.exe");
    std::string args = (pc_.root() / "diskpart.args").string();
    std::string seen = (pc_.root() / "diskpart.seen").string();
    pc_.WriteFile(
        "C:\\Windows\\System32\\diskpart.exe",
        "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + args +
            "'\nscript=\"$BRINDLEMOOR_SIM/drives/C/$(printf %s \"$2\" | cut -c4- | tr '\\\\' /)\"\n"
            "cat \"$script\" >'" +
            seen + "'\ncat \"$script\" >>'" + seen + ".all'\n" + body + "\n");
    fs::permissions(tool, fs::perms::owner_all);
  }

  void AddStickVolume(const char* guid, const char* fs_name, std::vector<std::string> paths) {
    pc_.AddVolume({.GUID = guid,
                   .FS = fs_name,
                   .Label = "x",
                   .Paths = std::move(paths),
                   .Extents = {{.Disk = 1, .Offset = 1048576, .Length = 1 * kGiB}},
                   .DriveType = 2,
                   .Total = 1 * kGiB,
                   .Free = 1 * kGiB,
                   .Image = ""});
  }

  bool ScriptLeft() const { return fs::exists(pc_.Host(dataDir() + "\\diskpart.txt")); }

  SimPC pc_;
  bm::testing::ScopedEnv data_;
  std::string id_;
  StepClock clock_;
};

TEST_F(FormatStick, RunsTheScriptAndReturnsTheNewVolume) {
  ASSERT_FALSE(id_.empty());
  AddStickVolume(kFat32GUID, "fat32", {"E:\\"});
  auto got = formatStick(Context::Background(), id_, 0, false, clock_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->fat32, "E:\\");
  EXPECT_EQ(got->ntfs, "");
  EXPECT_EQ(clock_.sleeps, 0);
  EXPECT_EQ(ReadFile(pc_.root() / "diskpart.args"),
            "/s\nC:\\ProgramData\\Brindlemoor\\diskpart.txt\n");
  EXPECT_EQ(ReadFile(pc_.root() / "diskpart.seen"), diskpartScript(1, 15265, false));
  // Wiped alone first, for the capacity check, which writes to the wiped disk.
  EXPECT_EQ(ReadFile(pc_.root() / "diskpart.seen.all"),
            "select disk 1\nclean\n" + diskpartScript(1, 15265, false));
  std::ifstream data(pc_.root() / "disks" / "1" / "data", std::ios::binary);
  std::string first(512, '\0');
  ASSERT_TRUE(data.read(first.data(), 512));
  EXPECT_NE(first, std::string(512, '\0')) << "the capacity check wrote nothing";
  EXPECT_FALSE(ScriptLeft());
}

TEST_F(FormatStick, AVolumeWithoutALetterIsNamedByItsGUID) {
  AddStickVolume(kFat32GUID, "FAT32", {});
  auto got = formatStick(Context::Background(), id_, 0, false, clock_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->fat32, kFat32GUID);
}

TEST_F(FormatStick, WithABackupWaitsForTheNTFSVolumeToo) {
  AddStickVolume(kFat32GUID, "FAT32", {"E:\\"});
  clock_.on_sleep = [&](int n) {
    if (n == 3) AddStickVolume(kNtfsGUID, "NTFS", {"F:\\"});
  };
  auto got = formatStick(Context::Background(), id_, 6 * kGiB + 100, true, clock_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->fat32, "E:\\");
  EXPECT_EQ(got->ntfs, "F:\\");
  EXPECT_EQ(clock_.sleeps, 3);
  EXPECT_EQ(ReadFile(pc_.root() / "diskpart.seen"), diskpartScript(1, 6144, true));
}

TEST_F(FormatStick, GivesUpAfterThirtyRounds) {
  AddStickVolume(kFat32GUID, "FAT32", {"E:\\"});  // no NTFS ever comes
  auto got = formatStick(Context::Background(), id_, 6 * kGiB, true, clock_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "the stick's new volume did not appear");
  EXPECT_EQ(clock_.sleeps, 29);
  EXPECT_FALSE(ScriptLeft());
}

TEST_F(FormatStick, DiskpartFailingGivesTheTailOfItsOutput) {
  // 1000 bytes on standard output, the last 600 of them different.
  Diskpart("head -c 400 /dev/zero | tr '\\0' a; head -c 600 /dev/zero | tr '\\0' b; exit 5");
  auto got = formatStick(Context::Background(), id_, 0, false, clock_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "diskpart could not format the stick: \xE2\x80\xA6" + std::string(600, 'b'));
  EXPECT_FALSE(ScriptLeft());
}

TEST_F(FormatStick, ADiskpartThatCannotStartGivesTheStartError) {
  fs::remove(pc_.Host("C:\\Windows\\System32\\diskpart.exe"));
  auto got = formatStick(Context::Background(), id_, 0, false, clock_);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().text().starts_with("diskpart could not")) << got.error().text();
  EXPECT_FALSE(ScriptLeft());
}

TEST_F(FormatStick, ADiskpartKilledByACancelGivesTheContextsError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Diskpart("exec sleep 30");
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto got = formatStick(ctx, id_, 0, false, clock_);
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(Canceled)) << got.error().text();
  EXPECT_FALSE(ScriptLeft());
}

TEST_F(FormatStick, AnEarlierScriptIsReplaced) {
  pc_.WriteFile(dataDir() + "\\diskpart.txt", "select disk 0\nclean\n");
  AddStickVolume(kFat32GUID, "FAT32", {"E:\\"});
  auto got = formatStick(Context::Background(), id_, 0, false, clock_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ReadFile(pc_.root() / "diskpart.seen"), diskpartScript(1, 15265, false));
}

TEST_F(FormatStick, TheStickMustBeThereAndUsable) {
  auto gone = formatStick(Context::Background(), "no-such-stick", 0, false, clock_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "that USB stick is not plugged in any more");

  auto small = findStick(id_, 32 * kGiB);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().text().starts_with("that USB stick can't be used: "))
      << small.error().text();
  EXPECT_GT(small.error().text().size(), std::string("that USB stick can't be used: ").size());
  EXPECT_FALSE(fs::exists(pc_.root() / "diskpart.args"));  // nothing was run

  auto fits = findStick(id_, 8 * kGiB);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->Number, 1);
}

// The fake diskpart lays out the stick for real: sfdisk and fdisk, which no
// one here wrote, read back the partition table it was told to make.
class FormatOnSimPC : public ::testing::Test {
 protected:
  FormatOnSimPC() : data_("ProgramData", "C:\\ProgramData") {
    SimPC::MakeStandard(pc_);
    pc_.InstallTool("diskpart", "diskpart.exe");
    fs::create_directories(pc_.Host(dataDir()));
  }

  std::string Plug(int64_t size, int64_t holds = 0) {
    bm::testing::USBStick stick;
    stick.size = size;
    stick.holds = holds;
    pc_.AddUSBStick(1, stick);
    for (const auto& d : windisk::USBDisks(0, {}))
      if (d.Number == 1) return d.ID;
    return "";
  }

  // sfdisk's view of the stick's partitions.
  nlohmann::json Partitions() const {
    std::string data = (pc_.root() / "disks" / "1" / "data").string();
    winsys::Command sfdisk;
    sfdisk.program = "/usr/sbin/sfdisk";
    sfdisk.args = {"--json", data};
    auto r = winsys::Run(Context::Background(), sfdisk);
    EXPECT_TRUE(r.error.ok()) << r.error.text() << r.err;
    auto table = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(table["partitiontable"]["label"], "dos");
    return table["partitiontable"]["partitions"];
  }

  std::string Fdisk() const {
    winsys::Command fdisk;
    fdisk.program = "/usr/sbin/fdisk";
    fdisk.args = {"-l", (pc_.root() / "disks" / "1" / "data").string()};
    return winsys::Run(Context::Background(), fdisk).out;
  }

  bool ScriptLeft() const { return fs::exists(pc_.Host(dataDir() + "\\diskpart.txt")); }

  SimPC pc_;
  bm::testing::ScopedEnv data_;
  StepClock clock_;
};

constexpr int64_t kSectorsPerMiB = 2048;

TEST_F(FormatOnSimPC, OneActiveFAT32Partition) {
  std::string id = Plug(16008609792);
  auto got = formatStick(Context::Background(), id, 0, false, clock_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(ScriptLeft());
  EXPECT_TRUE(fs::is_directory(pc_.Host(got->fat32))) << got->fat32;
  EXPECT_EQ(got->ntfs, "");

  auto parts = Partitions();
  ASSERT_EQ(parts.size(), 1u) << parts.dump();
  EXPECT_EQ(parts[0]["size"], 15265 * kSectorsPerMiB);
  EXPECT_EQ(parts[0].value("bootable", false), true);
  EXPECT_EQ(parts[0]["type"], "c") << parts.dump();
  EXPECT_NE(Fdisk().find("W95 FAT32 (LBA)"), std::string::npos) << Fdisk();
  // The stick's file system is one that fsck.fat accepts.
  EXPECT_TRUE(pc_.SyncStickFAT32(1, got->fat32[0]).ok());
}

TEST_F(FormatOnSimPC, ALargeStickKeepsTheRestUnpartitioned) {
  std::string id = Plug(64 * kGiB);
  auto got = formatStick(Context::Background(), id, 0, false, clock_);
  ASSERT_TRUE(got) << got.error().text();
  auto parts = Partitions();
  ASSERT_EQ(parts.size(), 1u) << parts.dump();
  EXPECT_EQ(parts[0]["size"], 32768 * kSectorsPerMiB);
}

TEST_F(FormatOnSimPC, WithABackupAnNTFSPartitionTakesTheRest) {
  std::string id = Plug(16008609792);
  auto got = formatStick(Context::Background(), id, 6 * kGiB + 100, true, clock_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(ScriptLeft());
  EXPECT_NE(got->ntfs, "");
  EXPECT_NE(got->ntfs, got->fat32);

  auto parts = Partitions();
  ASSERT_EQ(parts.size(), 2u) << parts.dump();
  EXPECT_EQ(parts[0]["size"], 6144 * kSectorsPerMiB);
  EXPECT_EQ(parts[1]["type"], "7") << parts.dump();
  // The second partition runs to the disk's end, give or take alignment.
  int64_t end = parts[1]["start"].get<int64_t>() + parts[1]["size"].get<int64_t>();
  EXPECT_GT(end, 16008609792 / 512 - kSectorsPerMiB);
  EXPECT_LE(end, 16008609792 / 512);
  EXPECT_NE(Fdisk().find("HPFS/NTFS/exFAT"), std::string::npos) << Fdisk();
}

// A "16 GB" stick whose flash keeps 256 MiB is refused once wiped, before any
// partition is made on it.
TEST_F(FormatOnSimPC, AStickThatLiesAboutItsSizeIsRefusedBeforeItIsLaidOut) {
  std::string id = Plug(16008609792, 256 << 20);
  auto got = formatStick(Context::Background(), id, 0, false, clock_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "this stick holds only about 256 MB, not the 14.9 GB it reports: do not use it");
  EXPECT_FALSE(ScriptLeft());
  for (const auto& v : pc_.Volumes())
    for (const auto& e : v.Extents) EXPECT_NE(e.Disk, 1) << v.GUID << " on the stick";
  // No partition table: sfdisk finds none on the stick's bytes.
  winsys::Command sfdisk;
  sfdisk.program = "/usr/sbin/sfdisk";
  sfdisk.args = {"--dump", (pc_.root() / "disks" / "1" / "data").string()};
  auto r = winsys::Run(Context::Background(), sfdisk);
  EXPECT_TRUE(r.error) << r.out;
  EXPECT_TRUE(r.err.contains("does not contain a recognized partition table")) << r.err;
}

#endif  // _WIN32

}  // namespace
}  // namespace bm::app
