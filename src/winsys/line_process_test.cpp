// The line-by-line reading of a child's output, with the fake imaging tool
// as the child.

#include "winsys/line_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"

namespace bm::winsys {
namespace {

class LineProcessTest : public ::testing::Test {
 protected:
  // Starts the fake tool with the script.
  std::unique_ptr<LineProcess> start(const Context& ctx, const std::string& script,
                                     size_t max_line = 65536) {
    script_env_.emplace("BM_FAKE_MARROWBY", testing::U8(dir_.Write("script", script)));
    Command cmd;
    cmd.program = testing::U8(testing::FakeTool("marrowby"));
    cmd.args = {"capture-file", "x"};
    auto p = LineProcess::Start(ctx, cmd, max_line);
    EXPECT_TRUE(p) << p.error().text();
    return p ? std::move(*p) : nullptr;
  }
  static std::vector<std::string> readAll(LineProcess& p) {
    std::vector<std::string> lines;
    for (;;) {
      auto line = p.ReadLine();
      EXPECT_TRUE(line) << line.error().text();
      if (!line || !*line) return lines;
      lines.push_back(**line);
    }
  }
  testing::TempDir dir_;
  std::optional<testing::ScopedEnv> script_env_;
};

TEST_F(LineProcessTest, LinesComeInOrderWithTheExitStatus) {
  // Far more on standard error than a pipe holds: it must not stop the child.
  std::string script;
  for (int i = 0; i < 3000; i++) script += "err " + std::string(100, 'e') + "\n";
  // A script line ended by CR LF prints its CR before the line feed.
  script += "say first\nsay  second with blanks \nsay\nsay {args}\r\nexit 3\n";
  auto p = start(Context::Background(), script);
  ASSERT_TRUE(p);
  EXPECT_NE(p->Pid(), 0u);
#ifdef _WIN32
  // Standard output in text mode puts a CR before every line feed, so each
  // line ends in CR LF and the script's own CR stays in the line.
  const std::string last = "capture-file|x\r";
#else
  const std::string last = "capture-file|x";
#endif
  EXPECT_EQ(readAll(*p), (std::vector<std::string>{"first", " second with blanks ", "", last}));
  RunResult r = p->Wait();
  EXPECT_EQ(r.error.text(), "exit status 3");
  EXPECT_EQ(r.exit_code, 3u);
}

TEST_F(LineProcessTest, ALineIsReadWhileTheChildStillRunsAndACancelEndsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = start(ctx, "say started\nsleep 600000\nsay never\n");
  ASSERT_TRUE(p);
  auto first = p->ReadLine();
  ASSERT_TRUE(first && *first) << "the first line came only at the end";
  EXPECT_EQ(**first, "started");
  cancel();
  auto end = p->ReadLine();
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_FALSE(*end) << **end;
  RunResult r = p->Wait();
  EXPECT_TRUE(r.error.Is(ctx.Err())) << r.error.text();
  EXPECT_FALSE(r.exit_code);
}

TEST_F(LineProcessTest, ALineOverTheLimitEndsTheReadingAndTheChild) {
  auto p = start(Context::Background(),
                 "say short\nsay " + std::string(101, 'x') + "\nsleep 600000\n", 100);
  ASSERT_TRUE(p);
  auto first = p->ReadLine();
  ASSERT_TRUE(first && *first);
  auto second = p->ReadLine();
  ASSERT_FALSE(second) << "a line of 101 bytes was read with a limit of 100";
  EXPECT_EQ(second.error().text(), "a line of the output is longer than 100 bytes");
  RunResult r = p->Wait();
  EXPECT_EQ(r.error.text(), second.error().text());
  // Exactly the limit is still a line.
  auto at_limit = start(Context::Background(), "say " + std::string(100, 'y') + "\n", 100);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(readAll(*at_limit), std::vector<std::string>{std::string(100, 'y')});
  EXPECT_FALSE(at_limit->Wait().error);
}

TEST_F(LineProcessTest, AChildThatDoesNotStartIsAnError) {
  Command cmd;
  cmd.program = testing::U8(dir_ / "missing");
  auto p = LineProcess::Start(Context::Background(), cmd, 100);
  EXPECT_FALSE(p);
}

}  // namespace
}  // namespace bm::winsys
