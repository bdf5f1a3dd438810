/*
 * Checks the data folder and state file paths with ProgramData empty, unset and set. A trailing
 * backslash must not be doubled.
 */
#include "app/paths.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace bm::app {
namespace {

TEST(Paths, DataDirFromProgramData) {
  EXPECT_EQ(dataDirFrom(""), "C:\\ProgramData\\Brindlemoor");
  EXPECT_EQ(dataDirFrom("D:\\Data\\"), "D:\\Data\\Brindlemoor");
}

TEST(Paths, StatePathFollowsTheEnvironment) {
  {
    // The block ends this override before the next begins.
    testing::ScopedEnv none("ProgramData", std::nullopt);
    EXPECT_EQ(statePath(), "C:\\ProgramData\\Brindlemoor\\state.json");
  }
  testing::ScopedEnv other("ProgramData", "E:\\PD");
  EXPECT_EQ(statePath(), "E:\\PD\\Brindlemoor\\state.json");
}

}  // namespace
}  // namespace bm::app
