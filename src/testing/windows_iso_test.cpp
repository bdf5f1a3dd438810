// The test ISO is laid out as a Windows ISO, and its WIMs are real ones that
// wimlib-imagex reads and verifies, with the edition facts asked for.

#include "testing/windows_iso.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "testing/temp_dir.h"
#include "winsys/process.h"

namespace bm::testing {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

std::string run(const std::string& program, std::vector<std::string> args) {
  winsys::RunResult r = winsys::Run(Context::Background(),
                                    {.program = program, .args = std::move(args), .extra_env = {}});
  EXPECT_TRUE(r.error.ok()) << program << ": " << r.error.text() << "\n" << r.err << r.out;
  return r.out;
}

// The ISO's tree as xorriso reads it back.
fs::path extract(const fs::path& iso, const fs::path& to) {
  run("/usr/bin/xorriso", {"-osirrox", "on", "-indev", iso.string(), "-extract", "/", to.string()});
  return to;
}

TEST(WindowsISOFile, HoldsABootLoaderAndRealImagesWithTheirEditions) {
  TempDir dir;
  WindowsISO media{.images = {WimImage{.name = "Windows 11 Home",
                                       .editionId = "Core",
                                       .languages = {"de-DE", "en-US"},
                                       .defaultLanguage = "de-DE"},
                              WimImage{.arch = 12, .build = 22631, .spBuild = 4460}},
                   .size = int64_t{1} << 30};
  WriteWindowsISO(dir / "win.iso", media);
  EXPECT_EQ(fs::file_size(dir / "win.iso"), uintmax_t{1} << 30);
  fs::path root = extract(dir / "win.iso", dir / "root");

  for (const char* f : {"setup.exe", "efi/boot/bootx64.efi", "boot/bcd", "boot/boot.sdi",
                        "sources/boot.wim", "sources/install.wim"})
    EXPECT_TRUE(fs::is_regular_file(root / f)) << f;
  EXPECT_EQ(ReadFile(root / kIsoBootLoader).substr(0, 2), "MZ");
  const uintmax_t size = fs::file_size(root / "sources/install.wim");
  EXPECT_GT(size, 10'000'000u);
  EXPECT_LT(size, 100'000'000u);

  const std::string wim = (root / "sources/install.wim").string();
  run("/usr/bin/wimlib-imagex", {"verify", wim});
  std::string info = run("/usr/bin/wimlib-imagex", {"info", wim});
  for (const char* want :
       {"Image Count:    2", "Compression:    LZX", "Name:                   Windows 11 Home",
        "Edition ID:             Core", "Languages:              de-DE en-US",
        "Default Language:       de-DE", "Architecture:           x86_64",
        "Name:                   Windows 11 Pro", "Architecture:           ARM64",
        "Build:                  22631", "Service Pack Build:     4460"})
    EXPECT_NE(info.find(want), std::string::npos) << want << " in\n" << info;
  std::string files = run("/usr/bin/wimlib-imagex", {"dir", wim, "1"});
  EXPECT_NE(files.find("/Windows/System32/ntoskrnl.exe"), std::string::npos) << files;

  std::string boot = run("/usr/bin/wimlib-imagex", {"info", (root / "sources/boot.wim").string()});
  EXPECT_NE(boot.find("Boot Index:     1"), std::string::npos) << boot;
}

TEST(WindowsISOFile, AnESDIsOfSolidResourcesAndNamesStayUnique) {
  TempDir dir;
  WriteWindowsISO(dir / "win.iso", {.images = {WimImage{}, WimImage{.editionId = "ProfessionalN"}},
                                    .install = InstallImage::Esd});
  fs::path root = extract(dir / "win.iso", dir / "root");
  EXPECT_FALSE(fs::exists(root / "sources/install.wim"));
  const std::string esd = (root / "sources/install.esd").string();
  run("/usr/bin/wimlib-imagex", {"verify", esd});
  std::string info = run("/usr/bin/wimlib-imagex", {"info", esd});
  for (const char* want :
       {"Version:        3584", "Name:                   Windows 11 Pro\n",
        "Name:                   Windows 11 Pro (2)\n", "Edition ID:             ProfessionalN"})
    EXPECT_NE(info.find(want), std::string::npos) << want << " in\n" << info;
}

#endif

}  // namespace
}  // namespace bm::testing
