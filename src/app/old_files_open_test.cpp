// Opening the copy as a drive: the attached disk's number, finding the old
// Windows drive among its volumes, and letting this PC's users read the old
// user folders.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/old_files.h"
#include "app/program_log.h"
#include "base/context.h"
#include "base/text.h"
#include "testing/temp_dir.h"

#ifndef _WIN32
#include "testing/links.h"
#include "testing/sim_pc.h"
#endif

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A path passes only when the prefix was really removed and one to nine ASCII digits remain. The
// bare prefix fails because nothing is left, "3x" and "-1" because of a character that is no
// digit, and the GLOBALROOT path because it lacks the prefix.
TEST(OldFilesPhysicalPath, NumberedDrivesOnly) {
  struct Case {
    std::string path;
    int number;  // -1: refused
  };
  const Case cases[] = {
      {"\\\\.\\PhysicalDrive3", 3},
      {"\\\\.\\PhysicalDrive12", 12},
      {"\\\\.\\PhysicalDrive", -1},
      {"\\\\.\\PhysicalDrive3x", -1},
      {"\\\\.\\PhysicalDrive-1", -1},
      {"\\\\?\\GLOBALROOT\\Device\\Harddisk3", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    auto n = physicalDriveNumber(c.path);
    if (c.number < 0) {
      ASSERT_FALSE(n) << c.path;
      // The error quotes the path as it was given, not what is left after the prefix.
      EXPECT_EQ(n.error().text(), "unexpected disk " + Quote(c.path));
    } else {
      ASSERT_TRUE(n) << c.path << ": " << n.error().text();
      EXPECT_EQ(*n, c.number);
    }
  }
}

#ifndef _WIN32

// The volumes of disk 7 as Windows shows an attached copy of a Windows disk.
class OldWindowsDriveTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::SimPC::MakeStandard(pc); }

  // A volume on disk 7; a lettered one's drive holds Users when users is set.
  void volume(int n, const std::string& fs, const std::string& letter, bool users = false) {
    winsys::sim::Volume v;
    v.GUID = "\\\\?\\Volume{70000000-0000-4000-8000-00000000000" + std::to_string(n) + "}\\";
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
      if (v.GUID.find("00000000000" + std::to_string(n) + "}") != std::string::npos) return v.Paths;
    return {};
  }

  testing::SimPC pc;
};

// F: is remembered as the first lettered volume, but the search goes on and returns G: as soon as
// it sees Users there. A letter is present from the start, so the wait ends after 4 ticks, here of
// 1 ms each.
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

// No volume ever has a letter, so all 40 ticks pass before the opener gives letters itself. Volume
// 1 is skipped as FAT, volume 2 gets Y: because Z: is in use, and volume 3 gets X:. Neither holds
// Users, so the first root found, Y:, is the result.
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

// The only volume is FAT32 without a letter. It is never given one, so no root is left to fall
// back on once the 40 ticks are over.
TEST_F(OldWindowsDriveTest, NoDriveAtAll) {
  volume(1, "FAT32", "");
  auto drive = oldWindowsDrive(Context::Background(), 7, 1ms);
  ASSERT_FALSE(drive);
  EXPECT_EQ(drive.error().text(), "Windows opened the copy but showed no drive for it");
}

TEST_F(OldWindowsDriveTest, CancelEndsTheWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // With a tick of an hour the test can only finish if the cancelled context ends the very first
  // sleep. The error must stay recognisable as Canceled.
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
    // LinkFolder returns an error text, empty on success. The link leads to a real profile, so
    // following it would show up as an extra grant.
    ASSERT_EQ(testing::LinkFolder(pc.Host("F:\\Users\\All Users"), pc.Host("F:\\Users\\Default")),
              "");
    programLog().SetPath((logs.path() / "brindlemoor.log").string());
  }
  // Takes the log off this test's folder before the fixture, and logs with it, is destroyed.
  void TearDown() override { programLog().SetPath(""); }
  // The distinct lines of a file without the empty ones, or an empty set when the file doesn't
  // exist. As a set, the result doesn't depend on the order in which the Users folder is listed.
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
  // The whole set is compared, so a grant for the All Users link would fail the test as surely as
  // a missing one.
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

#endif

}  // namespace
}  // namespace bm::app
