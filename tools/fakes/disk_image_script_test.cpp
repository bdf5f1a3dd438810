// The fake PowerShell's ISO scripts: attaching reads a file of 4 GiB and
// more, which xorriso records in several extents, and the editions script
// reads the same facts from a real WIM as from a bare description.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/pc/iso_scripts.h"
#include "base/context.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "testing/windows_iso.h"
#include "winsys/powershell.h"
#include "winsys/process.h"

namespace bm::testing {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

class DiskImageScripts : public ::testing::Test {
 protected:
  void SetUp() override { SimPC::MakeStandard(pc_); }

  // Runs a script of the program with one outside value; returns its reply line.
  std::string script(std::string_view text, const std::string& env) {
    auto r = winsys::PowerShell(Context::Background(),
                                std::string(winsys::kScriptStart) + std::string(text), {{env}});
    EXPECT_TRUE(r.error.ok()) << r.error.text() << "\n" << r.output;
    return winsys::ReplyLine(r.output, {"JSON "});
  }
  // Attaches the ISO at the Windows path; returns its root ("D:\\").
  std::string attach(const std::string& iso) {
    std::string reply = script(app::kMountScript, "BM_ISO=" + iso);
    EXPECT_EQ(reply.substr(0, 16), R"(JSON {"Letter":")") << reply;
    return reply.size() > 16 ? reply.substr(16, 1) + ":\\" : "";
  }

  SimPC pc_;
};

TEST_F(DiskImageScripts, AFileOf4GiBAndMoreIsReadFromAllItsExtents) {
  // Just over 4 GiB, the least that takes a second extent; marks at its start,
  // across the end of the first extent (4 GiB - 2 KiB) and at its end.
  constexpr int64_t kSize = (int64_t{4} << 30) + 3000;
  TempDir tree;
  fs::path big = tree / "sources/Install.WIM";
  fs::create_directories(big.parent_path());
  std::ofstream(big, std::ios::binary).close();
  fs::resize_file(big, kSize);
  {
    std::fstream f(big, std::ios::binary | std::ios::in | std::ios::out);
    for (int64_t at : {int64_t{0}, (int64_t{4} << 30) - 2048 - 3, kSize - 4}) {
      f.seekp(at);
      f.write("MARK", 4);
    }
    ASSERT_TRUE(f.flush());
  }
  tree.Write("setup.exe", "MZ");
  const std::string iso = "C:\\Users\\ada\\Downloads\\large.iso";
  WriteISO(pc_.Host(iso), tree.path(), "LARGE");
  ASSERT_GT(fs::file_size(pc_.Host(iso)), uintmax_t(kSize));

  const std::string drive = attach(iso);
  ASSERT_FALSE(drive.empty());
  fs::path root = pc_.Host(drive);
  fs::path got = root / "sources/Install.WIM";
  ASSERT_TRUE(fs::exists(got));
  EXPECT_EQ(fs::file_size(got), uintmax_t(kSize));
  winsys::RunResult cmp = winsys::Run(
      Context::Background(),
      {.program = "/usr/bin/cmp", .args = {big.string(), got.string()}, .extra_env = {}});
  EXPECT_TRUE(cmp.error.ok()) << cmp.out << cmp.err;
  EXPECT_EQ(ReadFile(root / "setup.exe"), "MZ");
}

TEST_F(DiskImageScripts, TheEditionsOfARealImageAreThoseOfItsDescription) {
  const std::vector<WimImage> images = {
      WimImage{.name = "Windows 11 Home & Co",
               .editionId = "Core",
               .languages = {"de-DE", "en-US"},
               .defaultLanguage = "de-DE"},
      WimImage{.arch = 12, .languages = {"en-GB"}, .build = 22631, .spBuild = 4460}};
  const std::string iso = "C:\\Users\\ada\\Downloads\\win.iso";
  WriteWindowsISO(pc_.Host(iso), {.images = images});
  const std::string drive = attach(iso);
  ASSERT_FALSE(drive.empty());
  pc_.WriteFile("C:\\described.wim", WimFile(images));

  std::string real = script(app::kEditionsScript, "BM_WIM=" + drive + "sources\\install.wim");
  EXPECT_EQ(real,
            R"(JSON {"Editions":[{"Index":1,"EditionID":"Core","Name":"Windows 11 Home & Co",)"
            R"x("Language":"de-DE (Default)","Arch":9,"Version":"10.0.26100.1742"},)x"
            R"({"Index":2,"EditionID":"Professional","Name":"Windows 11 Pro","Language":"en-GB",)"
            R"("Arch":12,"Version":"10.0.22631.4460"}]})");
  EXPECT_EQ(real, script(app::kEditionsScript, "BM_WIM=C:\\described.wim"));
}

#endif

}  // namespace
}  // namespace bm::testing
