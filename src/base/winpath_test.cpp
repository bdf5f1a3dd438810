/*
 * Checks joining, cleaning and volume detection on drive, share and relative paths, including ".."
 * at a root and above a relative start.
 */
#include "base/winpath.h"

#include <gtest/gtest.h>

namespace bm::winpath {
namespace {

TEST(WinPath, CleanAndJoin) {
  struct Case {
    const char *a, *b, *joined;
  } cases[] = {
      {"C:\\ProgramData", "Brindlemoor", "C:\\ProgramData\\Brindlemoor"},
      {"D:\\Data\\", "Brindlemoor", "D:\\Data\\Brindlemoor"},
      {"C:/x//y/./z/..", "w", "C:\\x\\y\\w"},
      {"C:\\", "..\\a", "C:\\a"},
      {"\\\\server\\share", "f.txt", "\\\\server\\share\\f.txt"},
      {"rel", "..\\..\\up", "..\\up"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.a, c.b), c.joined) << c.a << " + " << c.b;
  // Clean turns an empty path into ".", while Join of two empty parts stays empty.
  EXPECT_EQ(Clean(""), ".");
  EXPECT_EQ(Clean("C:"), "C:");
  EXPECT_EQ(VolumeName("\\\\srv\\sh\\x"), "\\\\srv\\sh");
  EXPECT_EQ(VolumeName("\\x"), "");
}

}  // namespace
}  // namespace bm::winpath
