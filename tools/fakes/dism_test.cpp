// The fake dism.exe splits a real WIM into parts that wimlib-imagex reads
// back whole, and refuses any other command.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "winsys/process.h"

namespace bm::testing {
namespace {

namespace fs = std::filesystem;

// Both the fake and the host's own wimlib-imagex go through here, so a test checks either one the
// same way: error first, then the captured output.
winsys::RunResult run(const std::string& program, std::vector<std::string> args) {
  return winsys::Run(
      Context::Background(),
      winsys::HiddenCmd({.program = program, .args = std::move(args), .extra_env = {}}));
}

// GoogleTest builds a new fixture for each test, so every test gets its own simulated PC and
// cannot see files that another one left on D: or E:.
class DismTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimPC::MakeStandard(pc_);
    pc_.InstallTool("dism", "dism.exe");
  }
  winsys::RunResult dism(std::vector<std::string> args) {
    return run(winsys::System32("dism.exe"), std::move(args));
  }
  SimPC pc_;
};

#ifndef _WIN32

// Bytes that do not compress, so that a small image still needs several parts.
std::string noise(size_t n, unsigned seed) {
  // The seed fixes the sequence, so calling noise again with the same size and seed gives the same
  // bytes. The test uses this to rebuild the expected contents at the end instead of keeping them.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(DismTest, SplitsAnImageIntoPartsThatReadBackWhole) {
  TempDir tree;
  tree.Write("a.bin", noise(1500000, 1));
  // The seed must differ from that of a.bin: a WIM stores identical files once, which would halve
  // the image and leave fewer parts.
  tree.Write("sub/b.bin", noise(1500000, 2));
  tree.Write("sub/c.txt", "small");
  fs::path wim = pc_.Host("D:\\sources\\install.wim");
  fs::create_directories(wim.parent_path());
  auto captured = run("/usr/bin/wimlib-imagex", {"capture", tree.path().string(), wim.string(),
                                                 "Windows", "--compress=none"});
  ASSERT_TRUE(captured.error.ok()) << captured.err;
  // The fake passes the part's path on to wimlib-imagex without creating folders, so the target
  // folder has to be there first.
  fs::create_directories(pc_.Host("E:\\sources"));

  // The switches are in mixed letter case on purpose, while their order is the one the fake
  // insists on. A part size of 1 is less than either noise file, which forces the split.
  auto r = dism({"/english", "/SPLIT-IMAGE", "/imagefile:D:\\sources\\install.wim",
                 "/SwmFile:E:\\sources\\install.swm", "/FileSize:1"});
  ASSERT_TRUE(r.error.ok()) << r.out;
  EXPECT_NE(r.out.find("The operation completed successfully."), std::string::npos);
  std::vector<std::string> parts = FileNames(pc_.Host("E:\\sources"));
  // Stops the test before parts[0] and parts[1] could be read out of range. The two names rely on
  // a sorted list, where "install.swm" precedes "install2.swm" because '.' sorts before '2'.
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(parts[0], "install.swm");
  EXPECT_EQ(parts[1], "install2.swm");

  TempDir out;
  fs::path first = pc_.Host("E:\\sources\\install.swm");
  // The first part holds only some of the data, so --ref names the pattern that finds the others.
  // The "1" picks the only image captured above.
  auto applied =
      run("/usr/bin/wimlib-imagex", {"apply", first.string(), "1", (out / "x").string(),
                                     "--ref=" + (first.parent_path() / "install*.swm").string()});
  ASSERT_TRUE(applied.error.ok()) << applied.err;
  EXPECT_EQ(ReadFile(out / "x/a.bin"), noise(1500000, 1));
  EXPECT_EQ(ReadFile(out / "x/sub/b.bin"), noise(1500000, 2));
  EXPECT_EQ(ReadFile(out / "x/sub/c.txt"), "small");
}

TEST_F(DismTest, AMissingImageFailsWithTheSystemsMessage) {
  auto r = dism({"/English", "/Split-Image", "/ImageFile:D:\\none.wim", "/SWMFile:D:\\x.swm",
                 "/FileSize:3800"});
  // Status 2 is kept for a missing image; the fake's other failures give 1. The size 3800 is
  // valid, so the command gets past the argument checks and stops at the file check, before any
  // part is written.
  EXPECT_EQ(r.error.text(), "exit status 2");
  EXPECT_NE(r.out.find("The system cannot find the file specified."), std::string::npos);
  EXPECT_FALSE(fs::exists(pc_.Host("D:\\x.swm")));
}

#endif

// Stays outside the platform guard because the Windows build refuses these commands too, also with
// status 1 and an "Error: " line.
TEST_F(DismTest, RefusesEveryOtherCommand) {
  pc_.WriteFile("D:\\install.wim", "not looked at");
  // The image exists, so no refusal here can come from a missing file. The fake wants exactly five
  // arguments in fixed positions: swapping /SWMFile and /ImageFile fails although both are
  // present, "38x0" fails the digit check, and a sixth argument fails the count.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"/English", "/Get-ImageInfo", "/ImageFile:D:\\install.wim"},
      {"/Split-Image", "/ImageFile:D:\\install.wim", "/SWMFile:D:\\x.swm", "/FileSize:3800"},
      {"/English", "/Split-Image", "/ImageFile:D:\\install.wim", "/SWMFile:D:\\x.swm",
       "/FileSize:38x0"},
      {"/English", "/Split-Image", "/ImageFile:D:\\install.wim", "/SWMFile:D:\\x.swm"},
      {"/English", "/Split-Image", "/SWMFile:D:\\x.swm", "/ImageFile:D:\\install.wim",
       "/FileSize:3800"},
      {"/English", "/Split-Image", "/ImageFile:D:\\install.wim", "/SWMFile:D:\\x.swm",
       "/FileSize:3800", "/CheckIntegrity"},
  };
  for (const auto& args : cases) {
    auto r = dism(args);
    EXPECT_EQ(r.error.text(), "exit status 1") << r.out;
    EXPECT_NE(r.out.find("Error: "), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(pc_.Host("D:\\x.swm")));
}

}  // namespace
}  // namespace bm::testing
