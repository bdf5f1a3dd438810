#include "app/pc/drivers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf16.h"
#include "testing/sim_pc.h"
#include "winsys/driver_store.h"
#include "winsys/process.h"
#include "winsys/syserror.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
struct Want {
  std::string dir, name, label;
};

void expectDrivers(const std::vector<stickDriver>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].dir, want[i].dir) << i;
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].label, want[i].label) << i;
  }
}

constexpr char kRepository[] = "C:\\Windows\\System32\\DriverStore\\FileRepository\\";

std::string inf(std::string_view cls, std::string_view provider) {
  return "[Version]\r\nSignature = \"$Windows NT$\"\r\nClass = " + std::string(cls) +
         "\r\nProvider = " + std::string(provider) + "\r\n";
}

// Windows' way of adding a package: the INF in its store folder, a copy
// under the published name in the INF folder, and the store's record.
class StickDriversTest : public ::testing::Test {
 protected:
  void SetUp() override { bm::testing::SimPC::MakeStandard(pc_); }

  void add(std::string_view published, std::string_view folder, std::string_view bytes) {
    std::string stored =
        kRepository + std::string(folder) + "\\" + std::string(folder.substr(0, folder.find('_')));
    pc_.WriteFile(stored, bytes);
    pc_.WriteFile("C:\\Windows\\INF\\" + std::string(published), bytes);
    pc_.machine.DriverStore[ToLower(published)] = stored;
    pc_.Save();
  }

  bm::testing::SimPC pc_;
};

TEST_F(StickDriversTest, ListsAddedPackagesButPrinters) {
  add("oem12.inf", "netwtw08.inf_amd64_5d2a",
      "\xFF\xFE" + ToUTF16LE(inf("Net", "%INTEL%") + "[Strings]\r\nINTEL = \"Intel\"\r\n"));
  add("oem4.inf", "nv_dispi.inf_amd64_9c1f", inf("Display", "NVIDIA"));
  add("oem7.inf", "prnhp001.inf_amd64_77aa", inf("Printer", "HP"));
  add("oem8.inf", "prnms009.inf_amd64_0b3c", inf("PrintQueue", "Microsoft"));
  // Windows lists the published names in any letter case.
  add("OEM20.INF", "rt640x64.inf_amd64_e1d4", inf(" System ", "Realtek"));
  // A store record whose INF is gone, and a published INF the store does
  // not know: neither can be copied.
  add("oem9.inf", "gone.inf_amd64_0000", inf("Net", "Gone"));
  fs::remove(pc_.Host(pc_.machine.DriverStore["oem9.inf"]));
  pc_.WriteFile("C:\\Windows\\INF\\oem10.inf", inf("Net", "Orphan"));
  // Only published names are added packages.
  add("machine.inf", "machine.inf_amd64_ffff", inf("System", "Microsoft"));

  expectDrivers(
      stickDrivers(),
      {
          {std::string(kRepository) + "nv_dispi.inf_amd64_9c1f", "oem4", "Display: NVIDIA"},
          {std::string(kRepository) + "netwtw08.inf_amd64_5d2a", "oem12", "Net: Intel"},
          {std::string(kRepository) + "rt640x64.inf_amd64_e1d4", "oem20", "System: Realtek"},
      });
}

TEST_F(StickDriversTest, DamagedINFStillCounts) {
  // Nothing to read in it: the label is what is left of "Class: Provider".
  add("oem1.inf", "broken.inf_amd64_1111", std::string("\x00\x01\x02", 3));
  expectDrivers(stickDrivers(),
                {{std::string(kRepository) + "broken.inf_amd64_1111", "oem1", ":"}});
}

TEST(StickDrivers, NoINFFolderMeansNoDrivers) {
  bm::testing::SimPC pc;
  EXPECT_TRUE(stickDrivers().empty());
}
#endif

// Whatever the Windows that runs the test has added, as its store reports it.
TEST(StickDrivers, RealWindows) {
#ifndef _WIN32
  GTEST_SKIP() << "the real INF folder exists only in the Windows build";
#else
  std::string windows = winsys::WindowsFolder();
  ASSERT_FALSE(windows.empty());
  constexpr uint32_t kCallNotImplemented = 120;  // ERROR_CALL_NOT_IMPLEMENTED
  if (auto probe = winsys::DriverStoreINF("oem0.inf");
      !probe && probe.error().text() == winsys::SystemMessage(kCallNotImplemented))
    GTEST_SKIP() << "Wine has no driver store: SetupGetInfDriverStoreLocationW says "
                 << probe.error().text();
  auto drivers = stickDrivers();
  EXPECT_TRUE(std::is_sorted(drivers.begin(), drivers.end(),
                             [](const auto& a, const auto& b) { return a.label < b.label; }));
  for (const stickDriver& d : drivers) {
    EXPECT_TRUE(d.name.starts_with("oem")) << d.name;
    EXPECT_TRUE(fs::is_directory(fs::path(ToWide(d.dir)))) << d.dir;
  }
  if (drivers.empty()) GTEST_SKIP() << "no driver packages are added to this Windows";
#endif
}

}  // namespace
}  // namespace bm::app
