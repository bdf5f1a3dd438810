// The whole way from a simulated PC to the website: the agent's collect task
// reports the PC's facts, and the ISO watcher checks a downloaded Windows ISO
// once, remembers it across a restart and forgets it when the file changes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/paths.h"
#include "app/pc/facts.h"
#include "app/pc/isos.h"
#include "app/program_log.h"
#include "base/json.h"
#include "testing/agent_testbed.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/windows_iso.h"
#include "winsys/file.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uploadapi::BMFacts;

constexpr std::string_view kFactsPath = "/api/v1/devices/self/bm/facts";
constexpr std::string_view kKey = "Mellon! 4 the gate";
constexpr int64_t kISOSize = (int64_t{2} << 30) + 65536;
constexpr std::string_view kISO = "C:\\Users\\ada\\Downloads\\Win11_24H2_German_x64.iso";

class CollectOnASimulatedPC : public agent::AgentTest {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the whole way needs the simulated PC: Wine cannot attach disk images";
#else
    testing::SimPC::MakeStandard(pc_);
    pc_.InstallTool("netsh", "netsh.exe");
    addDriverPackage();
    pc_.machine.WLAN = {
        .Running = true,
        .Interfaces = {{.Name = "Wi-Fi",
                        .State = "connected",
                        .SSID = "Mill Lane 7",
                        .BSSID = "a4:2b:b0:c1:17:0e"}},
        .Profiles = {{.File = "Wi-Fi-Neighbours.xml", .XML = profile("Neighbours")},
                     {.File = "Wi-Fi-Mill Lane 7.xml", .XML = profile("Mill Lane 7")}},
        .ExportSeconds = 0};
    pc_.Save();
    fs::create_directories(pc_.Host(dataDir()));
    programLog().SetPath((logs_ / "brindlemoor.log").string());
    forgetISOCache();
#endif
  }

  void TearDown() override {
    Stop();
    setClientSource(nullptr);
    programLog().SetPath("");
    forgetISOCache();
  }

  // An added network driver, published as oem12.inf.
  void addDriverPackage() {
    const std::string inf =
        "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=Net\r\nProvider=%INTEL%\r\n"
        "DriverVer=06/21/2023,23.10.0.8\r\n[Strings]\r\nINTEL=\"Intel Corporation\"\r\n";
    const std::string store =
        "C:\\Windows\\System32\\DriverStore\\FileRepository\\netwtw08.inf_amd64_3f9c1c2d";
    pc_.WriteFile("C:\\Windows\\INF\\oem12.inf", inf);
    pc_.WriteFile(store + "\\netwtw08.inf", inf);
    pc_.machine.DriverStore["oem12.inf"] = store + "\\netwtw08.inf";
  }

  static std::string profile(const std::string& ssid) {
    return "<?xml version=\"1.0\"?>\r\n<WLANProfile xmlns=\"http://www.microsoft.com/networking/"
           "WLAN/profile/v1\"><name>" +
           ssid + "</name><SSIDConfig><SSID><name>" + ssid +
           "</name></SSID></SSIDConfig><MSM><security><sharedKey><keyType>passPhrase</keyType>"
           "<protected>false</protected><keyMaterial>" +
           std::string(kKey) + "</keyMaterial></sharedKey></security></MSM></WLANProfile>\r\n";
  }

  std::vector<BMFacts> posted() {
    std::vector<BMFacts> out;
    for (const auto& r : site->Requests(kFactsPath)) {
      auto facts = json::Parse<BMFacts>(r.body);
      EXPECT_TRUE(facts) << r.body;
      out.push_back(facts.value_or(BMFacts{}));
      EXPECT_EQ(r.body.find(kKey), std::string::npos) << "the network key reached the website";
    }
    return out;
  }

  std::string logged() const {
    std::ifstream in(logs_ / "brindlemoor.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testing::SimPC pc_;
  testing::TempDir logs_;
  // Windows gives every process the computer's name.
  testing::ScopedEnv computer_{"COMPUTERNAME", "ADA-X1"};
  testing::ScopedEnv data_{"ProgramData", std::nullopt};
};

TEST_F(CollectOnASimulatedPC, FactsAndTheDownloadedISOReachTheWebsite) {
  // The collect task: every field as the simulated PC has it.
  cfg.Collect = sendFacts;
  Start();
  ASSERT_TRUE(site->WaitForRequests(kFactsPath, 1, 60s));
  BMFacts want{.ProductName = "Windows 11 Pro",  // the registry still says Windows 10 Pro
               .EditionID = "Professional",
               .DisplayVersion = "23H2",
               .Build = 22631,
               .Language = "de-DE",
               .Arch = "amd64",
               .FirmwareKey = true,
               .Maker = "LENOVO",
               .Model = "20XW0026GE",
               .ComputerName = "ADA-X1",
               .TimeZone = "W. Europe Standard Time",
               .Locale = "de-DE",
               .InputLocale = "0407:00000407",
               .GeoID = 94,
               .Disk = {.Model = "Samsung SSD 980 PRO 1TB",
                        .Serial = "S5GXNX0T123456",
                        .Size = 1000204886016,
                        .Bus = "NVMe",
                        // Both volumes of the disk: 34857600 bytes of the EFI one, 300 GB of C:.
                        .Used = 300034857600},
               .Machine = {.UUID = "44454C4C-3200-1042-8051-B3C04F593332", .Serial = "PF2ABCDE"},
               .Wifi = uploadapi::BMWifi{.SSID = "Mill Lane 7", .HasProfile = true},
               .Drivers = {"Net: Intel Corporation"},
               .ISOs = {},
               .Checking = "",
               .Warnings = {}};
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(json::Encode(posted()[0]), json::Encode(want));
  // The profile is kept for the stick, and nowhere else.
  EXPECT_EQ(wifiProfile(), profile("Mill Lane 7"));
  EXPECT_EQ(logged().find(kKey), std::string::npos);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(pc_.Host(dataDir())))
    left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();  // the export folder is gone

  // A Windows ISO lands in the Downloads folder; the watcher checks it once.
  testing::WindowsISO pro_and_home_iso{.images = {testing::WimImage{.name = "Windows 11 Pro",
                                                                    .editionId = "Professional",
                                                                    .languages = {"de-DE"},
                                                                    .defaultLanguage = "de-DE"},
                                                  testing::WimImage{.name = "Windows 11 Home",
                                                                    .editionId = "Core",
                                                                    .languages = {"de-DE"},
                                                                    .defaultLanguage = "de-DE"}},
                                       .size = kISOSize};
  fs::path iso = pc_.Host(kISO);
  testing::WriteWindowsISO(iso, pro_and_home_iso);
  fs::last_write_time(iso, fs::file_time_type::clock::now() - 1min);
  setClientSource([this] { return agent->Client(); });
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread watcher([ctx] { watchISOs(ctx); });
    bool reported = site->WaitForRequests(kFactsPath, 3, 120s);
    cancel();
    watcher.join();
    ASSERT_TRUE(reported);
  }
  std::vector<BMFacts> reports = posted();
  ASSERT_EQ(reports.size(), 3u);
  // When the check starts, the website hears which ISO is being read...
  EXPECT_EQ(reports[1].Checking, "Win11_24H2_German_x64.iso");
  EXPECT_TRUE(reports[1].ISOs.empty());
  // ...and when it ends, what it found, with the rest of the facts unchanged.
  BMFacts last = reports[2];
  EXPECT_EQ(last.Checking, "");
  ASSERT_EQ(last.ISOs.size(), 1u);
  uploadapi::BMISO found = last.ISOs[0];
  EXPECT_EQ(found.Name, "Win11_24H2_German_x64.iso");
  EXPECT_EQ(found.Size, kISOSize);
  EXPECT_EQ(found.SHA256, testing::Sha256sum(iso));
  EXPECT_EQ(found.Language, "de-DE");
  EXPECT_EQ(found.Arch, "amd64");
  EXPECT_EQ(found.Build, "26100.1742");
  EXPECT_EQ(json::Encode(found.Editions),
            R"([{"index":1,"editionId":"Professional","name":"Windows 11 Pro"},)"
            R"({"index":2,"editionId":"Core","name":"Windows 11 Home"}])");
  EXPECT_EQ(found.Error, "");
  last.ISOs.clear();
  EXPECT_EQ(json::Encode(last), json::Encode(want));

  // After a restart the ISO is known from isos.json: nothing is read again.
  forgetISOCache();
  int starts = 0;
  EXPECT_FALSE(checkISOs(Context::Background(), [&] { starts++; }));
  EXPECT_EQ(starts, 0);
  auto [after_restart, checking] = currentISOs();
  ASSERT_EQ(after_restart.size(), 1u);
  EXPECT_EQ(after_restart[0].SHA256, found.SHA256);
  auto path = isoPath(found.SHA256);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(path->Path, kISO);

  // Touched, it is gone from the list until it has been read again.
  fs::last_write_time(iso, fs::file_time_type::clock::now());
  EXPECT_TRUE(currentISOs().first.empty());
  EXPECT_FALSE(isoPath(found.SHA256));
  testing::FakeClock later(Time::Now().Add(21s));
  EXPECT_TRUE(checkISOs(
      Context::Background(), [&] { starts++; }, later));
  EXPECT_EQ(starts, 1);
  ASSERT_EQ(currentISOs().first.size(), 1u);
  EXPECT_EQ(currentISOs().first[0].SHA256, found.SHA256);
}

}  // namespace
}  // namespace bm::app
