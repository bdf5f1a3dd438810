// The portable pieces of starting a child: its quoted command line and its
// environment. Running children is tested through PowerShell.

#include "winsys/process.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#endif

namespace bm::winsys {
namespace {

TEST(WindowsCommandLine, QuotesByCommandLineToArgvRules) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"two words", "\"two words\""},
      {"", "\"\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\no\\spaces\\", "C:\\no\\spaces\\"},
      {"C:\\with space\\", "\"C:\\with space\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"x\\\\y z", "\"x\\\\y z\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsCommandLine("C:\\p.exe", {c.arg}), "C:\\p.exe " + c.quoted) << c.arg;
  }
  EXPECT_EQ(WindowsCommandLine("C:\\Program Files\\t.exe", {"-a", "b"}),
            "\"C:\\Program Files\\t.exe\" -a b");
}

TEST(MergeEnv, ExtrasFollowAndReplaceEarlierEntries) {
  std::vector<std::string> base = {"A=1", "Path=C:\\x", "=C:=C:\\dir", "B=2"};
  EXPECT_EQ(
      MergeEnv(base, {"PATH=C:\\y", "BM_ISO=D:\\x.iso"}, true),
      (std::vector<std::string>{"A=1", "=C:=C:\\dir", "B=2", "PATH=C:\\y", "BM_ISO=D:\\x.iso"}));
  EXPECT_EQ(MergeEnv(base, {"PATH=C:\\y"}, false),
            (std::vector<std::string>{"A=1", "Path=C:\\x", "=C:=C:\\dir", "B=2", "PATH=C:\\y"}));
  EXPECT_EQ(MergeEnv(base, {"C=3", "A=4", "C=5"}, false),
            (std::vector<std::string>{"Path=C:\\x", "=C:=C:\\dir", "B=2", "A=4", "C=5"}));
  EXPECT_EQ(MergeEnv(base, {}, true), base);
}

TEST(KillWithMe, TiesAProcessOrSaysWhyNot) {
#ifdef _WIN32
  // A process that does not exist: the failing step's own Windows error.
  Error missing = KillWithMe(0);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.text().empty());
  // This test process itself: when it ends, the job goes with it.
  Error self = KillWithMe(static_cast<uint32_t>(_getpid()));
  if (self) GTEST_SKIP() << "job objects are not available here: " << self.text();
#else
  Error e = KillWithMe(1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "tying a process to this program is not supported here");
#endif
}

}  // namespace
}  // namespace bm::winsys
