// PowerShell scripts run through the fake powershell.exe, placed where the
// program looks for the real one.

#include "winsys/powershell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/context.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "winsys/process.h"

namespace bm::winsys {
namespace {

using bm::testing::U8;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ScopedEnv;

#ifdef _WIN32
constexpr const char* kFake = "/bin/fakes/powershell.exe";
#else
constexpr const char* kFake = "/bin/fakes/powershell";
#endif

// Puts the fake program at the path where PowerShell() looks, so the tests go through the real
// command line, pipes and exit status. Off Windows that path lies in a temporary folder standing
// for the PC's drives, which BRINDLEMOOR_SIM names.
class PowerShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path fake = fs::path(BM_BINARY_DIR) / fs::path(kFake).relative_path();
    ASSERT_TRUE(fs::exists(fake)) << fake << " is not built";
#ifdef _WIN32
    fs::path target = fs::path(System32("WindowsPowerShell\\v1.0\\powershell.exe"));
#else
    fs::path target = sim_ / "drives/C/Windows/System32/WindowsPowerShell/v1.0/powershell.exe";
#endif
    fs::create_directories(target.parent_path());
    fs::copy_file(fake, target, fs::copy_options::overwrite_existing);
  }

  testing::TempDir sim_;
  // Declared after sim_ because its value is that folder's path.
  ScopedEnv sim_env_{"BRINDLEMOOR_SIM", U8(sim_.path())};
};

TEST_F(PowerShellTest, ScriptTextArrivesUnchanged) {
  // Latin-1, a character above U+FFFF (a surrogate pair) and an escaped quote.
  ScriptResult r = PowerShell(Context::Background(),
                              "[Console]::OutputEncoding = [Text.Encoding]::UTF8\n"
                              "Write-Output 'D:\\Downloads\\Grüße ä \xF0\x9F\x98\x80 it''s'\n");
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  // The doubled quote inside the single-quoted string is one quote in the output, and Write-Output
  // ends its line with CR LF.
  EXPECT_EQ(r.output, "D:\\Downloads\\Grüße ä \xF0\x9F\x98\x80 it's\r\n");
}

TEST_F(PowerShellTest, EnvironmentIsInheritedOrExtended) {
  ScopedEnv parent("BM_TEST_PARENT", "from the parent");
  // Unset in the parent, so the second Write-Output adds no line at all unless a case passes the
  // variable.
  ScopedEnv iso("BM_ISO", std::nullopt);
  const char* script = "Write-Output $env:BM_TEST_PARENT\nWrite-Output $env:BM_ISO\n";
  // No list and an empty list both leave the inherited environment as it is. A name given again in
  // the list wins over the inherited value.
  struct Case {
    std::optional<std::vector<std::string>> extra;
    std::string want;
  } cases[] = {
      {std::nullopt, "from the parent\r\n"},
      {std::vector<std::string>{}, "from the parent\r\n"},
      {std::vector<std::string>{"BM_ISO=D:\\x.iso"}, "from the parent\r\nD:\\x.iso\r\n"},
      {std::vector<std::string>{"BM_TEST_PARENT=replaced"}, "replaced\r\n"},
  };
  for (const auto& c : cases) {
    ScriptResult r = PowerShell(Context::Background(), script, c.extra);
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.output, c.want);
  }
}

TEST_F(PowerShellTest, DeadlineKillsTheChildAndKeepsItsOutput) {
  // The script would sleep for 60 s. The 45 s bound below is shorter than that, yet leaves a slow
  // machine ample time beyond the 3 s deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  auto start = Context::Clock::now();
  ScriptResult r = PowerShell(ctx,
                              "Write-Output 'before'\n"
                              "[Console]::Error.WriteLine('waiting')\n"
                              "Start-Sleep -Seconds 60\n"
                              "Write-Output 'after'\n");
  cancel();
  EXPECT_LT(Context::Clock::now() - start, 45s) << "the child was not killed";
  EXPECT_EQ(r.output, "before\r\n");
  EXPECT_TRUE(r.error.Is(DeadlineExceeded)) << r.error.text();
  // After the cause come the trimmed standard output and the trimmed standard error, parted by a
  // blank.
  EXPECT_EQ(r.error.text(), "powershell: context deadline exceeded: before waiting");

  auto [done, cancel_done] = WithCancel(Context::Background());
  // Cancelled before the call, so the script must not get to print anything.
  cancel_done();
  ScriptResult early = PowerShell(done, "Write-Output 'never'\n");
  EXPECT_EQ(early.output, "");
  EXPECT_TRUE(early.error.Is(Canceled)) << early.error.text();
  // Both streams are empty: one blank follows the colon and the other would have parted the two
  // texts.
  EXPECT_EQ(early.error.text(), "powershell: context canceled:  ");
}

TEST_F(PowerShellTest, FailureCarriesStatusOutputAndErrors) {
  ScriptResult r = PowerShell(Context::Background(),
                              "$ErrorActionPreference = 'Stop'\n"
                              "Write-Output '  partial  '\n"
                              "[Console]::Error.WriteLine('it broke')\n"
                              "exit 3\n"
                              "Write-Output 'unreached'\n");
  // The result keeps the output's own blanks and line end; only the copy in the error text is
  // trimmed.
  EXPECT_EQ(r.output, "  partial  \r\n");
  EXPECT_EQ(r.error.text(), "powershell: exit status 3: partial it broke");

  // The fake refuses statements it does not know, so a test script cannot pass by having a line
  // ignored.
  ScriptResult unknown = PowerShell(Context::Background(), "Get-Disk\n");
  EXPECT_EQ(unknown.error.text(),
            "powershell: exit status 1:  powershell (fake): unsupported statement: Get-Disk");
}

TEST_F(PowerShellTest, MissingProgramIsAnError) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows folder cannot be moved";
#endif
  testing::TempDir empty;
  // Hides the fixture's folder behind an empty one, so there is no program to start.
  ScopedEnv sim("BRINDLEMOOR_SIM", U8(empty.path()));
  ScriptResult r = PowerShell(Context::Background(), "Write-Output 'x'\n");
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(r.error.text().starts_with("powershell: starting ")) << r.error.text();
}

TEST_F(PowerShellTest, LargeOutputOnBothStreamsDoesNotBlock) {
  // Far more than a pipe holds, on standard error first: a runner that read
  // standard output alone would wait forever.
  ScriptResult r = PowerShell(Context::Background(),
                              "[Console]::Error.WriteLine('e' * 3000000)\n"
                              "Write-Output ('0123456789' * 500000)\n"
                              "exit 2\n");
  // Ten digits 500000 times make 5000000 bytes, and CR LF adds two. The error text is cut so that
  // a failure does not print megabytes.
  ASSERT_EQ(r.output.size(), 5000002u) << r.error.text().substr(0, 300);
  // Starts twelve bytes before the end: the last ten digits and the CR LF.
  EXPECT_EQ(r.output.substr(4999990), "0123456789\r\n");
  // The lengths are the fixed beginning, the output without its CR LF, one blank, and the error
  // stream without its line end.
  EXPECT_EQ(r.error.text().size(),
            std::string("powershell: exit status 2: ").size() + 5000000 + 1 + 3000000);
}

TEST(PowerShellArgs, SwitchesThenUTF16LEBase64) {
  // The letter and the surrogate pair are the bytes 61 00 3D D8 00 DE in little-endian order; six
  // bytes fill two Base64 groups, so there is no padding.
  EXPECT_EQ(
      PowerShellArgs("a\xF0\x9F\x98\x80"),
      (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                "Bypass", "-EncodedCommand", "YQA92ADe"}));
}

TEST(System32, FindsToolsInTheWindowsFolder) {
#ifdef _WIN32
  std::string path = System32("WindowsPowerShell\\v1.0\\powershell.exe");
  // A colon at index 1 means that the path starts with a drive letter.
  EXPECT_EQ(path.find(":\\"), 1u) << path;
  EXPECT_TRUE(path.ends_with("\\System32\\WindowsPowerShell\\v1.0\\powershell.exe")) << path;
#else
  {
    // With the variable set, the drive becomes a folder below it and the backslashes become
    // slashes.
    ScopedEnv sim("BRINDLEMOOR_SIM", "/sim");
    EXPECT_EQ(System32("WindowsPowerShell\\v1.0\\powershell.exe"),
              "/sim/drives/C/Windows/System32/WindowsPowerShell/v1.0/powershell.exe");
  }
  // Without it the result is a relative path.
  ScopedEnv none("BRINDLEMOOR_SIM", std::nullopt);
  EXPECT_EQ(System32("netsh.exe"), "System32/netsh.exe");
#endif
}

TEST(ReplyLine, FindsTheFirstTrimmedLineWithAPrefix) {
  const std::vector<std::string> json = {"JSON "};
  struct Case {
    std::string output, want;
  } cases[] = {
      {"noise\n  JSON {\"a\":1}\r\nmore\n", "JSON {\"a\":1}"},
      {"JSON {\"a\":1}", "JSON {\"a\":1}"},
      {"json {\"a\":1}\n", ""},
      {"xJSON {\"a\":1}\n", ""},
      {"JSON {\"first\":1}\nJSON {\"second\":2}\n", "JSON {\"first\":1}"},
      {"line one\rstill line one JSON {}", ""},
      {"", ""},
      {"JSON\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyLine(c.output, json), c.want) << c.output;
  // The order of the output decides, not the order of the prefixes.
  EXPECT_EQ(ReplyLine("B: 2\nA: 1\n", {"A: ", "B: "}), "B: 2");
}

}  // namespace
}  // namespace bm::winsys
