#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/paths.h"
#include "app/pc/facts.h"
#include "app/program_log.h"
#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "winsys/file.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
namespace sim = winsys::sim;

// An exported profile as netsh writes it: the profile's own name first, the
// network name under SSIDConfig, the key in clear text.
std::string profileXML(std::string_view ssid, std::string_view key) {
  return "<?xml version=\"1.0\"?>\r\n"
         "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\r\n"
         "\t<name>Profile of " +
         std::string(ssid) +
         "</name>\r\n"
         "\t<SSIDConfig>\r\n\t\t<SSID>\r\n\t\t\t<hex>00</hex>\r\n\t\t\t<name>" +
         std::string(ssid) +
         "</name>\r\n\t\t</SSID>\r\n\t</SSIDConfig>\r\n"
         "\t<MSM>\r\n\t\t<security>\r\n\t\t\t<sharedKey>\r\n"
         "\t\t\t\t<keyType>passPhrase</keyType>\r\n\t\t\t\t<protected>false</protected>\r\n"
         "\t\t\t\t<keyMaterial>" +
         std::string(key) +
         "</keyMaterial>\r\n"
         "\t\t\t</sharedKey>\r\n\t\t</security>\r\n\t</MSM>\r\n</WLANProfile>\r\n";
}

TEST(ConnectedSSID, TakesTheValueOfTheSSIDLine) {
  const std::string head =
      "\r\nThere is 1 interface on the system: \r\n\r\n"
      "    Name                   : Wi-Fi\r\n"
      "    Physical address       : 8c:c6:81:5e:20:01\r\n"
      "    State                  : connected\r\n";
  struct Case {
    std::string output, ssid;
  };
  const Case cases[] = {
      {head +
           "    SSID                   : HomeNet\r\n    BSSID                  : 3c:a6:2f:11\r\n",
       "HomeNet"},
      // A key that only contains the letters does not count, wherever it is.
      {head + "    AP BSSID               : 3c:a6:2f:11\r\n    SSID  :  Home Net \r\n", "Home Net"},
      {head + "    BSSID : 3c:a6:2f:11:22:33\n    SSID : Cafe: upstairs: 2\n", "Cafe: upstairs: 2"},
      {head + "    SSID                   : \r\n    Profile                : HomeNet\r\n", ""},
      {head + "    SSIDs : HomeNet\r\n    ssid : HomeNet\r\n", ""},
      {"There is no wireless interface on the system.\r\n", ""},
      {"", ""},
      {"SSID : last line without an end", "last line without an end"},
  };
  for (const Case& c : cases) EXPECT_EQ(connectedSSID(c.output), c.ssid) << c.output;
}

TEST(ProfileSSID, TakesTheFirstNetworkNameBelowSSIDConfig) {
  struct Case {
    std::string document, ssid;
  };
  const Case cases[] = {
      {profileXML("HomeNet", "secret"), "HomeNet"},
      {"<WLANProfile><SSIDConfig><SSID><name>A &amp; B</name></SSID>"
       "<SSID><name>C</name></SSID></SSIDConfig></WLANProfile>",
       "A & B"},
      {"<w:WLANProfile xmlns:w='urn:x'><w:SSIDConfig><w:SSID><w:name> x </w:name></w:SSID>"
       "</w:SSIDConfig></w:WLANProfile>",
       " x "},
      {"<WLANProfile><SSIDConfig><SSID/></SSIDConfig><SSIDConfig><SSID><name>later</name>"
       "</SSID></SSIDConfig></WLANProfile>",
       "later"},
      // The profile's own name and names at other places are not the network's.
      {"<WLANProfile><name>HomeNet</name><SSIDConfig><name>x</name></SSIDConfig></WLANProfile>",
       ""},
      {"<SSIDConfig><SSID><name>x</name></SSID></SSIDConfig>", ""},
      {"<WLANProfile><SSIDConfig><SSID><name>x</name></SSID></SSIDConfig>", ""},
      {"not xml", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(profileSSID(c.document), c.ssid) << c.document;
}

// A PC with the fake netsh, a connected network and the data folder.
class CurrentWifi : public ::testing::Test {
 protected:
  void SetUp() override {
    pc_.InstallTool("netsh", "netsh.exe");
    fs::create_directories(winsys::LocalPath(dataDir()));
    before_ = exportFolders();
    pc_.machine.WLAN = {.Running = true,
                        .Interfaces = {{.Name = "Wi-Fi",
                                        .State = "connected",
                                        .SSID = "HomeNet",
                                        .BSSID = "3c:a6:2f:11:22:33"}},
                        .Profiles = {},
                        .ExportSeconds = 0};
  }

  void setProfiles(std::vector<sim::WLANProfile> profiles) {
    pc_.machine.WLAN.Profiles = std::move(profiles);
    pc_.Save();
  }

  static std::set<std::string> exportFolders() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(winsys::LocalPath(dataDir())))
      if (e.path().filename().string().starts_with("wlan-"))
        names.insert(e.path().filename().string());
    return names;
  }

  // Every way out leaves no export folder behind.
  void TearDown() override { EXPECT_EQ(exportFolders(), before_); }

  testing::SimPC pc_;
  std::set<std::string> before_;
};

TEST_F(CurrentWifi, ReturnsTheProfileOfTheConnectedNetwork) {
  std::string home = profileXML("HomeNet", "correct horse battery staple");
  // In lexical order: another network, the right name in other letter case,
  // something that is no profile, then the match.
  setProfiles({{.File = "Wi-Fi-Cafe.xml", .XML = profileXML("Cafe", "k1")},
               {.File = "Wi-Fi-Home5.xml", .XML = profileXML("homenet", "k2")},
               {.File = "Wi-Fi-Home.txt", .XML = profileXML("HomeNet", "k3")},
               {.File = "Wi-Fi-HomeNet.XML", .XML = home},
               {.File = "Wi-Fi-Zoo.xml", .XML = profileXML("HomeNet", "k4")}});
  WifiResult r = currentWifi(Context::Background());
  ASSERT_FALSE(r.error) << r.error.text();
  ASSERT_TRUE(r.wifi);
  EXPECT_EQ(r.wifi->SSID, "HomeNet");
  EXPECT_TRUE(r.wifi->HasProfile);
  EXPECT_EQ(r.profile, home);
}

TEST_F(CurrentWifi, NoSavedProfileForTheNetwork) {
  pc_.machine.WLAN.Interfaces[0].SSID = "Home \"5G\"";
  setProfiles({{.File = "Wi-Fi-Cafe.xml", .XML = profileXML("Cafe", "k1")},
               {.File = "Wi-Fi-Broken.xml", .XML = "<WLANProfile><SSIDConfig>"}});
  WifiResult r = currentWifi(Context::Background());
  ASSERT_TRUE(r.wifi);
  EXPECT_EQ(r.wifi->SSID, "Home \"5G\"");
  EXPECT_FALSE(r.wifi->HasProfile);
  EXPECT_EQ(r.profile, "");
  EXPECT_EQ(r.error.text(), "no saved profile for \"Home \\\"5G\\\"\"");
}

TEST_F(CurrentWifi, ExportFailure) {
  // netsh cannot write this file and gives up.
  setProfiles({{.File = "Wi-Fi-Cafe.xml", .XML = profileXML("Cafe", "k1")},
               {.File = "missing\\Wi-Fi-HomeNet.xml", .XML = profileXML("HomeNet", "k2")}});
  WifiResult r = currentWifi(Context::Background());
  ASSERT_TRUE(r.wifi);
  EXPECT_EQ(r.wifi->SSID, "HomeNet");
  EXPECT_FALSE(r.wifi->HasProfile);
  EXPECT_EQ(r.profile, "");
  EXPECT_TRUE(r.error.text().starts_with(
      "exporting the profile: exit status 1: Interface profile \"Wi-Fi-Cafe\" is saved in file"))
      << r.error.text();
  EXPECT_NE(r.error.text().find("Wi-Fi-HomeNet.xml"), std::string::npos) << r.error.text();
}

TEST_F(CurrentWifi, CancelledDuringTheExport) {
  pc_.machine.WLAN.ExportSeconds = 60;
  setProfiles({{.File = "Wi-Fi-HomeNet.xml", .XML = profileXML("HomeNet", "k1")}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Once the export folder exists netsh is about to run or running.
    for (int i = 0; i < 2000 && exportFolders() == before_; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  WifiResult r = currentWifi(ctx);
  canceller.join();
  ASSERT_TRUE(r.wifi);
  EXPECT_FALSE(r.wifi->HasProfile);
  EXPECT_EQ(r.profile, "");
  EXPECT_TRUE(r.error.Is(Canceled)) << r.error.text();
  EXPECT_TRUE(r.error.text().starts_with("exporting the profile: context canceled"))
      << r.error.text();
}

// Something in a folder that the program cannot delete: a file held open
// without leave to delete it on Windows; in the Linux build a file whose host
// name holds a backslash, which no Windows path reaches.
std::ofstream undeletable(const fs::path& folder) {
#ifdef _WIN32
  return std::ofstream(folder / "held.xml");
#else
  return std::ofstream(folder / "held\\here.xml");
#endif
}

// The export folder holds network keys in clear text: one that stays behind
// must not go unnoticed.
TEST_F(CurrentWifi, AnExportFolderLeftBehindIsLogged) {
  pc_.machine.WLAN.ExportSeconds = 1;
  setProfiles({{.File = "Wi-Fi-HomeNet.xml", .XML = profileXML("HomeNet", "k1")}});
  bm::testing::TempDir logs;
  programLog().SetPath(bm::testing::U8(logs / "brindlemoor.log"));
  std::string name;
  std::ofstream held;
  std::thread planter([&] {
    // Once the export folder exists netsh is about to write into it.
    for (int i = 0; i < 2000 && exportFolders() == before_; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const std::string& n : exportFolders())
      if (!before_.contains(n)) name = n;
    held = undeletable(fs::path(winsys::LocalPath(dataDir())) / name);
  });
  WifiResult r = currentWifi(Context::Background());
  planter.join();
  programLog().SetPath("");
  EXPECT_FALSE(r.error) << r.error.text();
  EXPECT_TRUE(r.wifi && r.wifi->HasProfile);

  std::string folder = dataDir() + "\\" + name;
  std::string logged = bm::testing::ReadFile(logs / "brindlemoor.log");
  EXPECT_NE(logged.find(" wifi: deleting the exported profiles " + folder + ": remove " + folder),
            std::string::npos)
      << logged;
  // The key went all the same; only what could not be deleted stays.
  fs::path host(winsys::LocalPath(folder));
  EXPECT_FALSE(fs::exists(host / "Wi-Fi-HomeNet.xml"));
  held.close();
  fs::remove_all(host);
}

TEST_F(CurrentWifi, NoWifi) {
  setProfiles({{.File = "Wi-Fi-HomeNet.xml", .XML = profileXML("HomeNet", "k1")}});
  sim::WLANService stopped = pc_.machine.WLAN, none = stopped, disconnected = stopped,
                   hidden = stopped;
  stopped.Running = false;
  none.Interfaces.clear();
  disconnected.Interfaces[0].State = "disconnected";
  hidden.Interfaces[0].SSID = "";
  for (const auto& [name, wlan] : {std::pair{"service stopped", stopped},
                                   {"no interface", none},
                                   {"disconnected", disconnected},
                                   {"empty name", hidden}}) {
    pc_.machine.WLAN = wlan;
    pc_.Save();
    WifiResult r = currentWifi(Context::Background());
    EXPECT_FALSE(r.wifi) << name;
    EXPECT_EQ(r.profile, "") << name;
    EXPECT_FALSE(r.error) << name << ": " << r.error.text();
  }
}

TEST_F(CurrentWifi, NoRoomForTheExport) {
  setProfiles({{.File = "Wi-Fi-HomeNet.xml", .XML = profileXML("HomeNet", "k1")}});
  testing::ScopedEnv elsewhere("ProgramData", "C:\\No such folder");
  WifiResult r = currentWifi(Context::Background());
  ASSERT_TRUE(r.wifi);
  EXPECT_EQ(r.wifi->SSID, "HomeNet");
  EXPECT_FALSE(r.wifi->HasProfile);
  EXPECT_TRUE(r.error.text().starts_with("mkdir C:\\No such folder\\Brindlemoor\\wlan-"))
      << r.error.text();
}

}  // namespace
}  // namespace bm::app
