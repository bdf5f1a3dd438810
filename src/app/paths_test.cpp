#include "app/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace bm::app {
namespace {

TEST(Paths, DataDirFromProgramData) {
  EXPECT_EQ(dataDirFrom(""), "C:\\ProgramData\\Brindlemoor");
  EXPECT_EQ(dataDirFrom("D:\\Data\\"), "D:\\Data\\Brindlemoor");
}

TEST(Paths, StatePathFollowsTheEnvironment) {
#ifdef _WIN32
  _putenv_s("ProgramData", "");
#else
  unsetenv("ProgramData");
#endif
  EXPECT_EQ(statePath(), "C:\\ProgramData\\Brindlemoor\\state.json");
#ifdef _WIN32
  _putenv_s("ProgramData", "E:\\PD");
#else
  setenv("ProgramData", "E:\\PD", 1);
#endif
  EXPECT_EQ(statePath(), "E:\\PD\\Brindlemoor\\state.json");
}

}  // namespace
}  // namespace bm::app
