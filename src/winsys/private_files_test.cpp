#include "winsys/private_files.h"

#include <gtest/gtest.h>

namespace bm::winsys {
namespace {

TEST(PrivateFiles, PathTexts) {
  struct Case {
    const char* path;
    const char* dir;
  };
  // Paths with a drive letter are Windows paths in both builds.
  for (const Case& c :
       {Case{"C:\\ProgramData\\Brindlemoor\\state.json", "C:\\ProgramData\\Brindlemoor"},
        Case{"C:\\state.json", "C:\\"}, Case{"C:/x/y", "C:/x"}, Case{"state.json", ""}}) {
    EXPECT_EQ(DirOf(c.path), c.dir) << c.path;
  }
  EXPECT_EQ(JoinPath("C:\\ProgramData", "Brindlemoor"), "C:\\ProgramData\\Brindlemoor");
  EXPECT_EQ(JoinPath("C:\\", "x"), "C:\\x");
  EXPECT_EQ(JoinPath("", "x"), "x");
#ifndef _WIN32
  // Host paths of the Linux build: a backslash is part of a name there.
  EXPECT_EQ(DirOf("/tmp/a\\b"), "/tmp");
  EXPECT_EQ(DirOf("/x"), "/");
  EXPECT_EQ(JoinPath("/tmp", "a"), "/tmp/a");
  EXPECT_EQ(JoinPath("/tmp/", "a"), "/tmp/a");
#endif
}

}  // namespace
}  // namespace bm::winsys
