// The built program runs the disk commands: the command words reach them with
// their files, and pe-newdisk gets the confirmation digest this build was made
// with.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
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
  EXPECT_EQ(r.out,
            "\n  REPLACEMENT DISK\n"
            "  The stick was made for a disk with serial number S1.\n"
            "  The disks in this PC now:\n"
            "\n"
            "    0   Samsung SSD 980 PRO 1TB, 931.5 GB, serial S5GXNX0T123456\n"
            "\n  Type the number of the new disk, then press Enter: "
            "  That is not one of the disks. Nothing was changed.\n");
  EXPECT_FALSE(fs::exists(pc.Host("X:\\disk.cmd")));

  r = program({"pe-disk", target, "X:\\disk.cmd"});
  EXPECT_EQ(r.exit_code, 0u) << r.error.text();
  EXPECT_EQ(ReadFile(pc.Host("X:\\disk.cmd")),
            "set DISKSWAP=1\r\nset DISKERR=the disk of this size has another serial number  "
            "S5GXNX0T123456, not S1 : this stick was made for another PC\r\n");
}

#endif

}  // namespace
}  // namespace bm::pe
