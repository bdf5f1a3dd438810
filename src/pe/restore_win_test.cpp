// The stick-side restore under Windows' own drive letters and devices.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "pe/restore.h"
#include "testing/image_fixtures.h"
#include "testing/temp_dir.h"
#include "windisk/windisk.h"

namespace bm::pe {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::U8;

const std::string kBackup =
    R"j({"file":"windows.mrby","machine":{},"windows":"Windows 11 Pro (23H2)",)j"
    R"j("made":"2026-06-15T12:00:00Z"})j";

// The system drive's bm-backup folder, as a stick's would be, removed again.
// Wine's C: is a folder of its prefix; it has no other drive that a test may
// write to, so the order of the drives is tested in the Linux build.
class PeOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists(folder_)) GTEST_SKIP() << folder_ << " exists already; it is left alone";
    fs::create_directories(folder_);
    made_ = true;
  }
  void TearDown() override {
    std::error_code ec;  // nothing left to do about a folder that stays
    if (made_) fs::remove_all(folder_, ec);
  }
  void Write(const std::string& name, std::string_view bytes) const {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }

  const fs::path folder_ = "C:\\bm-backup";
  bool made_ = false;
  TempDir dir_;
};

TEST_F(PeOnWindows, HasBackupTakesTheFirstDriveLetterWithABackup) {
  const fs::path target = dir_.Write("target.json", R"({"size":1,"machine":{}})");
  const fs::path batch = dir_ / "backup.cmd";
  // A description that names no image is passed over.
  Write("backup.json", R"({"file":"","machine":{}})");
  ASSERT_EQ(peHasBackup(U8(target), U8(batch)), 0);
  EXPECT_EQ(ReadFile(batch), "");
  Write("backup.json", kBackup);
  ASSERT_EQ(peHasBackup(U8(target), U8(batch)), 0);
  EXPECT_EQ(ReadFile(batch),
            "set BACKUP=C:\\bm-backup\\backup.json\r\n"
            "set BACKUPWHAT=Windows 11 Pro  23H2 , copied 2026-06-15\r\n");
}

TEST_F(PeOnWindows, RestoreEndsWithTheErrorOfADiskItCannotReach) {
  mrby::testimage::Builder image(2, R"({"disk":{"size":1048576,"partitionStyle":"RAW"}})");
  ASSERT_FALSE(image.w.Raw(0, mrby::testimage::Noise(4096)));
  const std::string bytes = image.Finish();
  // Described as the imaging tool reported it: the disk is the first thing that fails.
  const std::string_view head = std::string_view(bytes).substr(0, bytes.size() - 32);
  Write("backup.json",
        fmt::format(R"({{"file":"windows.mrby","size":{},"sha256":"{}","machine":{{}}}})",
                    bytes.size(), crypto::Hex(crypto::Sha256::Of(head))));
  Write("windows.mrby", bytes);
  constexpr int kDisk = 63;
  auto probed = windisk::Probe(kDisk);
  if (probed)
    GTEST_SKIP() << "disk " << kDisk << " answers here: a test does not write to a real disk";
  const fs::path batch = dir_ / "restore.cmd";
  std::ostringstream out;
  EXPECT_EQ(peRestore(Context::Background(), "C:\\bm-backup\\backup.json", kDisk, U8(batch), out),
            1);
  EXPECT_EQ(out.str(), "\n  Disk 63 could not be read: " + probed.error().text() + "\n");
  EXPECT_FALSE(fs::exists(batch));
  GTEST_SKIP() << "Wine's physical disks are the host's own: the image is written to a disk "
                  "only in the Linux build's simulated PC";
}

}  // namespace
}  // namespace bm::pe
