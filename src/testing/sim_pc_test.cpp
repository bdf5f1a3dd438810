// A PC built into a folder of the caller's outlives its builder and leaves
// the environment alone.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#endif

#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/sparse_copy.h"
#include "testing/temp_dir.h"
#include "winsys/env.h"

namespace bm::testing {
namespace {

TEST(KeptSimPC, OutlivesItsBuilderAndIsReadBack) {
  ScopedEnv env("BRINDLEMOOR_SIM", "/elsewhere");
  TempDir parent;
  {
    SimPC pc(parent / "pc");
    SimPC::MakeStandard(pc);
    pc.machine.Env["COMPUTERNAME"] = "KEPT-1";
    pc.Save();
    EXPECT_EQ(winsys::Getenv("BRINDLEMOOR_SIM"), "/elsewhere");
    EXPECT_EQ(pc.Host("c:\\Users\\ada"), parent / "pc/drives/C/Users/ada");
  }
  EXPECT_TRUE(std::filesystem::is_directory(parent / "pc/drives/C/Users/ada/Downloads"));
  EXPECT_TRUE(std::filesystem::exists(parent / "pc/disks/0/disk.json"));

  SimPC again(parent / "pc");
  EXPECT_EQ(again.machine.Env["COMPUTERNAME"], "KEPT-1");
  EXPECT_EQ(again.Volumes().size(), 2u);
}

#ifndef _WIN32
// A copy onto a volume that fills up in the middle of a write says so.
TEST(CopySparse, AFullTargetSaysSo) {
  TempDir dir;
  std::filesystem::create_directory(dir / "small");
  // A page more than one piece of the copy, so that the second write is cut short.
  if (::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=1052672") != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }  // the folder goes with dir
  } unmount{dir / "small"};
  std::filesystem::path from = dir.Write("data", std::string(3 << 20, 'd'));
  std::string err = CopySparse(from, 0, dir / "small" / "copy", 0, 3 << 20);
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
}
#endif

}  // namespace
}  // namespace bm::testing
