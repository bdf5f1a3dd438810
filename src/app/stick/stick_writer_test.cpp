// Writing a stick: the safe names of the plan's files, the file and driver
// folder copies, the room a stick needs, and the job's early refusals.

#include "app/stick/stick_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#endif

#include "app/paths.h"
#include "app/pc/facts.h"
#include "app/pc/isos.h"
#include "app/program_log.h"
#include "app/status.h"
#include "app/stick/backup.h"
#include "app/stick/format_stick.h"
#include "app/stick/stick_job.h"
#include "app/ui.h"
#include "base/json.h"
#include "cloud/api_paths.h"
#include "testing/fake_clock.h"
#include "testing/image_fixtures.h"
#include "testing/registered_agent.h"
#include "testing/release_signer.h"
#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "testing/windows_iso.h"
#include "usbstick/stick.h"
#include "windisk/windisk.h"
#include "winsys/folders.h"
#include "winsys/process.h"
#include "winsys/sim/sim.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kGiB = int64_t{1} << 30;

TEST(StickPath, PlanNamesLandBelowTheRootOrAreRefused) {
  struct Good {
    std::string name, path;
  } good[] = {
      {"bm\\scripts\\setup.cmd", "E:\\bm\\scripts\\setup.cmd"},
      {"bm/scripts/setup.cmd", "E:\\bm\\scripts\\setup.cmd"},
      {"/autounattend.xml", "E:\\autounattend.xml"},
      {"\\\\bm//./x.txt", "E:\\bm\\x.txt"},
      {"bm\\target.json", "E:\\bm\\target.json"},
      {"bm\\console.cmd", "E:\\bm\\console.cmd"},
      {"com10.txt", "E:\\com10.txt"},
      {"bm\\ leading blank.txt", "E:\\bm\\ leading blank.txt"},
      {"bm\\Gr\u00f6\u00dfe.txt", "E:\\bm\\Gr\u00f6\u00dfe.txt"},
  };
  for (const Good& g : good) {
    auto p = stickPath("E:\\", g.name);
    ASSERT_TRUE(p) << g.name << ": " << p.error().text();
    EXPECT_EQ(*p, g.path) << g.name;
  }
  auto volume = stickPath("\\\\?\\Volume{1b2c}\\", "bm/a.txt");
  ASSERT_TRUE(volume) << volume.error().text();
  EXPECT_EQ(*volume, "\\\\?\\Volume{1b2c}\\bm\\a.txt");

  struct Bad {
    std::string name, error;
  } bad[] = {
      {"..\\Windows\\x.dll", R"(bad file name on the stick: "..\\Windows\\x.dll")"},
      {"bm/../../x", R"(bad file name on the stick: "bm/../../x")"},
      {"a/../b", R"(bad file name on the stick: "a/../b")"},
      {"notes..txt", R"(bad file name on the stick: "notes..txt")"},
      {"C:\\x.txt", R"(bad file name on the stick: "C:\\x.txt")"},
      {"x.txt:stream", R"(bad file name on the stick: "x.txt:stream")"},
      {"", R"(bad file name on the stick: "")"},
      {".", R"(bad file name on the stick: ".")"},
      {"/", R"(bad file name on the stick: "/")"},
      {"\\./\\", R"(bad file name on the stick: "\\./\\")"},
      {"..\t", R"(bad file name on the stick: "..\t")"},
      // Device names would reach the console or a port, not a file.
      {"bm\\CON", R"(bad file name on the stick: "bm\\CON")"},
      {"nul.txt", R"(bad file name on the stick: "nul.txt")"},
      {"bm/com3.log", R"(bad file name on the stick: "bm/com3.log")"},
      {"Lpt1 .cmd", R"(bad file name on the stick: "Lpt1 .cmd")"},
      // The file layer would cut these at the NUL: the answer file, a device.
      {std::string("autounattend.xml\0.bak", 21),
       R"(bad file name on the stick: "autounattend.xml\x00.bak")"},
      {std::string("bm\\CON\0.txt", 11), R"(bad file name on the stick: "bm\\CON\x00.txt")"},
      {"bm\\setup.cmd\r", R"(bad file name on the stick: "bm\\setup.cmd\r")"},
      {"bm\\a\x1f.txt", R"(bad file name on the stick: "bm\\a\x1f.txt")"},
      {"bm\\a\x7f.txt", R"(bad file name on the stick: "bm\\a\x7f.txt")"},
      // Windows drops a trailing dot or blank of each element.
      {"autounattend.xml.", R"(bad file name on the stick: "autounattend.xml.")"},
      {"autounattend.xml ", R"(bad file name on the stick: "autounattend.xml ")"},
      {"bm\\scripts.\\x.cmd", R"(bad file name on the stick: "bm\\scripts.\\x.cmd")"},
      {"bm /x.cmd", R"(bad file name on the stick: "bm /x.cmd")"},
  };
  for (const Bad& b : bad) {
    auto p = stickPath("E:\\", b.name);
    ASSERT_FALSE(p) << b.name << " gave " << *p;
    EXPECT_EQ(p.error().text(), b.error);
  }
}

TEST(StickRoom, TheNeedCountsDownloadBackupAndExtras) {
  // 6 GiB download, 100 GiB used, 1 GiB extra: 6 + 106 + 1 + 1.
  StickRoom with = stickRoom(6 * kGiB, true, 100 * kGiB, kGiB);
  EXPECT_EQ(with.need, 122406567936);
  EXPECT_EQ(with.fat32, 8 * kGiB);
  StickRoom without = stickRoom(6 * kGiB, false, 100 * kGiB, kGiB);
  EXPECT_EQ(without.need, 8 * kGiB);
  EXPECT_EQ(without.fat32, 8 * kGiB);
  // An unknown download size counts as 8000000000 bytes in the need.
  StickRoom unknown = stickRoom(0, false, 0, 65536);
  EXPECT_EQ(unknown.need, 8000000000 + kGiB + 65536);
  EXPECT_EQ(unknown.fat32, kGiB + 65536);
  // Sizes too large to add up are held at the largest, which no stick has.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  StickRoom huge = stickRoom(kMax - kGiB / 2, false, 0, 65536);
  EXPECT_EQ(huge.need, kMax);
  EXPECT_EQ(huge.fat32, kMax);
  StickRoom full = stickRoom(6 * kGiB, true, kMax - 10, kMax - 10);
  EXPECT_EQ(full.need, kMax);
  EXPECT_EQ(full.fat32, kMax);
}

// A simulated PC with a stick folder at E:\.
class StickFiles : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the stick and the driver store are the simulated PC's (Linux build); "
                    "under Wine they would be the host's own";
#endif
    testing::SimPC::MakeStandard(pc_);
    pc_.Save();
    fs::create_directories(pc_.Host("E:\\"));
    programLog().SetPath(testing::U8(logs_ / "brindlemoor.log"));
  }
  void TearDown() override { programLog().SetPath(""); }

  std::string read(std::string_view windows_path) {
    return testing::ReadFile(pc_.Host(windows_path));
  }
  // A driver package as the driver store keeps it, published as oem<n>.inf.
  std::string addDriver(int n, const std::string& folder) {
    const std::string inf = "[Version]\r\nClass=Net\r\nProvider=Maker" + std::to_string(n) + "\r\n";
    std::string store = "C:\\Windows\\System32\\DriverStore\\FileRepository\\" + folder;
    pc_.WriteFile("C:\\Windows\\INF\\oem" + std::to_string(n) + ".inf", inf);
    pc_.WriteFile(store + "\\d.inf", inf);
    pc_.machine.DriverStore["oem" + std::to_string(n) + ".inf"] = store + "\\d.inf";
    pc_.Save();
    return store;
  }

  testing::SimPC pc_;
  testing::TempDir logs_;
};

TEST_F(StickFiles, WriteFileMakesTheFoldersAndReplacesTheWholeFile) {
  ASSERT_FALSE(writeFile("E:\\bm\\scripts\\deep\\a.cmd", "echo first and long\r\n"));
  EXPECT_EQ(read("E:\\bm\\scripts\\deep\\a.cmd"), "echo first and long\r\n");
  ASSERT_FALSE(writeFile("E:\\bm\\scripts\\deep\\a.cmd", "short"));
  EXPECT_EQ(read("E:\\bm\\scripts\\deep\\a.cmd"), "short");
  ASSERT_FALSE(writeFile("E:\\empty.txt", ""));
  EXPECT_TRUE(fs::is_regular_file(pc_.Host("E:\\empty.txt")));
  EXPECT_EQ(fs::file_size(pc_.Host("E:\\empty.txt")), 0u);
  // A folder in the way is an error, not a silent success.
  fs::create_directories(pc_.Host("E:\\taken"));
  EXPECT_TRUE(writeFile("E:\\taken", "x"));
}

TEST_F(StickFiles, CopyDirCopiesTheTreeWithoutPNFFiles) {
  pc_.WriteFile("C:\\drv\\net.inf", "inf");
  pc_.WriteFile("C:\\drv\\net.sys", std::string(70000, 's'));
  pc_.WriteFile("C:\\drv\\net.PNF", "precompiled");
  pc_.WriteFile("C:\\drv\\x64\\fw\\firmware.bin", "fw");
  pc_.WriteFile("C:\\drv\\x64\\old.pnf", "precompiled");
  pc_.WriteFile("C:\\drv\\pnf.txt", "not one");
  fs::create_directories(pc_.Host("C:\\drv\\empty"));
  ASSERT_FALSE(copyDir("C:\\drv", "E:\\bm\\drivers\\oem3"));

  std::vector<std::string> got;
  fs::path top = pc_.Host("E:\\bm\\drivers\\oem3");
  for (const auto& e : fs::recursive_directory_iterator(top))
    got.push_back(fs::relative(e.path(), top).generic_string() + (e.is_directory() ? "/" : ""));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"empty/", "net.inf", "net.sys", "pnf.txt", "x64/",
                                           "x64/fw/", "x64/fw/firmware.bin"}));
  EXPECT_EQ(read("E:\\bm\\drivers\\oem3\\net.sys"), std::string(70000, 's'));
  EXPECT_EQ(read("E:\\bm\\drivers\\oem3\\x64\\fw\\firmware.bin"), "fw");

  // A folder that is gone fails and leaves nothing behind.
  EXPECT_TRUE(copyDir("C:\\gone", "E:\\bm\\drivers\\oem4"));
  EXPECT_FALSE(fs::exists(pc_.Host("E:\\bm\\drivers\\oem4")));
}

TEST_F(StickFiles, TheExtraRoomRoundsEveryDriverFileAndTwiceTheProgram) {
  std::string a = addDriver(3, "a.inf_1");  // d.inf: a few bytes, one cluster
  pc_.WriteFile(a + "\\a.sys", std::string(65536, 'a'));
  pc_.WriteFile(a + "\\a.pnf", std::string(65537, 'p'));  // counted, though not copied
  pc_.WriteFile(a + "\\sub\\b.bin", "b");
  pc_.WriteFile(a + "\\empty.dat", "");
  std::string b = addDriver(4, "b.inf_1");
  int64_t drivers = 65536 + 65536 + 2 * 65536 + 65536 + 0 + 65536;
  // No program file yet: its part is 0.
  EXPECT_EQ(stickExtra(), drivers);

  pc_.WriteFile(pc_.machine.Program, std::string(100000, 'x'));
  EXPECT_EQ(stickExtra(), drivers + 2 * 131072);
  // A driver folder that is gone counts nothing.
  fs::remove_all(pc_.Host(b));
  EXPECT_EQ(stickExtra(), drivers - 65536 + 2 * 131072);
}

class StickWriterSite : public StickFiles {
 protected:
  testing::RegisteredAgent agent_;
};

TEST_F(StickWriterSite, TheJobNeedsTheWebsiteAndItsPlan) {
  ui().reset();
  auto [none, err] = writeStick(Context::Background(), "usb-1", false);
  EXPECT_EQ(err.text(), "not connected to the website yet");
}

TEST_F(StickWriterSite, APlanThatCannotBeFetchedEndsTheJob) {
  auto [written, err] = writeStick(Context::Background(), "usb-1", false);
  EXPECT_EQ(err.text(), "no plan");
  EXPECT_EQ(written.StickID, "");
}

TEST_F(StickWriterSite, APlanNamingAnISOThisPCLacksEndsTheJob) {
  agent_.site().SetStickPlan(R"({"iso":{"name":"Win11.iso","size":6000000000,"sha256":")" +
                             std::string(64, 'a') +
                             R"("},"files":{"autounattend.xml":"<unattend/>"},"stickId":"st-8"})");
  auto [written, err] = writeStick(Context::Background(), "usb-1", false);
  EXPECT_EQ(err.text(),
            "the Windows download is not on this PC any more, or it changed: Brindlemoor checks "
            "it again");
  EXPECT_EQ(written.StickID, "st-8");
}

#ifndef _WIN32

// A simulated PC with a checked Windows ISO in the Downloads folder, two
// added drivers, the program's own file, the fake diskpart and a USB stick
// as disk 1 that already holds a volume F:\ with a file.
class WriteOnASimulatedPC : public StickWriterSite {
 protected:
  void SetUp() override {
    StickWriterSite::SetUp();
    if (IsSkipped()) return;
    pc_.InstallTool("diskpart", "diskpart.exe");
    winsys::sim::Volume old;
    old.FS = "FAT32";
    old.Label = "HOLIDAY";
    old.Paths = {"F:\\"};
    pc_.AddUSBStick(1, testing::USBStick{.volume = old});
    pc_.WriteFile("F:\\photos\\beach.jpg", "jpeg");
    fs::create_directories(pc_.Host(dataDir()));
    forgetISOCache();

    const std::string& iso = iso_path_;
    // Smaller files are taken for no Windows download at all.
    testing::WindowsISO media;
    media.size = (int64_t{2} << 30) + 4096;
    testing::WriteWindowsISO(pc_.Host(iso), media);
    auto mod = winsys::DetailsOf(iso);
    ASSERT_TRUE(mod) << mod.error().text();
    testing::FakeClock later(mod->mod.Add(30s));
    ASSERT_TRUE(checkISOs(Context::Background(), nullptr, later));
    auto isos = currentISOs().first;
    ASSERT_EQ(isos.size(), 1u);
    iso_ = isos[0];

    pc_.WriteFile(pc_.machine.Program, "MZ the program itself");
    std::string five = addDriver(5, "e1d.inf_amd64_1");
    pc_.WriteFile(five + "\\e1d.sys", "net driver");
    std::string six = addDriver(6, "iastor.inf_amd64_2");
    pc_.WriteFile(six + "\\iastor.sys", "storage driver");
    pc_.WriteFile(six + "\\iastor.PNF", "precompiled");

    for (const usbstick::Disk& d : windisk::USBDisks(0, {}))
      if (d.Number == 1) stick_ = d;
    ASSERT_FALSE(stick_.ID.empty());
    pc_.InstallTool("netsh", "netsh.exe");
  }

  // Reads the PC as the collect task does, which keeps the profile of the
  // Wi-Fi in use for the stick (none without a connected network).
  void readPC() {
    auto facts = readFacts(Context::Background());
    ASSERT_TRUE(facts) << facts.error().text();
  }
  void TearDown() override {
    EXPECT_TRUE(waitStickJob(30s));
    forgetISOCache();
    setMarrowbyKey(std::nullopt);
    StickWriterSite::TearDown();
  }

  // The plan for this PC's ISO with these files.
  void plan(const std::map<std::string, std::string>& files, bool wifi = false) {
    uploadapi::BMStickPlan p;
    p.ISO = iso_;
    p.Files = files;
    p.StickID = "st-77";
    p.Wifi = wifi;
    agent_.site().SetStickPlan(json::Encode(p));
  }

  // Runs a whole job as the website starts it; its record and its report.
  std::pair<uploadapi::USBWrite, uploadapi::BMWritten> job(const std::string& arg) {
    const size_t before = agent_.site().Requests(cloud::kWrittenPath).size();
    EXPECT_FALSE(startStick(arg));
    EXPECT_TRUE(waitStickJob(60s));
    auto sent = agent_.site().Requests(cloud::kWrittenPath);
    EXPECT_EQ(sent.size(), before + 1);
    auto w = json::Parse<uploadapi::BMWritten>(sent.empty() ? "{}" : sent.back().body);
    EXPECT_TRUE(w);
    return {stickState().value_or(uploadapi::USBWrite{}), w.value_or(uploadapi::BMWritten{})};
  }

  // Neither the private copy nor the attached image outlives the job.
  void expectCopyAndImageGone() {
    for (const std::string& name : testing::FileNames(pc_.Host(dataDir())))
      EXPECT_FALSE(name.starts_with("stick")) << name << " left in the data folder";
    for (const auto& v : pc_.Volumes()) EXPECT_EQ(v.Image, "") << v.GUID << " still attached";
  }

  // The Windows path of rel on the stick's new FAT32 volume, wherever
  // formatting put it; "?:\" before there is one.
  std::string on(std::string_view rel) const {
    for (const auto& v : pc_.Volumes())
      if (v.Label == "BRINDLEMOOR" && !v.Paths.empty()) return v.Paths[0] + std::string(rel);
    return "?:\\" + std::string(rel);
  }

  // The bytes in use on this PC's system disk, all on its Windows volume.
  void setUsed(int64_t used) {
    auto volumes = pc_.Volumes();
    for (auto& v : volumes)
      if (v.Label == "Windows" || v.Label == "SYSTEM")
        v.Free = v.Label == "Windows" ? v.Total - used : v.Total;
    std::ofstream(pc_.root() / "volumes.json") << json::EncodeIndent(volumes);
  }
  // The disk measured with that use, as the collect task reports it.
  void measure(int64_t used) {
    setUsed(used);
    auto measured = sendFacts(Context::Background(), *ui().agent(), [](const std::string&) {});
    ASSERT_TRUE(measured) << measured.error().text();
  }

  // The fake imaging tool published as the signed release; it makes an image
  // of 1 MiB. Gives the signed manifest that the website serves for it.
  std::string publishFakeMarrowby() {
    setMarrowbyKey(signer_.PublicKey());
    std::string tool = testing::ReadFile(testing::FakeTool("marrowby"));
    std::string manifest = json::Encode(signer_.Release("0.16.0", "amd64", tool));
    agent_.site().ServeFile(cloud::kLatestReleasePath, manifest);
    agent_.site().ServeFile("/api/v1/releases/amd64/0.16.0/Marrowby.exe", tool);
    marrowby_script_.emplace(
        "BM_FAKE_MARROWBY",
        testing::U8(scripts_.Write("script", "image 1048576\nsay OK {size} {sha256}\n")));
    return manifest;
  }

  // The stick as it was before the job: its old volume and file are there,
  // nothing was formatted and no copy was made.
  void expectStickUntouched(const std::vector<winsys::sim::Volume>& volumes_before) {
    EXPECT_EQ(read("F:\\photos\\beach.jpg"), "jpeg");
    EXPECT_EQ(json::Encode(pc_.Volumes()), json::Encode(volumes_before));
    EXPECT_EQ(on(""), "?:\\") << "the stick was formatted";
    expectCopyAndImageGone();
  }

  // The sizes of the stick's partitions in MiB, as sfdisk reads its table.
  std::vector<int64_t> partitionsMiB() const {
    winsys::Command sfdisk;
    sfdisk.program = "/usr/sbin/sfdisk";
    sfdisk.args = {"--json", testing::U8(pc_.root() / "disks" / "1" / "data")};
    auto r = winsys::Run(Context::Background(), sfdisk);
    EXPECT_FALSE(r.error) << r.error.text() << r.err;
    std::vector<int64_t> out;
    auto table = nlohmann::json::parse(r.out, nullptr, false);
    if (table.is_discarded()) return out;
    for (const auto& p : table["partitiontable"]["partitions"])
      out.push_back(p["size"].get<int64_t>() * 512 / (int64_t{1} << 20));
    return out;
  }

  std::vector<std::string> tree(std::string_view windows_path) {
    std::vector<std::string> got;
    fs::path top = pc_.Host(windows_path);
    for (const auto& e : fs::recursive_directory_iterator(top))
      got.push_back(fs::relative(e.path(), top).generic_string() + (e.is_directory() ? "/" : ""));
    std::sort(got.begin(), got.end());
    return got;
  }

  std::string iso_path_ = "C:\\Users\\ada\\Downloads\\Win11_24H2_English_x64.iso";
  uploadapi::BMISO iso_;
  usbstick::Disk stick_;
  testing::ScopedEnv data_{"ProgramData", "C:\\ProgramData"};
  testing::Signer signer_;
  testing::TempDir scripts_;
  std::optional<testing::ScopedEnv> marrowby_script_;
};

TEST_F(WriteOnASimulatedPC, AWholeStickWithTheAnswerFileLast) {
  plan({{"bm\\scripts\\setup.cmd", "from backslashes"},
        {"bm/scripts/setup.cmd", "from slashes"},
        {"/autounattend.xml", "<plan-file/>"},
        {"autounattend.xml", "<answer/>"},
        // A file where a driver folder would go: that driver fails alone.
        {"bm/drivers/oem5", "in the way"}},
       true);
  readPC();
  auto [rec, sent] = job(stick_.ID);
  ASSERT_EQ(rec.State, "done") << rec.Error;
  EXPECT_EQ(rec.Disk, usbstick::Describe(stick_));
  EXPECT_TRUE(sent.OK) << sent.Error;
  EXPECT_EQ(sent.StickID, "st-77");
  EXPECT_EQ(sent.Size, stick_.Size);
  EXPECT_EQ(sent.Drivers, 2);

  // The old volume is gone; Windows, the plan's files, one driver and the
  // program are on the new one, and the answer file won over its namesake.
  EXPECT_FALSE(fs::exists(pc_.Host("F:\\photos\\beach.jpg")));
  EXPECT_TRUE(fs::exists(pc_.Host(on("sources\\install.wim"))));
  EXPECT_EQ(testing::FileNames(pc_.Host(on("bm\\scripts"))), std::vector<std::string>{"setup.cmd"})
      << "no Wi-Fi profile on this PC, and both spellings are one file";
  std::string script = read(on("bm\\scripts\\setup.cmd"));
  EXPECT_TRUE(script == "from backslashes" || script == "from slashes") << script;
  EXPECT_EQ(read(on("autounattend.xml")), "<answer/>");
  EXPECT_EQ(read(on("bm\\drivers\\oem5")), "in the way");
  EXPECT_EQ(tree(on("bm\\drivers\\oem6")), (std::vector<std::string>{"d.inf", "iastor.sys"}));
  EXPECT_EQ(read(on("bm\\bm.exe")), "MZ the program itself");
  std::string log = testing::ReadFile(logs_ / "brindlemoor.log");
  EXPECT_NE(log.find("stick: driver oem5: "), std::string::npos) << log;
  EXPECT_EQ(log.find("stick: driver oem6"), std::string::npos) << log;
  EXPECT_NE(log.find("stick: capacity checked: 121 stretches written and read back in "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("stick: " + usbstick::Describe(stick_) + " formatted, volume " + on("") + " "),
            std::string::npos)
      << log;
  expectCopyAndImageGone();
  // FAT32 itself takes everything written.
  EXPECT_FALSE(pc_.SyncStickFAT32(1, on("")[0]));

  // Windows on the stick is the ISO's own files, byte for byte, as xorriso
  // extracts them.
  testing::TempDir extracted;
  winsys::Command xorriso;
  xorriso.program = "/usr/bin/xorriso";
  xorriso.args = {"-osirrox",
                  "on",
                  "-indev",
                  testing::U8(pc_.Host(iso_path_)),
                  "-extract",
                  "/",
                  testing::U8(extracted.path() / "iso")};
  winsys::RunResult x = winsys::Run(Context::Background(), xorriso);
  ASSERT_FALSE(x.error) << x.error.text() << x.err;
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(extracted.path() / "iso")) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), extracted.path() / "iso").string();
    std::replace(rel.begin(), rel.end(), '/', '\\');
    EXPECT_EQ(read(on(rel)), testing::ReadFile(e.path())) << rel;
    files++;
  }
  EXPECT_GT(files, 2);
}

TEST_F(WriteOnASimulatedPC, AStickWithABackupCarriesTheCheckedImageAndItsDescription) {
  plan({{"autounattend.xml", "<answer/>"}});
  // 10 GB in use, so that the backup fits the stick.
  measure(10000000000);
  publishFakeMarrowby();

  auto [rec, sent] = job(stick_.ID + ":backup");
  ASSERT_EQ(rec.State, "done") << rec.Error;
  std::string ntfs;
  for (const auto& v : pc_.Volumes())
    if (v.Label == "My old Windows" && !v.Paths.empty()) ntfs = v.Paths[0];
  ASSERT_FALSE(ntfs.empty()) << "no NTFS volume on the stick";
  std::string image = read(ntfs + "bm-backup\\windows.mrby");
  EXPECT_EQ(sent.Backup, static_cast<int64_t>(image.size()));
  EXPECT_NE(read(ntfs + "bm-backup\\backup.json").find("\"file\": \"windows.mrby\""),
            std::string::npos);
  EXPECT_EQ(read(ntfs + "Open my old files.exe"), "MZ the program itself");
  EXPECT_EQ(read(on("autounattend.xml")), "<answer/>");
  expectCopyAndImageGone();
}

// The private copy of the download serves only the copy of Windows: it is
// released and gone when the backup asks the website for its tool.
TEST_F(WriteOnASimulatedPC, ThePrivateCopyIsGoneBeforeTheBackupBegins) {
  plan({});
  measure(10000000000);
  const std::string manifest = publishFakeMarrowby();
  std::vector<std::string> left;  // copies and attached images when the backup began
  agent_.site().On("GET", cloud::kLatestReleasePath, [&](const testing::Recorded&) {
    for (const std::string& name : testing::FileNames(pc_.Host(dataDir())))
      if (name.starts_with("stick")) left.push_back(name);
    for (const auto& v : pc_.Volumes())
      if (!v.Image.empty()) left.push_back(v.Image);
    return testing::Reply{.body = manifest};
  });

  auto [rec, sent] = job(stick_.ID + ":backup");
  ASSERT_EQ(rec.State, "done") << rec.Error;
  EXPECT_GT(sent.Backup, 0);
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A small tmpfs mounted over a folder until it goes, so that what is written
// there runs out of room as on a full stick. Mounting needs root.
class SmallVolume {
 public:
  SmallVolume() = default;
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  ~SmallVolume() {
    std::lock_guard lock(mu_);
    if (!dir_.empty()) (void)::umount2(dir_.c_str(), MNT_DETACH);  // nothing to do if it fails
  }

  // Mounts a tmpfs of size bytes over dir; the reason when it cannot.
  std::string Mount(const fs::path& dir, int64_t size) {
    std::lock_guard lock(mu_);
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
      return "mounting a tmpfs on " + dir.string() + ": " + std::strerror(errno);
    dir_ = dir;
    return "";
  }
  fs::path Dir() const {
    std::lock_guard lock(mu_);
    return dir_;
  }

 private:
  mutable std::mutex mu_;
  fs::path dir_;
};

// Names, sizes and times of everything below a folder.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> snapshot(const fs::path& top) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(top))
    out[fs::relative(e.path(), top).generic_string()] = {e.is_regular_file() ? e.file_size() : 0,
                                                         e.last_write_time()};
  return out;
}

TEST_F(WriteOnASimulatedPC, AStickThatFillsUpDuringTheBackupFailsTheJobAndKeepsItsWindows) {
  {
    testing::TempDir probe;
    SmallVolume trial;
    if (std::string why = trial.Mount(probe.path(), 1 << 20); !why.empty())
      GTEST_SKIP() << "the stick cannot be made to fill up here: " << why;
  }
  plan({{"autounattend.xml", "<answer/>"}});
  measure(10000000000);
  // 12 MiB that do not compress, early on the system disk: the NTFS volume of
  // 8 MiB fills soon after the capture starts.
  {
    std::fstream f(pc_.root() / "disks" / "0" / "data",
                   std::ios::in | std::ios::out | std::ios::binary);
    const auto noise = mrby::testimage::Noise(12 << 20, 7);
    f.seekp(200 << 20);
    f.write(reinterpret_cast<const char*>(noise.data()),
            static_cast<std::streamsize>(noise.size()));
    ASSERT_TRUE(f.good());
  }

  // The imaging tool itself, published as the release.
  testing::Signer signer;
  setMarrowbyKey(signer.PublicKey());
  const std::string tool = testing::ReadFile(std::string(BM_BINARY_DIR) + "/bin/marrowby");
  ASSERT_FALSE(tool.empty());
  release::Manifest m = signer.Release("0.16.0", "amd64", tool);
  agent_.site().ServeFile("/api/v1/releases/amd64/0.16.0/Marrowby.exe", tool);
  // The manifest is asked for once the stick is formatted and filled: then
  // the NTFS volume becomes small and the FAT32 side is taken as it stands.
  SmallVolume small;
  std::string mount_error;
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> fat32_before;
  agent_.site().On("GET", "/api/v1/releases/amd64/latest", [&](const testing::Recorded&) {
    for (const auto& v : pc_.Volumes())
      if (v.Label == "My old Windows" && !v.Paths.empty())
        mount_error = small.Mount(pc_.Host(v.Paths[0]), 8 << 20);
    if (small.Dir().empty() && mount_error.empty()) mount_error = "no NTFS volume on the stick";
    fat32_before = snapshot(pc_.Host(on("")));
    return testing::Reply{.body = json::Encode(m)};
  });

  auto [rec, sent] = job(stick_.ID + ":backup");
  setMarrowbyKey(std::nullopt);
  ASSERT_EQ(mount_error, "");
  ASSERT_FALSE(small.Dir().empty()) << "the backup never asked for the tool";
  EXPECT_EQ(rec.State, "failed");
  EXPECT_TRUE(rec.Error.starts_with("the backup of this PC could not be made: ")) << rec.Error;
  EXPECT_NE(rec.Error.find("No space left on device"), std::string::npos) << rec.Error;
  EXPECT_EQ(rec.Step, "Copying the disk") << "the tool's phase did not reach the record";
  EXPECT_FALSE(sent.OK);
  EXPECT_EQ(sent.Error, rec.Error);
  EXPECT_EQ(sent.Backup, 0);

  // The tool keeps its unfinished image under a temporary name and removes
  // it when it fails: nothing on the stick looks like a whole backup, and the
  // program adds nothing beside it.
  EXPECT_EQ(testing::FileNames(small.Dir()), std::vector<std::string>{"bm-backup"});
  EXPECT_EQ(testing::FileNames(small.Dir() / "bm-backup"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(pc_.Host(dataDir() + "\\Marrowby.exe"))) << "the tool stayed";
  expectCopyAndImageGone();

  // Windows and the stick's files stay as they were; the answer file, which
  // comes last, never came.
  EXPECT_FALSE(fat32_before.empty());
  EXPECT_TRUE(snapshot(pc_.Host(on(""))) == fat32_before) << "the FAT32 volume changed";
  EXPECT_TRUE(fat32_before.contains("sources/install.wim"));
  EXPECT_TRUE(fat32_before.contains("bm/bm.exe"));
  EXPECT_FALSE(fs::exists(pc_.Host(on("autounattend.xml"))));
  EXPECT_FALSE(pc_.SyncStickFAT32(1, on("")[0]));
}

// The stick pulled out while Windows, the plan's files or the backup are
// written: the job ends "failed" with the device's words, the website hears
// so, and the stick's drive does not come back.
TEST_F(WriteOnASimulatedPC, AStickPulledOutFailsTheJobWhereverItWas) {
  struct Case {
    const char* file;    // whose growth pulls the stick
    const char* begins;  // the job's error
    bool backup;
  };
  const Case cases[] = {
      {"sources\\install.wim", "copying Windows to the stick: write ", false},
      {"bm\\scripts\\setup.cmd", "write ", false},
      {"bm-backup\\windows.mrby", "the backup of this PC could not be made: ", true},
  };
  plan({{"bm\\scripts\\setup.cmd", "setup"}, {"autounattend.xml", "<answer/>"}});
  measure(10000000000);
  publishFakeMarrowby();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    pc_.AddUSBStick(1);  // again after the last case pulled it
    const std::vector<std::string> drives_before = testing::FileNames(pc_.root() / "drives");
    std::ofstream(pc_.root() / "disks" / "1" / "pull.json")
        << json::Encode(winsys::sim::Pull{.File = c.file, .After = 0});

    auto [rec, sent] = job(stick_.ID + (c.backup ? ":backup" : ""));
    EXPECT_EQ(rec.State, "failed");
    EXPECT_TRUE(rec.Error.starts_with(c.begins)) << rec.Error;
    EXPECT_NE(rec.Error.find("No such device"), std::string::npos) << rec.Error;
    EXPECT_FALSE(sent.OK);
    EXPECT_EQ(sent.Error, rec.Error);
    EXPECT_FALSE(fs::exists(pc_.root() / "disks" / "1")) << "the stick was not pulled";
    EXPECT_EQ(on(""), "?:\\") << "the stick's volume is still there";
    for (const std::string& drive : testing::FileNames(pc_.root() / "drives"))
      EXPECT_TRUE(std::ranges::count(drives_before, drive) == 1) << drive << ":\\ came back";
    expectCopyAndImageGone();
  }
}

// Something else fills the stick's FAT32 volume right after it is
// formatted: the copy of Windows fails as the file system does.
TEST_F(WriteOnASimulatedPC, AFAT32VolumeWithoutRoomForWindowsFailsTheJob) {
  pc_.WriteFile("C:\\Windows\\System32\\diskpart.exe",
                "#!/bin/sh\n'" + testing::FakeTool("diskpart").string() +
                    "' \"$@\" || exit $?\n"
                    "for d in \"$BRINDLEMOOR_SIM\"/drives/*; do\n"
                    "  [ \"${d##*/}\" = C ] || truncate -s 1T \"$d/filler.bin\"\n"
                    "done\n");
  fs::permissions(pc_.Host("C:\\Windows\\System32\\diskpart.exe"), fs::perms::owner_all);
  plan({{"autounattend.xml", "<answer/>"}});

  auto [rec, sent] = job(stick_.ID);
  EXPECT_EQ(rec.State, "failed");
  EXPECT_TRUE(rec.Error.starts_with("copying Windows to the stick: write ")) << rec.Error;
  EXPECT_NE(rec.Error.find("No space left on device"), std::string::npos) << rec.Error;
  EXPECT_FALSE(sent.OK);
  EXPECT_EQ(sent.Error, rec.Error);
  EXPECT_FALSE(fs::exists(pc_.Host(on("autounattend.xml"))));
  expectCopyAndImageGone();
}

TEST_F(WriteOnASimulatedPC, TheWiFiInUseGoesOnTheStickWhenThePlanAsks) {
  const std::string profile =
      "<?xml version=\"1.0\"?>\r\n<WLANProfile><name>Mill Lane 7</name><SSIDConfig><SSID>"
      "<name>Mill Lane 7</name></SSID></SSIDConfig></WLANProfile>\r\n";
  pc_.machine.WLAN = {.Running = true,
                      .Interfaces = {{.Name = "Wi-Fi",
                                      .State = "connected",
                                      .SSID = "Mill Lane 7",
                                      .BSSID = "a4:2b:b0:c1:17:0e"}},
                      .Profiles = {{.File = "Wi-Fi-Mill Lane 7.xml", .XML = profile}},
                      .ExportSeconds = 0};
  pc_.Save();
  readPC();
  ASSERT_EQ(wifiProfile(), profile) << "the PC's Wi-Fi was not read";
  plan({}, true);
  auto [rec, sent] = job(stick_.ID);
  ASSERT_EQ(rec.State, "done") << rec.Error;
  EXPECT_EQ(read(on("bm\\scripts\\bm-wifi.xml")), profile);
}

TEST_F(WriteOnASimulatedPC, ACancelledJobEndsStoppedAndLeavesNoCopies) {
  plan({{"autounattend.xml", "<answer/>"}});
  ASSERT_FALSE(startStick(stick_.ID));
  // Cancelled while it makes the private copy of the download.
  auto copying = [&] {
    for (const std::string& name : testing::FileNames(pc_.Host(dataDir())))
      if (name.starts_with("stick-")) return true;
    return false;
  };
  while (!copying() && stickState()->Running()) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stickState()->Running()) << stickState()->Error;
  stopStick();
  ASSERT_TRUE(waitStickJob(60s));
  auto rec = stickState();
  EXPECT_EQ(rec->State, "cancelled");
  EXPECT_EQ(rec->Error, "");
  EXPECT_EQ(rec->Step, "Copying the Windows download");
  EXPECT_EQ(rec->Total, iso_.Size);
  EXPECT_LE(rec->Done, rec->Total);
  EXPECT_EQ(usbStatus().second->State, "cancelled") << "the website sees another record";
  auto sent = agent_.site().Requests(cloud::kWrittenPath);
  ASSERT_EQ(sent.size(), 1u);
  auto w = json::Parse<uploadapi::BMWritten>(sent[0].body);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->OK);
  EXPECT_EQ(w->Error, "stopped");
  EXPECT_FALSE(fs::exists(pc_.Host(on("autounattend.xml"))));
  expectCopyAndImageGone();
}

TEST_F(WriteOnASimulatedPC, TheWebsiteSeesTheSticksWithTheirRefusals) {
  testing::USBStick small;
  small.size = int64_t{4} << 30;
  small.serial = "SMALL1";
  pc_.AddUSBStick(2, small);
  auto sticks = usbStatus().first;
  ASSERT_EQ(sticks.size(), 2u);
  EXPECT_EQ(sticks[0].ID, stick_.ID);
  EXPECT_EQ(sticks[0].Name, usbstick::Describe(stick_));
  EXPECT_EQ(sticks[0].Refused, "");
  EXPECT_EQ(sticks[0].Size, stick_.Size);
  EXPECT_NE(sticks[1].Refused, "") << "a 4 GiB stick cannot take the need of 8 GiB";
  EXPECT_EQ(sticks[1].Size, small.size);
}

TEST_F(WriteOnASimulatedPC, APlanWithoutAnAnswerFileWritesNone) {
  plan({{"bm/target.json", "{}"}});
  auto [rec, sent] = job(stick_.ID);

  ASSERT_EQ(rec.State, "done") << rec.Error;
  EXPECT_EQ(rec.Total, 0) << "the Windows files' count outlived their copy";
  EXPECT_EQ(rec.Step, "");
  EXPECT_TRUE(sent.OK);
  EXPECT_EQ(read(on("bm\\target.json")), "{}");
  EXPECT_FALSE(fs::exists(pc_.Host(on("autounattend.xml"))));
  EXPECT_TRUE(fs::exists(pc_.Host(on("bm\\bm.exe"))));
}

TEST_F(WriteOnASimulatedPC, AFailedJobLeavesNoAnswerFileNorItsCopies) {
  plan({{"autounattend.xml", "<answer/>"}, {"bm\\..\\..\\evil.cmd", "x"}});
  auto [rec, sent] = job(stick_.ID);
  const std::string want = R"(bad file name on the stick: "bm\\..\\..\\evil.cmd")";
  EXPECT_EQ(rec.State, "failed");
  EXPECT_EQ(rec.Error, want);
  EXPECT_FALSE(sent.OK);
  EXPECT_EQ(sent.Error, want);
  EXPECT_TRUE(fs::exists(pc_.Host(on("sources\\install.wim")))) << "Windows was not copied first";
  EXPECT_FALSE(fs::exists(pc_.Host(on("autounattend.xml"))));
  EXPECT_FALSE(fs::exists(pc_.Host(on("bm\\bm.exe"))));
  expectCopyAndImageGone();
}

// A stick whose flash keeps 256 MiB of the 16 GB it reports: the job fails
// with the reason where the website and the window show it, and nothing is
// laid out on the stick.
TEST_F(WriteOnASimulatedPC, AStickThatLiesAboutItsSizeFailsTheJobBeforeItIsLaidOut) {
  plan({{"autounattend.xml", "<answer/>"}});
  const fs::path disk_json = pc_.root() / "disks" / "1" / "disk.json";
  auto disk = json::Parse<winsys::sim::Disk>(testing::ReadFile(disk_json));
  ASSERT_TRUE(disk);
  disk->Holds = 256 << 20;
  std::ofstream(disk_json) << json::EncodeIndent(*disk);

  auto [rec, sent] = job(stick_.ID);
  const std::string lie =
      "this stick holds only about 256 MB, not the 14.9 GB it reports: do not use it";
  EXPECT_EQ(rec.State, "failed");
  EXPECT_EQ(rec.Error, lie);
  EXPECT_FALSE(sent.OK);
  EXPECT_EQ(sent.Error, lie);
  EXPECT_EQ(current().text, "The USB stick was not written: " + lie);
  EXPECT_EQ(on(""), "?:\\") << "the stick was formatted";
  // No partition table: the MBR's signature is not there.
  std::ifstream data(pc_.root() / "disks" / "1" / "data", std::ios::binary);
  std::string mbr(512, '\0');
  ASSERT_TRUE(data.read(mbr.data(), 512));
  EXPECT_NE(mbr.substr(510), "\x55\xAA");
  expectCopyAndImageGone();
}

TEST_F(WriteOnASimulatedPC, ABackupOfADiskNotMeasuredYetFailsBeforeTheStickIsTouched) {
  plan({{"autounattend.xml", "<answer/>"}});
  // Facts kept from an earlier test count no used bytes here.
  measure(0);
  auto volumes = pc_.Volumes();
  auto [rec, sent] = job(stick_.ID + ":backup");
  const std::string refusal =
      "this PC's disk has not been measured yet: check the PC again, then write the stick";
  EXPECT_EQ(rec.State, "failed");
  EXPECT_EQ(rec.Error, refusal);
  EXPECT_TRUE(rec.Backup);
  EXPECT_EQ(rec.Disk, "") << "the stick was looked for";
  EXPECT_EQ(sent.Error, refusal);
  EXPECT_EQ(sent.StickID, "st-77");
  expectStickUntouched(volumes);
}

TEST_F(WriteOnASimulatedPC, APlanSizeOtherThanTheCheckedDownloadsIsRefusedBeforeTheStickIsTouched) {
  measure(10000000000);
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t size;
    std::string error;
  } cases[] = {
      // Laid out for it, FAT32 could not take the Windows files.
      {1, "the plan's Windows download is 1 bytes, but the checked download is " +
              std::to_string(iso_.Size) + " bytes"},
      {iso_.Size + 1, "the plan's Windows download is " + std::to_string(iso_.Size + 1) +
                          " bytes, but the checked download is " + std::to_string(iso_.Size) +
                          " bytes"},
      // diskpart would get a negative size after wiping the stick.
      {-3737 * (int64_t{1} << 20),
       "the plan gives the Windows download an impossible size of -3918528512 bytes"},
      // The need would wrap around and let any stick pass.
      {kMax - (int64_t{1} << 29), "the plan gives the Windows download an impossible size of " +
                                      std::to_string(kMax - (int64_t{1} << 29)) + " bytes"},
      {(int64_t{1} << 50) + 1,
       "the plan gives the Windows download an impossible size of 1125899906842625 bytes"},
  };
  auto volumes = pc_.Volumes();
  for (const Case& c : cases) {
    uploadapi::BMStickPlan p;
    p.ISO = iso_;
    p.ISO.Size = c.size;
    p.Files = {{"autounattend.xml", "<answer/>"}};
    p.StickID = "st-5";
    agent_.site().SetStickPlan(json::Encode(p));
    auto [rec, sent] = job(stick_.ID + ":backup");
    EXPECT_EQ(rec.State, "failed") << c.size;
    EXPECT_EQ(rec.Error, c.error);
    EXPECT_EQ(rec.Disk, "") << c.size << ": the stick was looked for";
    EXPECT_EQ(sent.Error, c.error);
    EXPECT_EQ(sent.StickID, "st-5");
    expectStickUntouched(volumes);
  }
}

TEST_F(WriteOnASimulatedPC, TheFAT32PartitionIsLaidOutForTheCheckedDownload) {
  // A plan that gives no size (0) takes the checked download's.
  uploadapi::BMStickPlan p;
  p.ISO = iso_;
  p.ISO.Size = 0;
  p.Files = {{"autounattend.xml", "<answer/>"}};
  agent_.site().SetStickPlan(json::Encode(p));
  measure(10000000000);
  publishFakeMarrowby();
  const int64_t fat32 = (iso_.Size + kGiB + stickExtra()) >> 20;

  auto [rec, sent] = job(stick_.ID + ":backup");
  ASSERT_EQ(rec.State, "done") << rec.Error;
  auto parts = partitionsMiB();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], fat32);
  EXPECT_GT(parts[1], 0);
  EXPECT_EQ(read(on("autounattend.xml")), "<answer/>");
}

TEST_F(WriteOnASimulatedPC, ADownloadThatFailedItsCheckIsRefusedBeforeTheStickIsWiped) {
  // Mounted, it holds no Windows: it stays listed with its error.
  testing::WindowsISO empty;
  empty.install = testing::InstallImage::None;
  empty.size = (int64_t{2} << 30) + 8192;
  const std::string path = "C:\\Users\\ada\\Downloads\\not-windows.iso";
  testing::WriteWindowsISO(pc_.Host(path), empty);
  auto mod = winsys::DetailsOf(path);
  ASSERT_TRUE(mod) << mod.error().text();
  testing::FakeClock later(mod->mod.Add(30s));
  ASSERT_TRUE(checkISOs(Context::Background(), nullptr, later));
  uploadapi::BMISO failed;
  for (const uploadapi::BMISO& iso : currentISOs().first)
    if (iso.Name == "not-windows.iso") failed = iso;
  ASSERT_EQ(failed.Error,
            "it has no sources\\install.wim or install.esd: it isn't a Windows installation ISO");

  uploadapi::BMStickPlan p;
  p.ISO = failed;
  p.Files = {{"autounattend.xml", "<answer/>"}};
  agent_.site().SetStickPlan(json::Encode(p));
  auto volumes = pc_.Volumes();
  auto [rec, sent] = job(stick_.ID);
  EXPECT_EQ(rec.State, "failed");
  EXPECT_EQ(rec.Error, failed.Error);
  EXPECT_EQ(sent.Error, failed.Error);
  expectStickUntouched(volumes);
}

TEST_F(WriteOnASimulatedPC, APlanFileThatIsTheAnswerFileUpToANulIsRefused) {
  // Cut at the NUL it would be the answer file, written before the
  // drivers, the program and any backup.
  plan({{std::string("autounattend.xml\0.bak", 21), "<early/>"}, {"bm/target.json", "{}"}});
  auto [rec, sent] = job(stick_.ID);
  const std::string want = R"(bad file name on the stick: "autounattend.xml\x00.bak")";
  EXPECT_EQ(rec.State, "failed");
  EXPECT_EQ(rec.Error, want);
  EXPECT_EQ(sent.Error, want);
  EXPECT_FALSE(fs::exists(pc_.Host(on("autounattend.xml"))));
  EXPECT_FALSE(fs::exists(pc_.Host(on("bm\\target.json")))) << "a plan file came before the check";
  // The record tells where the job stopped, with no percentage left over
  // from the Windows files.
  EXPECT_EQ(rec.Step, "Writing the stick's files");
  EXPECT_EQ(rec.Total, 0);
  EXPECT_EQ(rec.Done, 0);
}

TEST_F(WriteOnASimulatedPC, ThePrivateCopyOfTheDownloadShowsItsProgress) {
  // Changed in place after the check, with its size and time kept: the
  // private copy is made whole before its digest tells.
  fs::path file = pc_.Host(iso_path_);
  auto time = fs::last_write_time(file);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(iso_.Size - 100);
    f << "changed";
  }
  fs::last_write_time(file, time);
  plan({{"autounattend.xml", "<answer/>"}});
  auto [rec, sent] = job(stick_.ID);
  EXPECT_EQ(rec.State, "failed");
  EXPECT_EQ(rec.Error,
            "copying the Windows download (it needs as much free space on this PC as the "
            "download's size): the Windows download changed after it was checked; Brindlemoor "
            "checks it again");
  EXPECT_EQ(rec.Step, "Copying the Windows download");
  EXPECT_EQ(rec.Total, iso_.Size);
  EXPECT_EQ(rec.Done, iso_.Size);
  expectCopyAndImageGone();
}

#else  // _WIN32

// Under Wine the job cannot get past finding the stick again: Wine offers no
// USB disk.
TEST(WriteUnderWine, TheJobStopsAtTheStickThatWineCannotOffer) {
  auto stick = findStick("0123456789abcdef", 0);
  ASSERT_FALSE(stick);
  EXPECT_EQ(stick.error().text(), "that USB stick is not plugged in any more");
  GTEST_SKIP() << "Wine has no USB disks, no raw disk access for diskpart.exe and no storage "
                  "cmdlets to mount an ISO, so formatting, copying Windows and the stick's files "
                  "run on the simulated PC of the Linux build only";
}

#endif  // _WIN32

}  // namespace
}  // namespace bm::app
