#include "app/pc/facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/paths.h"
#include "app/pc/drivers.h"
#include "app/program_log.h"
#include "base/json.h"
#include "testing/fake_site.h"
#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "winsys/file.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
namespace sim = winsys::sim;
using uploadapi::BMFacts;

constexpr std::string_view kKey = "correct horse battery staple";

TEST(FactsFromReply, NamesWindows11ByItsBuild) {
  struct Case {
    std::string product;
    int64_t build;
    std::string want;
  };
  const Case cases[] = {
      {"Windows 10 Pro", 22631, "Windows 11 Pro"},
      {"Windows 10 Pro", 22000, "Windows 11 Pro"},
      {"Windows 10 Pro", 21999, "Windows 10 Pro"},
      {"Windows 10 Pro", 19045, "Windows 10 Pro"},
      {"Windows 10 Enterprise LTSC, Windows 10", 26100, "Windows 11 Enterprise LTSC, Windows 10"},
      {"Windows Server 2022", 26100, "Windows Server 2022"},
  };
  for (const Case& c : cases) {
    auto facts = factsFromReply(fmt::format(R"(JSON {{"ProductName":"{}","Build":{}}})"
                                            "\r\n",
                                            c.product, c.build));
    ASSERT_TRUE(facts) << facts.error().text();
    EXPECT_EQ(facts->ProductName, c.want) << c.product << " " << c.build;
    EXPECT_EQ(facts->Build, c.build);
    EXPECT_EQ(facts->Arch, "amd64");
  }
}

TEST(FactsFromReply, FindsTheReplyAmongOtherLinesInAnyLetterCase) {
  auto facts = factsFromReply(
      "WARNING: something\r\n\r\n  JSON {\"EDITIONID\":\"Core\",\"GeoID\":244,\"arch\":\"x86\","
      "\"firmwarekey\":true,\"Maker\":\"Dell Inc.\",\"unknown\":1}  \r\nJSON "
      "{\"EditionID\":\"x\"}");
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(facts->EditionID, "Core");
  EXPECT_EQ(facts->GeoID, 244);
  EXPECT_TRUE(facts->FirmwareKey);
  EXPECT_EQ(facts->Maker, "Dell Inc.");
  EXPECT_EQ(facts->Arch, "amd64");
}

TEST(FactsFromReply, Failures) {
  auto none = factsFromReply("\r\n  Get-CimInstance : Access denied\r\n  JSONx {}\r\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "no reply reading the PC: Get-CimInstance : Access denied\r\n  JSONx {}");
  EXPECT_EQ(factsFromReply("").error().text(), "no reply reading the PC: ");

  auto bad = factsFromReply("JSON {\"Build\":\"22631\"}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("reading the PC: ")) << bad.error().text();
  EXPECT_GT(bad.error().text().size(), std::string("reading the PC: ").size());
  EXPECT_FALSE(factsFromReply("JSON {\"ProductName\":").ok());
}

// The standard PC with the fake netsh, a connected network with a saved
// profile, and the data folder.
class Facts : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SimPC::MakeStandard(pc_);
    pc_.InstallTool("netsh", "netsh.exe");
    pc_.machine.WLAN = {
        .Running = true,
        .Interfaces = {{.Name = "Wi-Fi", .State = "connected", .SSID = "HomeNet", .BSSID = "x"}},
        .Profiles = {{.File = "Wi-Fi-HomeNet.xml", .XML = profile_}},
        .ExportSeconds = 0};
    pc_.Save();
    fs::create_directories(winsys::LocalPath(dataDir()));
  }

  // volumes.json rewritten by edit.
  template <class F>
  void editVolumes(F edit) {
    std::vector<sim::Volume> volumes = pc_.Volumes();
    edit(volumes);
    std::ofstream(pc_.root() / "volumes.json", std::ios::binary | std::ios::trunc)
        << json::EncodeIndent(volumes);
  }

  testing::SimPC pc_;
  testing::ScopedEnv computer_{"COMPUTERNAME", "ADA-X1"};
  std::string profile_ =
      "<?xml version=\"1.0\"?>\r\n<WLANProfile><name>HomeNet</name><SSIDConfig><SSID>"
      "<name>HomeNet</name></SSID></SSIDConfig><MSM><security><sharedKey>"
      "<keyMaterial>" +
      std::string(kKey) + "</keyMaterial></sharedKey></security></MSM></WLANProfile>\r\n";
};

TEST_F(Facts, ReadsTheScriptsAnswerAndTheWifi) {
  auto facts = readFacts(Context::Background());
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(facts->ProductName, "Windows 11 Pro");  // the registry says Windows 10 Pro
  EXPECT_EQ(facts->EditionID, "Professional");
  EXPECT_EQ(facts->DisplayVersion, "23H2");
  EXPECT_EQ(facts->Build, 22631);
  EXPECT_EQ(facts->Language, "de-DE");
  EXPECT_EQ(facts->Arch, "amd64");
  EXPECT_TRUE(facts->FirmwareKey);
  EXPECT_EQ(facts->Maker, "LENOVO");
  EXPECT_EQ(facts->Model, "20XW0026GE");
  EXPECT_EQ(facts->ComputerName, "ADA-X1");
  EXPECT_EQ(facts->TimeZone, "W. Europe Standard Time");
  EXPECT_EQ(facts->Locale, "de-DE");
  EXPECT_EQ(facts->InputLocale, "0407:00000407");
  EXPECT_EQ(facts->GeoID, 94);
  ASSERT_TRUE(facts->Wifi);
  EXPECT_EQ(facts->Wifi->SSID, "HomeNet");
  EXPECT_TRUE(facts->Wifi->HasProfile);
  EXPECT_EQ(wifiProfile(), profile_);
  std::vector<std::string> labels;
  for (const stickDriver& d : stickDrivers()) labels.push_back(d.label);
  EXPECT_EQ(facts->Drivers, labels);
  EXPECT_TRUE(facts->ISOs.empty());

  // The next reading without a profile clears the kept one.
  pc_.machine.WLAN.Profiles.clear();
  pc_.Save();
  facts = readFacts(Context::Background());
  ASSERT_TRUE(facts) << facts.error().text();
  ASSERT_TRUE(facts->Wifi);
  EXPECT_FALSE(facts->Wifi->HasProfile);
  EXPECT_EQ(facts->Warnings.back(), "Wi-Fi: no saved profile for \"HomeNet\"");
  EXPECT_EQ(wifiProfile(), "");
}

TEST_F(Facts, ScriptFailures) {
  pc_.machine.CurrentVersion.CurrentBuild = "22631.1";
  pc_.Save();
  auto facts = readFacts(Context::Background());
  ASSERT_FALSE(facts);
  EXPECT_TRUE(facts.error().text().starts_with("powershell: exit status 1"))
      << facts.error().text();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  facts = readFacts(ctx);
  ASSERT_FALSE(facts);
  EXPECT_TRUE(facts.error().Is(Canceled)) << facts.error().text();
}

#ifdef _WIN32
TEST_F(Facts, TheSimulatedDisks) {
  GTEST_SKIP() << "the Windows build measures the real system disk and firmware";
}
#else
TEST_F(Facts, AddsTheSystemDiskAndTheMachine) {
  auto facts = readFacts(Context::Background());
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(facts->Disk.Model, "Samsung SSD 980 PRO 1TB");
  EXPECT_EQ(facts->Disk.Serial, "S5GXNX0T123456");
  EXPECT_EQ(facts->Disk.Size, 1000204886016);
  EXPECT_EQ(facts->Disk.Bus, "NVMe");
  // Both volumes of disk 0: the system partition and C:.
  EXPECT_EQ(facts->Disk.Used, (104857600 - 70000000) + (500000000000 - 200000000000));
  EXPECT_EQ(facts->Machine.UUID, "44454C4C-3200-1042-8051-B3C04F593332");
  EXPECT_EQ(facts->Machine.Serial, "PF2ABCDE");
  EXPECT_TRUE(facts->Warnings.empty()) << facts->Warnings.front();
}

TEST_F(Facts, SystemDiskUsedBytes) {
  pc_.AddDisk(1, {.Vendor = "", .Product = "USB", .Serial = "", .Bus = 7, .Size = 16000000000});
  editVolumes([](std::vector<sim::Volume>& volumes) {
    volumes[0].Free = volumes[0].Total + 1;  // an impossible answer adds nothing
    volumes.push_back({.GUID = "\\\\?\\Volume{6f1c2d3e-0000-4000-8000-000000000003}\\",
                       .FS = "NTFS",
                       .Label = "Recovery",
                       .Paths = {},
                       .Extents = {{.Disk = 0, .Offset = 600000000000, .Length = 1000000}},
                       .Total = 1000000,
                       .Free = 400000,
                       .Image = ""});
    volumes.push_back({.GUID = "\\\\?\\Volume{6f1c2d3e-0000-4000-8000-000000000004}\\",
                       .FS = "FAT32",
                       .Label = "STICK",
                       .Paths = {"E:\\"},
                       .Extents = {{.Disk = 1, .Offset = 1048576, .Length = 1000000}},
                       .Total = 1000000,
                       .Free = 0,
                       .Image = ""});
  });
  auto disk = systemDisk();
  ASSERT_TRUE(disk) << disk.error().text();
  EXPECT_EQ(disk->Used, (500000000000 - 200000000000) + (1000000 - 400000));
}

TEST_F(Facts, WindowsOnAVolumeSpanningTwoDisks) {
  pc_.AddDisk(1,
              {.Vendor = "", .Product = "Second", .Serial = "", .Bus = 11, .Size = 1000000000000});
  editVolumes([](std::vector<sim::Volume>& volumes) {
    volumes[1].Extents.push_back({.Disk = 1, .Offset = 1048576, .Length = 1000000});
  });
  EXPECT_EQ(systemDisk().error().text(), "Windows' volume spans 2 disks");

  auto site = testing::FakeSite::HTTP();
  ASSERT_TRUE(site);
  auto client = cloud::Client::New(site->URL(), {});
  ASSERT_TRUE(client) << client.error().text();
  auto registered = client->Register(Context::Background(), {});
  ASSERT_TRUE(registered) << registered.error().text();
  auto summary = sendFacts(Context::Background(), client->WithDevice(registered->Token),
                           [](const std::string&) {});
  ASSERT_TRUE(summary) << summary.error().text();
  auto posted = site->Requests("/api/v1/devices/self/bm/facts");
  ASSERT_EQ(posted.size(), 1u);
  auto sent = json::Parse<BMFacts>(posted[0].body);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->Warnings,
            std::vector<std::string>{"the system disk: Windows' volume spans 2 disks"});
  EXPECT_EQ(json::Encode(sent->Disk), json::Encode(uploadapi::BMDisk{}));
}
#endif

TEST_F(Facts, SendFacts) {
  testing::TempDir logs;
  programLog().SetPath((logs / "brindlemoor.log").string());
  auto site = testing::FakeSite::HTTP();
  ASSERT_TRUE(site);
  auto anon = cloud::Client::New(site->URL(), {});
  ASSERT_TRUE(anon) << anon.error().text();
  auto registered = anon->Register(Context::Background(), {});
  ASSERT_TRUE(registered) << registered.error().text();
  cloud::Client client = anon->WithDevice(registered->Token);
  constexpr std::string_view kPath = "/api/v1/devices/self/bm/facts";

  std::vector<std::string> progress;
  auto summary = sendFacts(Context::Background(), client,
                           [&](const std::string& p) { progress.push_back(p); });
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(*summary, fmt::format("Windows 11 Pro, {} drivers", stickDrivers().size()));
  EXPECT_EQ(progress, std::vector<std::string>{"Looking at this PC"});
  auto posted = site->Requests(kPath);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].Header("Authorization"), "Device " + registered->Token);
  auto sent = json::Parse<BMFacts>(posted[0].body);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->ProductName, "Windows 11 Pro");
  ASSERT_TRUE(sent->Wifi);
  EXPECT_TRUE(sent->Wifi->HasProfile);
  auto kept = lastFacts();
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::Encode(*kept), posted[0].body);  // no ISOs on this PC
  // The key goes to the stick only.
  EXPECT_EQ(wifiProfile(), profile_);
  EXPECT_EQ(posted[0].body.find(kKey), std::string::npos);

  // A failed reading sends nothing and keeps the last facts.
  pc_.machine.CurrentVersion.CurrentBuild = "x";
  pc_.Save();
  EXPECT_FALSE(sendFacts(Context::Background(), client, [](const std::string&) {}));
  EXPECT_EQ(site->Requests(kPath).size(), 1u);
  ASSERT_TRUE(lastFacts());
  EXPECT_EQ(lastFacts()->Build, 22631);

  // A failed post is returned, with the new facts kept already.
  pc_.machine.CurrentVersion.CurrentBuild = "19045";
  pc_.Save();
  site->Queue("POST", kPath, {.status = 500, .body = R"({"error":"database down"})"});
  auto failed = sendFacts(Context::Background(), client, [](const std::string&) {});
  ASSERT_FALSE(failed);
  const cloud::APIError* api = cloud::AsAPIError(failed.error());
  ASSERT_NE(api, nullptr) << failed.error().text();
  EXPECT_EQ(api->Status, 500);
  ASSERT_TRUE(lastFacts());
  EXPECT_EQ(lastFacts()->Build, 19045);
  EXPECT_EQ(lastFacts()->ProductName, "Windows 10 Pro");

  for (const auto& r : site->Requests()) EXPECT_EQ(r.body.find(kKey), std::string::npos);
  programLog().SetPath("");
  std::ifstream log(logs / "brindlemoor.log", std::ios::binary);
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace bm::app
