/*
 * Runs whole INF files through ParseINF and compares the resulting summaries. Stored samples cover
 * the encodings, texts built in place cover the DriverVer split, the search for a device and
 * damaged input, and files installed with Wine cover real packages. The Wine tests skip themselves
 * where those files are absent, so a pass on such a machine says nothing about them.
 */
#include "inventory/inf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace bm::inventory {
namespace {

std::string fixture(std::string_view name) {
  return testing::ReadFile(testing::SourcePath("src/inventory/testdata/" + std::string(name)));
}

// Uses EXPECT rather than ASSERT so that one wrong field does not hide the others. Failures are
// reported at these shared lines, so what must name the case.
void expectSummary(const INFSummary& got, const INFSummary& want, std::string_view what) {
  EXPECT_EQ(got.Class, want.Class) << what;
  EXPECT_EQ(got.Provider, want.Provider) << what;
  EXPECT_EQ(got.Date, want.Date) << what;
  EXPECT_EQ(got.Version, want.Version) << what;
  EXPECT_EQ(got.Device, want.Device) << what;
}

// One package saved by iconv in each encoding that INF files use.
TEST(InventoryParseINF, SameFileInEveryEncoding) {
  // The accented letters matter: pure ASCII would have the same bytes in UTF-8 and Windows-1252,
  // and a wrong choice between them would go unnoticed.
  const INFSummary want{"Net", "R\u00e9seaux Lumi\u00e8re", "06/21/2006", "10.0.19041.1",
                        "Adaptateur r\u00e9seau Gigabit"};
  for (const char* name : {"sample-utf8.inf", "sample-utf8-bom.inf", "sample-utf16.inf",
                           "sample-utf16-nobom.inf", "sample-1252.inf"})
    expectSummary(ParseINF(fixture(name)), want, name);
}

// The value is expanded before it is split, so the comma may come from the string: %Ver% becomes
// "01/02/2023, 3.4", then a date and a version. Only the first comma splits, which leaves "1.2 ,
// x" whole.
TEST(InventoryParseINF, DriverVer) {
  struct Case {
    const char* value;
    const char* date;
    const char* version;
  } cases[] = {
      {"06/21/2006,10.0.19041.1", "06/21/2006", "10.0.19041.1"},
      {" 06/21/2006 , 1.2 , x ", "06/21/2006", "1.2 , x"},
      {"06/21/2006", "06/21/2006", ""},
      {"%Ver%", "01/02/2023", "3.4"},
      {",5.0", "", "5.0"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // The [Strings] section comes after its use, which works because expansion waits until the
    // whole file is parsed.
    INFSummary s = ParseINF(std::string("[Version]\nDriverVer = ") + c.value +
                            "\n[Strings]\nVer = \"01/02/2023, 3.4\"\n");
    EXPECT_EQ(s.Date, c.date) << c.value;
    EXPECT_EQ(s.Version, c.version) << c.value;
  }
}

// The manufacturer line gives the search order intel.ntamd64.10.0, intel.ntamd64, intel. In the
// first case the winning section stands last in the file, so file order cannot explain the result.
TEST(InventoryParseINF, DeviceFromTheModelsSections) {
  // Ends inside [Strings], so each case's text must open with a section header or its lines would
  // become strings.
  const std::string head =
      "[Manufacturer]\n"
      "%Intel% = Intel, NTamd64.10.0, NTamd64\n"
      "[Strings]\n"
      "Intel = Intel\n"
      "A = \"Device A\"\n";
  struct Case {
    const char* name;
    const char* sections;
    const char* device;
  } cases[] = {
      {"first decoration", "[Intel]\nBase=x\n[Intel.NTamd64]\nAmd=x\n[INTEL.NTAMD64.10.0]\n%A%=x\n",
       "Device A"},
      {"second decoration", "[Intel]\nBase=x\n[Intel.NTamd64]\nAmd=x\n", "Amd"},
      {"plain section last", "[Intel]\nBase=x\n", "Base"},
      {"a section without keys is passed over",
       "[Intel.NTamd64.10.0]\nno key here\n[Intel.NTamd64]\nplain\nAmd = x, y\n", "Amd"},
      {"none found", "[Other]\nX=y\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseINF(head + c.sections).Device, c.device) << c.name;

  // Lines without "=" or without items are skipped; later manufacturers are
  // tried when the earlier ones list nothing.
  EXPECT_EQ(ParseINF("[Manufacturer]\nWine\nA = , ,\nB = Missing\nC = Models\n"
                     "[Models]\nWine HID device=device_section,HID\n")
                .Device,
            "Wine HID device");
}

TEST(InventoryParseINF, EmptyAndDamagedFiles) {
  // A thousand zero bytes do not count as UTF-16, because the first byte must be nonzero; they
  // form one line outside any section. "[Version" lacks its bracket and opens no section, so Class
  // is dropped with it.
  for (std::string bytes : {std::string(), std::string("\xFF\xFE"), std::string(1000, '\0'),
                            std::string("[Version\nClass=Net\n"), std::string("\x80\x81\xFF")})
    expectSummary(ParseINF(bytes), INFSummary{}, "damaged");
}

// Files that Debian's Wine ships, read where the build runs: under Wine the
// Linux root is drive Z:.
std::filesystem::path hostFile(const char* path) {
#ifdef _WIN32
  // The right side has a root directory but no drive, so joining keeps Z: and gives
  // Z:/usr/share/wine/wine.inf.
  return std::filesystem::path("Z:") / path;
#else
  return path;
#endif
}

TEST(InventoryRealINF, WineSetupFile) {
  std::filesystem::path path = hostFile("/usr/share/wine/wine.inf");
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is missing: install Debian's wine";
  // The setup file of Wine is no driver package: its [version] section has
  // only a signature, and it lists no manufacturers.
  expectSummary(ParseINF(testing::ReadFile(path)), INFSummary{}, "wine.inf");
}

// The driver packages that Wine puts into a new prefix's INF folder.
TEST(InventoryRealINF, WineDriverPackages) {
  const char* windir = std::getenv("WINDIR");
  // WINDIR may be unset, and a path must not be built from a null pointer. The test below checks
  // windir first for the same reason, so an empty folder name is never searched.
  std::filesystem::path inf = windir ? std::filesystem::path(windir) / "inf" : "";
  if (!windir || !std::filesystem::exists(inf / "winebus.inf"))
    GTEST_SKIP() << "no Wine INF folder here: this runs in the Windows build under Wine";
  struct Case {
    const char* file;
    const char* cls;
    const char* device;
  } cases[] = {
      {"winebus.inf", "System", "Wine HID bus driver"},
      {"wineusb.inf", "System", "Wine USB bus driver"},
      {"winehid.inf", "HIDClass", "Wine HID compatible device"},
  };
  for (const Case& c : cases) {
    // Provider, date and version are expected to be empty for these packages.
    expectSummary(ParseINF(testing::ReadFile(inf / c.file)),
                  INFSummary{c.cls, "", "", "", c.device}, c.file);
  }
  // Beyond the three named packages, every file here with the lower-case extension must yield a
  // class, whatever it is.
  for (const auto& entry : std::filesystem::directory_iterator(inf)) {
    if (entry.path().extension() == ".inf") {
      EXPECT_NE(ParseINF(testing::ReadFile(entry.path())).Class, "") << entry.path();
    }
  }
}

}  // namespace
}  // namespace bm::inventory
