// A PC built into a folder of the caller's outlives its builder and leaves
// the environment alone.

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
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

}  // namespace
}  // namespace bm::testing
