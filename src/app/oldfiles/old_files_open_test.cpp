// Opening the copy as a drive: finding the old Windows drive among the
// attached disk's volumes, and letting this PC's users read the old
// user folders.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "app/oldfiles/grant.h"
#include "app/oldfiles/letters.h"
#include "app/oldfiles/pages.h"
#include "app/oldfiles/pages_internal.h"
#include "app/program_log.h"
#include "base/context.h"
#include "base/text.h"
#include "testing/temp_dir.h"

#ifndef _WIN32
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "testing/links.h"
#include "testing/sim_pc.h"
#include "testing/system_disk.h"
#include "winsys/process.h"
#endif

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef _WIN32

// The volumes of disk 7 as Windows shows an attached copy of a Windows disk.
class OldWindowsDriveTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::SimPC::MakeStandard(pc); }

  // A volume on disk 7; a lettered one's drive holds Users when users is set.
  static std::string guid(int n) {
    return "\\\\?\\Volume{70000000-0000-4000-8000-00000000000" + std::to_string(n) + "}\\";
  }
  void volume(int n, const std::string& fs, const std::string& letter, bool users = false) {
    winsys::sim::Volume v;
    v.GUID = guid(n);
    v.FS = fs;
    if (!letter.empty()) v.Paths = {letter + ":\\"};
    v.Extents = {{7, int64_t{n} << 20, int64_t{1} << 20}};
    pc.AddVolume(v);
    if (!letter.empty()) fs::create_directories(pc.Host(letter + ":\\"));
    if (users) fs::create_directories(pc.Host(letter + ":\\Users"));
  }
  // The drive-letter paths of the volume numbered n.
  std::vector<std::string> paths(int n) const {
    for (const winsys::sim::Volume& v : pc.Volumes())
      if (v.GUID == guid(n)) return v.Paths;
    return {};
  }

  testing::SimPC pc;
};

TEST_F(OldWindowsDriveTest, TheLetteredVolumeHoldingUsersWins) {
  volume(1, "FAT32", "");
  volume(2, "NTFS", "F");
  volume(3, "NTFS", "G", true);
  auto drive = oldWindowsDrive(Context::Background(), 7, 1ms);
  ASSERT_TRUE(drive) << drive.error().text();
  EXPECT_EQ(*drive, "G:\\");
  EXPECT_TRUE(paths(1).empty()) << "the FAT32 system partition gets no letter";
}

TEST_F(OldWindowsDriveTest, WithoutUsersTheFirstLetteredVolume) {
  volume(1, "FAT32", "");
  volume(2, "NTFS", "F");
  auto drive = oldWindowsDrive(Context::Background(), 7, 1ms);
  ASSERT_TRUE(drive) << drive.error().text();
  EXPECT_EQ(*drive, "F:\\");
}

TEST_F(OldWindowsDriveTest, AVolumeWithoutALetterGetsTheHighestFreeOne) {
  fs::create_directories(pc.Host("Z:\\"));  // Z: is taken
  volume(1, "FAT", "");
  volume(2, "NTFS", "");
  volume(3, "", "");  // a raw volume is given one too
  auto drive = oldWindowsDrive(Context::Background(), 7, 1ms);
  ASSERT_TRUE(drive) << drive.error().text();
  EXPECT_EQ(*drive, "Y:\\");
  EXPECT_TRUE(paths(1).empty());
  EXPECT_EQ(paths(2), std::vector<std::string>{"Y:\\"});
  EXPECT_EQ(paths(3), std::vector<std::string>{"X:\\"});
}

TEST_F(OldWindowsDriveTest, NoDriveAtAll) {
  volume(1, "FAT32", "");
  auto drive = oldWindowsDrive(Context::Background(), 7, 1ms);
  ASSERT_FALSE(drive);
  EXPECT_EQ(drive.error().text(), "Windows opened the copy but showed no drive for it");
}

TEST_F(OldWindowsDriveTest, CancelEndsTheWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto drive = oldWindowsDrive(ctx, 7, 1h);
  ASSERT_FALSE(drive);
  EXPECT_TRUE(drive.error().Is(Canceled)) << drive.error().text();
}

// The old Users folder on F: with the profiles of a Windows and a link.
class OldFilesGrant : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SimPC::MakeStandard(pc);
    for (const char* name : {"Public", "Default", "ada"})
      fs::create_directories(pc.Host(std::string("F:\\Users\\") + name));
    ASSERT_EQ(testing::LinkFolder(pc.Host("F:\\Users\\All Users"), pc.Host("F:\\Users\\Default")),
              "");
    programLog().SetPath((logs.path() / "brindlemoor.log").string());
  }
  void TearDown() override { programLog().SetPath(""); }
  std::set<std::string> lines(const fs::path& file) const {
    std::set<std::string> out;
    if (!fs::exists(file)) return out;
    std::istringstream text(testing::ReadFile(file));
    for (std::string line; std::getline(text, line);)
      if (!line.empty()) out.insert(line);
    return out;
  }

  testing::SimPC pc;
  testing::TempDir logs;
};

TEST_F(OldFilesGrant, EveryFolderButLinks) {
  pc.InstallTool("icacls", "icacls.exe");
  grantOldUsers(Context::Background(), "F:\\");
  const std::string grant = " /grant *S-1-5-4:(OI)(CI)RX /C /Q";
  EXPECT_EQ(lines(pc.root() / "icacls.log"),
            (std::set<std::string>{"icacls.exe F:\\Users\\Public" + grant,
                                   "icacls.exe F:\\Users\\Default" + grant,
                                   "icacls.exe F:\\Users\\ada" + grant}));
  EXPECT_TRUE(lines(logs.path() / "brindlemoor.log").empty());
}

TEST_F(OldFilesGrant, AFailingGrantIsLoggedAndTheRestGoOn) {
  // A tool that refuses every grant stands in for an icacls that fails.
  pc.InstallTool("shutdown", "icacls.exe");
  grantOldUsers(Context::Background(), "F:\\");
  const std::set<std::string> logged = lines(logs.path() / "brindlemoor.log");
  ASSERT_EQ(logged.size(), 3u);
  for (const char* name : {"Public", "Default", "ada"}) {
    const std::string says =
        std::string("old files: icacls F:\\Users\\") + name + ": exit status 1 shutdown (fake): ";
    EXPECT_TRUE(std::ranges::any_of(logged, [&says](const std::string& line) {
      return line.find(says) != std::string::npos;
    })) << says;
  }
  EXPECT_EQ(lines(pc.root() / "shutdown.log").size(), 3u);
}

// The whole opening on a simulated PC: its system disk (real FAT32 and NTFS
// file systems with a letter in the user's Documents) captured by the real
// imaging tool onto the stick E:, and the temporary folder on T:.
class OldFilesOpening : public ::testing::Test {
 protected:
  static constexpr int64_t kMiB = 1 << 20;
  static constexpr std::string_view kLetter = "Dear bank,\r\nplease find my old files.\r\n";

  void SetUp() override {
    if (std::string why = testing::MountingMissing(); !why.empty()) GTEST_SKIP() << why;
    testing::SimPC::MakeStandard(pc);
    pc.InstallTool("icacls", "icacls.exe");
    const fs::path sample = dir.Write("Letter to the bank.txt", kLetter);
    Error made = testing::MakeSystemDisk(pc, {.number = 0,
                                              .size = size_,
                                              .written = written_,
                                              .esp = 40 * kMiB,
                                              .recovery = 16 * kMiB,
                                              .espUsed = 1 * kMiB,
                                              .recoveryUsed = 1 * kMiB,
                                              .user = "",
                                              .sample = sample});
    ASSERT_TRUE(made.ok()) << made.text();
    fs::create_directories(pc.Host("E:\\bm-backup"));
    fs::create_directories(pc.Host("T:\\"));
    const std::string tool = (fs::path(BM_BINARY_DIR) / "bin" / "marrowby").string();
    winsys::RunResult r =
        winsys::Run(Context::Background(), {.program = tool,
                                            .args = {"capture-file", "E:\\bm-backup\\windows.mrby"},
                                            .extra_env = std::nullopt,
                                            .hidden = false});
    ASSERT_TRUE(r.error.ok()) << r.error.text() << r.out << r.err;
    image = pc.Host("E:\\bm-backup\\windows.mrby");
    pc.WriteFile("E:\\bm-backup\\backup.json",
                 fmt::format(R"({{"file": "windows.mrby", "size": {}}})", fs::file_size(image)));
    programLog().SetPath((dir.path() / "brindlemoor.log").string());
  }
  void TearDown() override { programLog().SetPath(""); }

  // The opener as the stick's copy of the program starts it, its temporary
  // folder on T:.
  std::shared_ptr<oldFiles> opener() const {
    auto old = oldFilesAt("E:\\Open my old files.exe");
    if (old) old->tmpRoot = "T:\\";
    return old;
  }
  // The disks of the simulated PC.
  std::vector<std::string> disks() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(pc.root() / "disks"))
      out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  // The mounts below the simulated PC.
  std::vector<std::string> mounts() const {
    std::ifstream in("/proc/self/mounts");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(pc.root().string()) != std::string::npos) out.push_back(line);
    return out;
  }
  void expectNothingLeft(const std::vector<std::string>& disks_before) const {
    EXPECT_EQ(disks(), disks_before);
    EXPECT_EQ(mounts(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(pc.Host("T:\\Brindlemoor old files")));
    for (const winsys::sim::Volume& v : pc.Volumes())
      EXPECT_LE(v.Extents.at(0).Disk, 1) << v.GUID << " stays after the disk went";
  }

  testing::SimPC pc;
  testing::TempDir dir;
  fs::path image;
  int64_t size_ = 192 * kMiB, written_ = 24 * kMiB;
};

TEST_F(OldFilesOpening, OpensTheOldUsersFolderAndFinishDetaches) {
  const std::vector<std::string> before = disks();
  // Windows letters the attached volumes itself, or (mountvol /N) leaves
  // that to the opener.
  for (bool auto_mount : {true, false}) {
    SCOPED_TRACE(auto_mount ? "letters given by Windows" : "letters given by the opener");
    pc.machine.NoAutoMount = !auto_mount;
    pc.Save();
    fs::remove(pc.root() / "shell.log");
    auto old = opener();
    ASSERT_TRUE(old);
    old->primary();
    old->task.join();
    OldView v = old->view();
    ASSERT_EQ(v.title, "Your old files are open") << v.body;
    const std::string drive = old->drive;
    // Windows takes the first free letter (D:); the opener the last (Z:).
    EXPECT_EQ(drive, auto_mount ? "D:\\" : "Z:\\");
    EXPECT_EQ(old->folder, drive + "Users\\ada");
    EXPECT_EQ(v.body, "They are on drive " + drive.substr(0, 1) +
                          ", in the folder Users\\ada. Copy what you need to this PC, for "
                          "example into your Documents folder.");
    EXPECT_EQ(testing::ReadFile(pc.root() / "shell.log"), old->folder + "\n");
    EXPECT_EQ(testing::ReadFile(pc.Host(old->folder + "\\Documents\\Letter to the bank.txt")),
              kLetter);
    EXPECT_TRUE(fs::exists(pc.Host("T:\\Brindlemoor old files\\Old Windows.vhdx")));
    EXPECT_FALSE(mounts().empty());

    EXPECT_TRUE(old->closeIf([] { return false; })) << "Finish asks nothing";
    EXPECT_FALSE(fs::exists(pc.Host(drive))) << "the drive went with the disk";
    expectNothingLeft(before);
  }
  const std::string icacls = testing::ReadFile(pc.root() / "icacls.log");
  EXPECT_NE(icacls.find("icacls.exe D:\\Users\\ada /grant *S-1-5-4:(OI)(CI)RX /C /Q\n"),
            std::string::npos)
      << icacls;
  EXPECT_NE(icacls.find("icacls.exe Z:\\Users\\Public /grant"), std::string::npos) << icacls;
}

TEST_F(OldFilesOpening, ADamagedCopyLeavesNothing) {
  const std::vector<std::string> before = disks();
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(image) / 2));
    f.put('\x5a').put('\xa5');
  }
  auto old = opener();
  old->primary();
  old->task.join();
  OldView v = old->view();
  EXPECT_EQ(v.title, "Your old files could not be opened");
  EXPECT_TRUE(v.body.starts_with("the copy on the stick is damaged (")) << v.body;
  EXPECT_EQ(v.note, "Nothing on the stick was changed.");
  expectNothingLeft(before);
  EXPECT_NE(testing::ReadFile(dir.path() / "brindlemoor.log").find("old files: " + v.body),
            std::string::npos);
}

TEST_F(OldFilesOpening, TheTemporaryDriveFillingUp) {
  const std::string t = pc.Host("T:\\").string();
  if (mount("tmpfs", t.c_str(), "tmpfs", 0, "size=8m") != 0)
    GTEST_SKIP() << "a small drive needs a tmpfs mount: " << std::strerror(errno);
  auto old = opener();
  old->primary();
  old->task.join();
  OldView v = old->view();
  EXPECT_TRUE(v.body.starts_with("the copy on the stick is damaged (")) << v.body;
  EXPECT_NE(v.body.find("No space left on device"), std::string::npos) << v.body;
  EXPECT_TRUE(fs::is_empty(t)) << "the temporary folder is gone";
  EXPECT_EQ(umount(t.c_str()), 0) << std::strerror(errno);
}

// A copy large enough to be caught while it is read: progress comes every
// 64 MiB read.
class OldFilesLargeOpening : public OldFilesOpening {
 protected:
  OldFilesLargeOpening() {
    size_ = 320 * kMiB;
    written_ = 180 * kMiB;
  }
};

TEST_F(OldFilesLargeOpening, TheStickPulledOutWhileReading) {
  const std::vector<std::string> before = disks();
  auto old = opener();
  old->primary();
  // Caught at its first progress (which waits for the lock), the image
  // loses what has not been read yet, as a stick pulled out gives no more.
  // The reader may be ahead by its 8 MiB buffer.
  for (;;) {
    std::unique_lock lock(old->mu);
    if (old->done > 0) {
      ASSERT_LT(old->done + 8 * kMiB, old->total) << "the image is too small to be caught";
      fs::resize_file(image, static_cast<uintmax_t>(old->done));
      break;
    }
    lock.unlock();
    std::this_thread::sleep_for(1ms);
  }
  old->task.join();
  OldView v = old->view();
  EXPECT_TRUE(v.body.starts_with("the copy on the stick is damaged (")) << v.body;
  expectNothingLeft(before);
}

#endif

}  // namespace
}  // namespace bm::app
