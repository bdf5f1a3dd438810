#include "winsys/privilege.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "testing/sim_pc.h"
#include "winsys/syserror.h"

namespace bm::winsys {
namespace {

// What an elevated administrator holds on Windows, in Wine and on the
// standard simulated PC alike.
TEST(EnablePrivilege, HeldNotHeldAndUnknown) {
#ifndef _WIN32
  bm::testing::SimPC pc;
  bm::testing::SimPC::MakeStandard(pc);
#endif
#ifdef _WIN32
  constexpr uint32_t kNoSuchPrivilege = 1313;  // ERROR_NO_SUCH_PRIVILEGE, worded by the system
  const std::string unknown = SystemMessage(kNoSuchPrivilege);
#else
  const std::string unknown = "A specified privilege does not exist.";
#endif
  struct Case {
    const char* name;
    std::string want;  // empty for success
  } cases[] = {
      {"SeShutdownPrivilege", ""},
      {"SeCreateTokenPrivilege", "this account does not hold SeCreateTokenPrivilege"},
      {"SeNoSuchPrivilege", unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnablePrivilege(c.name).text(), c.want) << c.name;
    EnablePrivilegeQuietly(c.name);  // never reports anything
  }
}

#ifndef _WIN32
TEST(EnablePrivilege, AnswersFromTheSimulatedToken) {
  bm::testing::SimPC pc;
  bm::testing::SimPC::MakeStandard(pc);
  EXPECT_FALSE(EnablePrivilege("SeSystemEnvironmentPrivilege"));
  // Windows takes privilege names in any letter case.
  EXPECT_FALSE(EnablePrivilege("sesystemenvironmentprivilege"));
  std::erase(pc.machine.Privileges, "SeSystemEnvironmentPrivilege");
  pc.Save();
  EXPECT_EQ(EnablePrivilege("SeSystemEnvironmentPrivilege").text(),
            "this account does not hold SeSystemEnvironmentPrivilege");
}
#endif

}  // namespace
}  // namespace bm::winsys
