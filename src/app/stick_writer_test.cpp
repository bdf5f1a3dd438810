// Writing a stick: the safe names of the plan's files, the file and driver
// folder copies, the room a stick needs, and the job's early refusals.

#include "app/stick_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/program_log.h"
#include "app/stick_job.h"
#include "app/ui.h"
#include "base/json.h"
#include "cloud/api_paths.h"
#include "testing/registered_agent.h"
#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"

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
}

// A simulated PC with a stick folder at E:\.
class StickFiles : public ::testing::Test {
 protected:
  void SetUp() override {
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

TEST_F(StickWriterSite, AJobWithABackupFailsBeforeTheStickIsTouched) {
  agent_.site().SetStickPlan(R"({"iso":{"name":"Win11.iso","size":6000000000,"sha256":")" +
                             std::string(64, 'a') + R"("},"files":{},"stickId":"st-9"})");
  ASSERT_FALSE(startStick("usb-1:backup"));
  ASSERT_TRUE(waitStickJob(30s));
  auto rec = stickState();
  ASSERT_TRUE(rec);
  const std::string refusal =
      "this version of Brindlemoor cannot make a backup yet: write the stick without one";
  EXPECT_EQ(rec->State, "failed");
  EXPECT_EQ(rec->Error, refusal);
  EXPECT_EQ(rec->Disk, "") << "the stick was looked for";
  auto sent = agent_.site().Requests(cloud::kWrittenPath);
  ASSERT_EQ(sent.size(), 1u);
  auto w = json::Parse<uploadapi::BMWritten>(sent[0].body);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Error, refusal);
  EXPECT_EQ(w->StickID, "st-9");
  EXPECT_EQ(testing::FileNames(pc_.Host("E:\\")), std::vector<std::string>{});
}

}  // namespace
}  // namespace bm::app
