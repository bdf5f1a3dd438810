/*
 * Tests the command table by running command lines through runCommand with a Recorder in place of
 * the real commands. The Recorder's lambdas store the name and arguments they receive, so a test
 * can check both the exit code and what reached the command. The last test, left out on Windows,
 * runs the real usbtest from programCommands with standard input and output redirected.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <sstream>

#include "testing/scoped_env.h"

namespace bm::app {
namespace {

using namespace std::chrono_literals;

// Records which command ran with which arguments.
struct Recorder {
  std::string ran;
  std::vector<std::string> args;
  std::chrono::nanoseconds retry{};
  int disk = 0;

  // The lambdas capture this, so the Recorder must outlive the returned Commands and stay at the
  // same address.
  Commands commands() {
    return Commands{
        .peDisk =
            [this](const std::string& t, const std::string& b) {
              return record("pe-disk", {t, b});
            },
        .peReport =
            [this](const std::string& a, const std::string& s, std::chrono::nanoseconds r,
                   const std::string& d) {
              // The wait is not a string, so it is kept beside args; a pe-report therefore leaves
              // three strings there, not four.
              retry = r;
              return record("pe-report", {a, s, d});
            },
        .peNewDisk =
            [this](const std::string& t, const std::string& b, const std::string& c) {
              return record("pe-newdisk", {t, b, c});
            },
        .peHasBackup =
            [this](const std::string& t, const std::string& b) {
              return record("pe-hasbackup", {t, b});
            },
        .peRestore =
            [this](const std::string& j, int n, const std::string& b) {
              disk = n;
              return record("pe-restore", {j, b});
            },
        .usbTest = [this](const std::vector<std::string>& a) { return record("usbtest", a); },
    };
  }
  int record(std::string name, std::vector<std::string> a) {
    ran = std::move(name);
    args = std::move(a);
    // 7 is neither kUsageExit nor an empty optional, so seeing it proves that a command ran and
    // that its exit code came back unchanged.
    return 7;
  }
};

std::optional<int> run(Recorder& r, std::vector<std::string> words) {
  return runCommand(words, r.commands());
}

TEST(Commands, WordIsNormalised) {
  for (const char* word :
       {"pe-disk", "PE-DISK", "-pe-disk", "/pe-disk", "--pe-disk", "/-PE-Disk"}) {
    // A fresh Recorder for each spelling, so a word that fails to match cannot pass on what the
    // previous one left behind.
    Recorder r;
    EXPECT_EQ(run(r, {word, "t.json", "out.cmd"}), 7) << word;
    EXPECT_EQ(r.ran, "pe-disk");
    EXPECT_EQ(r.args, (std::vector<std::string>{"t.json", "out.cmd"}));
  }
}

TEST(Commands, ArgumentCounts) {
  // The words of a command line and the expected result: 2 is kUsageExit, 7 comes from the
  // Recorder, and nullopt means that no command was named. "-" belongs to the last group because
  // it normalises to an empty word.
  struct Case {
    std::vector<std::string> words;
    std::optional<int> code;
  } cases[] = {
      {{"pe-disk", "one"}, 2},
      {{"pe-disk", "a", "b", "c"}, 2},
      {{"pe-report", "a", "b"}, 2},
      {{"pe-report", "a", "b", "1", "d", "e"}, 2},
      {{"pe-newdisk", "a", "b"}, 2},
      {{"pe-newdisk", "a", "b", "c"}, 7},
      {{"pe-hasbackup", "a"}, 2},
      {{"pe-hasbackup", "a", "b"}, 7},
      {{"pe-restore", "a", "x", "b"}, 2},
      {{"pe-restore", "a", "3"}, 2},
      {{"usbtest"}, 7},
      {{"usbtest", "erase", "3", "more"}, 7},
      {{"help"}, std::nullopt},
      {{"help", "pe-disk"}, std::nullopt},
      {{"-"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(run(r, c.words), c.code) << (c.words.empty() ? "(none)" : c.words[0]);
    // The code alone would not show whether the command was called before the count was refused;
    // an empty ran does.
    if (c.code == 2) {
      EXPECT_EQ(r.ran, "") << "a command ran despite a bad count";
    }
  }
}

TEST(Commands, ReportSecondsAndDisk) {
  Recorder r;
  ASSERT_EQ(run(r, {"pe-report", "addr.txt", "setup", "30"}), 7);
  // With three words the disk argument still arrives, as an empty string.
  EXPECT_EQ(r.args, (std::vector<std::string>{"addr.txt", "setup", ""}));
  EXPECT_EQ(r.retry, 30s);
  ASSERT_EQ(run(r, {"pe-report", "addr.txt", "setup", "soon", "Disk 0"}), 7);
  EXPECT_EQ(r.args[2], "Disk 0");
  // The first run left 30s here, so 0s shows that "soon" was passed on as a zero wait.
  EXPECT_EQ(r.retry, 0s);
  // Parsing must use up the whole text: "1.5" stops at the point, "0x10" at the x and "3 " at the
  // space, while " 3" fails at once because from_chars skips no blanks.
  for (const char* bad : {"1.5", " 3", "3 ", "+-3", "0x10", ""}) {
    run(r, {"pe-report", "a", "b", bad});
    EXPECT_EQ(r.retry, 0s) << bad;
  }
  run(r, {"pe-report", "a", "b", "+12"});
  EXPECT_EQ(r.retry, 12s);
  // Far more seconds than a duration holds: the longest wait, not a wrapped one.
  run(r, {"pe-report", "a", "b", "9223372036854775807"});
  EXPECT_EQ(r.retry, std::chrono::nanoseconds::max());

  ASSERT_EQ(run(r, {"pe-restore", "backup.json", "3", "out.cmd"}), 7);
  EXPECT_EQ(r.disk, 3);
  // The disk number travels as an int, so only the two paths are left in args.
  EXPECT_EQ(r.args, (std::vector<std::string>{"backup.json", "out.cmd"}));
}

TEST(Commands, UsbTestGetsEveryWord) {
  Recorder r;
  run(r, {"USBTEST"});
  EXPECT_EQ(r.ran, "usbtest");
  // usbtest has no count check, so even an empty list is handed on.
  EXPECT_TRUE(r.args.empty());
  run(r, {"usbtest", "erase", "2"});
  EXPECT_EQ(r.args, (std::vector<std::string>{"erase", "2"}));
}

#ifndef _WIN32
// The Windows build's stick test attaches a console and waits on its CONIN$.
TEST(Commands, TheProgramsUsbtestRunsTheStickTest) {
  Commands program = programCommands();
  std::vector<std::string> words{"usbtest", "erase", "2"};
  bm::testing::ScopedEnv no_pc("BRINDLEMOOR_SIM", std::nullopt);  // no PC: not elevated
  // An empty stream is at its end at once, so a read from std::cin for the closing Enter returns
  // instead of hanging the test.
  std::istringstream no_answer;
  std::streambuf* typed = std::cin.rdbuf(no_answer.rdbuf());
  ::testing::internal::CaptureStdout();
  // EXPECT rather than ASSERT, because a failure must not return before the capture is ended and
  // std::cin is restored.
  EXPECT_EQ(runCommand(words, program), 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  // std::cin outlives this test, so it must get its own buffer back before no_answer is destroyed.
  std::cin.rdbuf(typed);
  EXPECT_TRUE(out.starts_with("Brindlemoor 1.0.0 USB test, ")) << out;
  EXPECT_TRUE(out.ends_with("\nRun it as administrator.\nPress Enter to close.\n")) << out;
}
#endif

}  // namespace
}  // namespace bm::app
