// The process's error mode as main sets it: a drive without a medium fails
// the call instead of asking a person, here and in the children it starts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/start.h"
#include "base/context.h"
#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/process.h"

namespace bm::app {
namespace {

constexpr char kChildRole[] = "BM_ERROR_MODE_CHILD";
// The child's exit code is this plus its error mode, so that a child that
// never got here (exit code 0 or 1) is told apart.
constexpr uint32_t kModeBase = 100;

TEST(CriticalErrors, FailQuietlyHereAndInTheChildren) {
  // The child's part: its error mode is its exit code.
  if (std::getenv(kChildRole)) std::_Exit(static_cast<int>(kModeBase + GetErrorMode()));

  const UINT before = SetErrorMode(0);
  failCriticalErrorsQuietly();
  EXPECT_EQ(GetErrorMode() & SEM_FAILCRITICALERRORS, static_cast<UINT>(SEM_FAILCRITICALERRORS));

  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  winsys::Command child;
  child.program = FromWide(self);
  child.args = {"--gtest_filter=CriticalErrors.FailQuietlyHereAndInTheChildren"};
  child.extra_env = std::vector<std::string>{std::string(kChildRole) + "=1"};
  winsys::RunResult run = winsys::Run(Context::Background(), winsys::HiddenCmd(child));
  SetErrorMode(before);
  ASSERT_TRUE(run.exit_code) << run.error.text();
  ASSERT_GE(*run.exit_code, kModeBase) << run.out << run.err;
  EXPECT_EQ((*run.exit_code - kModeBase) & SEM_FAILCRITICALERRORS, 1u);
}

}  // namespace
}  // namespace bm::app
