// The old-files opener: the room it needs and the drive it takes, finding the
// backup beside the program, its five pages, and the steps behind the buttons.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/oldfiles/pages.h"
#include "app/oldfiles/pages_internal.h"
#include "app/oldfiles/remove_retrying.h"
#include "app/oldfiles/room.h"
#include "base/json.h"
#include "base/time.h"
#include "testing/temp_dir.h"
#include "winsys/file.h"
#include "winsys/folders.h"

#ifndef _WIN32
#include <time.h>

#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#endif

namespace bm::app {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kGB = 1000000000;

TEST(OldFilesNeed, UsedDiskOrThreeImages) {
  struct Case {
    int64_t used, size, need;
  };
  const Case cases[] = {
      {200 * kGB, 80 * kGB, 221073741824},
      {0, 80 * kGB, 241073741824},
      {1, 80 * kGB, 1 + 0 + 1073741824},  // a known use, however small, wins
      {0, 0, 1073741824},
      {0, -5, 1073741824},  // a negative size asks for no more than the spare room
      // Sizes from the stick near the largest number never wrap into a small need.
      {9223372036854775000, 0, 9223372036854775807},
      {0, 4611686018427387904, 9223372036854775807},
  };
  for (const Case& c : cases) {
    uploadapi::backupInfo info;
    info.Disk.Used = c.used;
    info.Size = c.size;
    EXPECT_EQ(need(info), c.need) << c.used << " " << c.size;
  }
}

#ifndef _WIN32

// A PC with fixed drives C: (200 GB free), D: and G: (300 GB each), the
// stick E: (removable, 900 GB), a network drive F: (1 TB) and a drive H:
// that does not answer.
void addDrives(testing::SimPC& pc) {
  struct Drive {
    const char* root;
    int64_t type, free;
  };
  const Drive drives[] = {{"C:\\", 3, 200 * kGB},
                          {"D:\\", 3, 300 * kGB},
                          {"E:\\", 2, 900 * kGB},
                          {"F:\\", 4, 1000 * kGB},
                          {"G:\\", 3, 300 * kGB}};
  int n = 1;
  for (const Drive& d : drives) {
    winsys::sim::Volume v;
    v.GUID = "\\\\?\\Volume{00000000-0000-4000-8000-00000000000" + std::to_string(n++) + "}\\";
    v.FS = "NTFS";
    v.Paths = {d.root};
    v.DriveType = d.type;
    v.Total = 2000 * kGB;
    v.Free = d.free;
    pc.AddVolume(v);
  }
  fs::create_directories(pc.Host("H:\\"));
}

TEST(OldFilesRoomiestDrive, NeverTheStickRemovableOrNetwork) {
  testing::SimPC pc;
  addDrives(pc);
  struct Case {
    const char* avoid;
    int64_t needed;
    std::string root;
    int64_t free;
  };
  const Case cases[] = {
      {"E:", 100 * kGB, "D:\\", 300 * kGB},  // the stick has most room, but is the stick
      {"e:", 100 * kGB, "D:\\", 300 * kGB},  // the drive to avoid, in any case
      {"D:", 100 * kGB, "G:\\", 300 * kGB},  // a tie goes to the first drive
      {"d:", 300 * kGB, "G:\\", 300 * kGB},  // exactly enough is enough
      {"E:", 300 * kGB + 1, "", 300 * kGB},  // not enough: no root, the most there is
      {"", 0, "D:\\", 300 * kGB},
  };
  for (const Case& c : cases) {
    Room room = roomiestDrive(c.avoid, c.needed);
    EXPECT_EQ(room.root, c.root) << c.avoid << " " << c.needed;
    EXPECT_EQ(room.free, c.free) << c.avoid << " " << c.needed;
  }
}

// A drive whose temporary folder Windows keeps compressed or encrypted could
// never attach the copy: the next roomiest drive takes its place.
TEST(OldFilesRoomiestDrive, SkipsADriveThatKeepsNoPlainFolder) {
  testing::SimPC pc;
  addDrives(pc);
  struct Case {
    std::vector<std::string> refused;
    int64_t needed;
    std::string root;
    int64_t free;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {{"D:\\"}, 100 * kGB, "G:\\", 300 * kGB, {"D:\\", "G:\\"}},
      {{"D:\\", "G:\\"}, 100 * kGB, "C:\\", 200 * kGB, {"D:\\", "G:\\", "C:\\"}},
      // The room of a refused drive is no room: the no-room page names the rest.
      {{"D:\\", "G:\\"}, 250 * kGB, "", 200 * kGB, {"D:\\", "G:\\"}},
      {{"C:\\", "D:\\", "G:\\"}, 1, "", 0, {"D:\\", "G:\\", "C:\\"}},
      // Drives without room enough are never asked.
      {{}, 300 * kGB + 1, "", 300 * kGB, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    Room room = roomiestDrive("E:", c.needed, [&](std::string_view root) -> Error {
      asked.emplace_back(root);
      if (std::ranges::find(c.refused, root) != c.refused.end())
        return Error::New("the folder stays compressed");
      return {};
    });
    EXPECT_EQ(room.root, c.root) << c.needed;
    EXPECT_EQ(room.free, c.free) << c.needed;
    EXPECT_EQ(asked, c.asked) << c.needed;
  }
}

// Finding out makes the temporary folder and leaves none behind; one left by
// an earlier run stays for the opening to remove.
TEST(OldFilesRoomiestDrive, TheCheckLeavesTheDriveAsItWas) {
  testing::SimPC pc;
  addDrives(pc);
  EXPECT_EQ(plainTempFolder("D:\\").text(), "");
  EXPECT_FALSE(fs::exists(pc.Host("D:\\Brindlemoor old files")));
  fs::create_directories(pc.Host("G:\\Brindlemoor old files"));
  EXPECT_EQ(plainTempFolder("G:\\").text(), "");
  EXPECT_TRUE(fs::exists(pc.Host("G:\\Brindlemoor old files")));
  // A drive where the folder cannot be made is refused.
  EXPECT_NE(plainTempFolder("Q:\\").text(), "");
}

TEST(OldFilesRoomiestDrive, NoFixedDrive) {
  testing::SimPC pc;  // C: holds no volume that answers
  Room room = roomiestDrive("E:", 1);
  EXPECT_EQ(room.root, "");
  EXPECT_EQ(room.free, 0);
}

class OldFilesHere : public ::testing::Test {
 protected:
  void SetUp() override {
    addDrives(pc);
    pc.machine.Program = "E:\\Open my old files.exe";
    pc.Save();
  }
  void writeBackup(std::string_view json) const {
    pc.WriteFile("E:\\bm-backup\\backup.json", json);
  }
  testing::SimPC pc;
};

TEST_F(OldFilesHere, BackupBesideTheProgram) {
  writeBackup(R"({"file":"disk.mrby","size":80000000000,"disk":{"used":200000000000},
                  "made":"2026-12-17T10:00:00Z"})");
  auto old = oldFilesHere();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->img, "E:\\bm-backup\\disk.mrby");
  EXPECT_EQ(old->info.Size, 80 * kGB);
  EXPECT_EQ(old->need, 221073741824);
  EXPECT_EQ(old->tmpRoot, "D:\\");
  EXPECT_EQ(old->freeMost, 300 * kGB);
  EXPECT_EQ(old->page, 0);
}

TEST_F(OldFilesHere, NoRoomStillOpensTheIntroduction) {
  writeBackup(R"({"file":"disk.mrby","size":200000000000})");  // needs 601 GB
  auto old = oldFilesHere();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->tmpRoot, "");
  EXPECT_EQ(old->freeMost, 300 * kGB);
}

TEST_F(OldFilesHere, AHugeUseOnTheStickOffersNoRoom) {
  writeBackup(R"({"file":"disk.mrby","size":1,"disk":{"used":9223372036854775000}})");
  auto old = oldFilesHere();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->tmpRoot, "");
  const OldView first = old->view();
  EXPECT_FALSE(first.enabled);
  EXPECT_EQ(first.body.find('-'), std::string::npos) << first.body;
}

TEST_F(OldFilesHere, NormalModeWithoutAValidBackup) {
  EXPECT_FALSE(oldFilesHere()) << "no backup.json";
  const char* bad[] = {
      "not json",
      R"({"size":1})",
      R"({"file":"","size":1})",
      R"({"file":"..\\..\\Windows\\x.mrby","size":1})",
      R"({"file":"sub/disk.mrby","size":1})",
      R"({"file":"C:disk.mrby","size":1})",
  };
  for (const char* json : bad) {
    writeBackup(json);
    EXPECT_FALSE(oldFilesHere()) << json;
  }
}

TEST_F(OldFilesHere, NormalModeWithoutAProgramPath) {
  writeBackup(R"({"file":"disk.mrby","size":1})");
  pc.machine.Program = "";
  pc.Save();
  EXPECT_FALSE(oldFilesHere());
}

TEST(OldFilesUserFolder, OnePersonOrAllOfUsers) {
  testing::SimPC pc;
  struct Case {
    std::vector<const char*> folders;
    std::string shown;
  };
  const Case cases[] = {
      {{"Public", "Default", "defaultuser0", "owner"}, "F:\\Users\\owner"},
      {{"PUBLIC", "All Users", "Default User", "DefaultAppPool", "WDAGUtilityAccount",
        "DefaultUser100000", "ada"},
       "F:\\Users\\ada"},
      {{"Public", "owner", "guest"}, "F:\\Users"},
      {{"Public"}, "F:\\Users"},
  };
  for (const Case& c : cases) {
    fs::remove_all(pc.Host("F:\\"));
    fs::create_directories(pc.Host("F:\\Users"));
    for (const char* f : c.folders) fs::create_directories(pc.Host("F:\\Users\\") / f);
    EXPECT_EQ(oldUserFolder("F:\\"), c.shown) << c.folders.size();
  }

  // A file or a link is no person's folder.
  fs::remove_all(pc.Host("F:\\"));
  fs::create_directories(pc.Host("F:\\Users\\owner"));
  pc.WriteFile("F:\\Users\\desktop.ini", "");
  fs::create_directory_symlink(pc.Host("F:\\Users\\owner"), pc.Host("F:\\Users\\Linked"));
  EXPECT_EQ(oldUserFolder("F:\\"), "F:\\Users\\owner");

  fs::remove_all(pc.Host("F:\\Users"));
  EXPECT_EQ(oldUserFolder("F:\\"), "F:\\") << "no Users: the drive";
}

#endif

// A record as oldFilesHere makes it, on the page given.
std::shared_ptr<oldFiles> record(int page) {
  auto old = std::make_shared<oldFiles>();
  old->img = "E:\\bm-backup\\disk.mrby";
  old->info.File = "disk.mrby";
  // Midday UTC is the same day in nearly every zone.
  old->info.Made = Time::FromCivil(2026, 12, 17, 12, 0, 0);
  old->need = 221073741824;
  old->tmpRoot = "D:\\";
  old->freeMost = 300 * kGB;
  old->page = page;
  return old;
}

TEST(OldFilesView, FivePages) {
  auto room = record(0);
  EXPECT_EQ(room->view(),
            (OldView{.title = "Your old files",
                     .body = "This stick holds a copy of your old Windows from 17 December 2026. "
                             "Press Next to open it as a drive and copy your files from it.",
                     .note = "While it is open it uses up to 205.9 GB on drive D. Finish gives "
                             "that space back. Nothing on the stick is changed.",
                     .primary = "Next",
                     .busy = false,
                     .secondary = "Close",
                     .enabled = true}));

  auto no_room = record(0);
  no_room->tmpRoot = "";
  EXPECT_EQ(no_room->view(),
            (OldView{.title = "Your old files",
                     .body = "To open your old Windows from 17 December 2026, this PC needs about "
                             "205.9 GB free on one of its disks. It has 279.4 GB at most.",
                     .note = "Free up some space on this PC (or use a PC with more room), then "
                             "open this again.",
                     .primary = "Next",
                     .busy = false,
                     .secondary = "Close",
                     .enabled = false}));

  auto opening = record(1);
  EXPECT_EQ(opening->view(),
            (OldView{.title = "Opening your old files",
                     .body = "Getting your old files ready. Leave the stick in.",
                     .note = "This takes a few minutes, about as long as the copy took to make.",
                     .primary = "Next",
                     .busy = true,
                     .secondary = "Cancel",
                     .enabled = false}));

  auto open = record(2);
  open->drive = "F:\\";
  open->folder = "F:\\Users\\owner";
  EXPECT_EQ(open->view(),
            (OldView{.title = "Your old files are open",
                     .body = "They are on drive F, in the folder Users\\owner. Copy what you need "
                             "to this PC, for example into your Documents folder.",
                     .note = "When you're done, press Finish: the drive closes and the space is "
                             "given back. The copy on the stick stays.",
                     .primary = "Open my old files",
                     .busy = false,
                     .secondary = "Finish",
                     .enabled = true}));

  auto failed = record(3);
  failed->err = "Windows opened the copy but showed no drive for it";
  EXPECT_EQ(failed->view(), (OldView{.title = "Your old files could not be opened",
                                     .body = "Windows opened the copy but showed no drive for it",
                                     .note = "Nothing on the stick was changed.",
                                     .primary = "",
                                     .busy = false,
                                     .secondary = "Close",
                                     .enabled = false}));
}

TEST(OldFilesView, OpeningPercentage) {
  auto old = record(1);
  struct Case {
    int64_t done, total;
    const char* body;
  };
  const Case cases[] = {
      {0, 0, "Getting your old files ready. Leave the stick in."},
      {45, 100, "Getting your old files ready: 45%. Leave the stick in."},
      {449, 1000, "Getting your old files ready: 44%. Leave the stick in."},
      {80 * kGB, 80 * kGB, "Getting your old files ready: 100%. Leave the stick in."},
  };
  for (const Case& c : cases) {
    old->done = c.done;
    old->total = c.total;
    EXPECT_EQ(old->view().body, c.body) << c.done << "/" << c.total;
  }
}

TEST(OldFilesView, PlaceAndDate) {
  auto old = record(2);
  old->drive = "F:\\";
  old->folder = "F:\\Users";
  EXPECT_EQ(old->view().body.substr(0, 39), "They are on drive F, in the folder User");
  old->folder = "F:\\";
  EXPECT_EQ(old->view().body.substr(0, 21), "They are on drive F. ");

  auto undated = record(0);
  undated->info.Made = Time();
  EXPECT_EQ(undated->view().body.substr(0, 45), "This stick holds a copy of your old Windows. ");
#ifndef _WIN32
  // The day is the PC's: late on the 16th in UTC is the 17th in Paris.
  {
    testing::ScopedEnv zone("TZ", "CET-1");
    tzset();
    auto late = record(0);
    late->info.Made = Time::FromCivil(2026, 11, 1, 23, 30, 0);
    EXPECT_EQ(late->view().body.substr(0, 64),
              "This stick holds a copy of your old Windows from 2 November 2026");
  }
  tzset();
#endif
}

// What refreshOld did to the controls.
class Recorder : public OldControls {
 public:
  void setText(OldText which, const std::string& text) override { texts.push_back({which, text}); }
  void showPrimary(bool s, bool e) override {
    shown = s;
    enabled = e;
  }
  void setBusy(bool b) override {
    busy = b;
    busy_calls++;
  }

  std::vector<std::pair<OldText, std::string>> texts;
  bool shown = false, enabled = false, busy = false;
  int busy_calls = 0;
};

TEST(OldFilesRefresh, ChangesOnlyWhatChanged) {
  auto old = record(1);
  OldShown last;
  Recorder r;
  refreshOld(*old, last, r);
  EXPECT_EQ(r.texts.size(), 5u);
  EXPECT_TRUE(r.shown);
  EXPECT_FALSE(r.enabled);
  EXPECT_TRUE(r.busy);

  r.texts.clear();
  refreshOld(*old, last, r);
  EXPECT_TRUE(r.texts.empty());
  EXPECT_EQ(r.busy_calls, 1) << "the marquee is told only of a change";

  old->done = 45;
  old->total = 100;
  refreshOld(*old, last, r);
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0].first, OldText::Body);
  EXPECT_EQ(r.texts[0].second, "Getting your old files ready: 45%. Leave the stick in.");

  r.texts.clear();
  old->page = 3;
  old->err = "the copy on the stick is damaged (checksum)";
  refreshOld(*old, last, r);
  EXPECT_EQ(r.texts.size(), 5u) << "every text of the failure page differs";
  EXPECT_FALSE(r.shown) << "no primary button on the failure page";
  EXPECT_FALSE(r.busy);
  EXPECT_EQ(r.busy_calls, 2);
}

TEST(OldFilesRemove, TriesUntilTheFolderGoes) {
  int calls = 0;
  auto flaky = [&calls](std::string_view) -> Error {
    return ++calls < 4 ? Errorf("in use") : Error();
  };
  EXPECT_TRUE(removeRetrying("D:\\x", 20, std::chrono::milliseconds(0), flaky).ok());
  EXPECT_EQ(calls, 4);

  calls = 0;
  auto held = [&calls](std::string_view) -> Error { return Errorf("held {}", ++calls); };
  Error err = removeRetrying("D:\\x", 20, std::chrono::milliseconds(0), held);
  EXPECT_EQ(err.text(), "held 20");
  EXPECT_EQ(calls, 20);
}

// The steps behind the buttons, with a stand-in for the opening: the
// temporary drive is a host folder (the Linux build takes paths without a
// drive letter as the host's own).
class OldFilesSteps : public ::testing::Test {
 protected:
  std::shared_ptr<oldFiles> make(Opening opening) {
    auto old = record(0);
#ifdef _WIN32
    old->tmpRoot = tmp.path().string();
#else
    old->tmpRoot = "D:\\";
    fs::create_directories(pc.Host("D:\\"));
#endif
    old->opening = std::move(opening);
    return old;
  }
  // Where a Windows path of the record lives here.
  fs::path host(const std::string& path) const {
#ifdef _WIN32
    return fs::path(path);
#else
    return pc.Host(path);
#endif
  }
  std::string shellLog() const {
#ifdef _WIN32
    return "";
#else
    std::error_code ec;
    if (!fs::exists(pc.root() / "shell.log", ec)) return "";
    return testing::ReadFile(pc.root() / "shell.log");
#endif
  }

  testing::TempDir tmp;
#ifndef _WIN32
  testing::SimPC pc;
#endif
};

// Makes the temporary folder and a file being written in it, as the
// conversion does.
Error makePart(oldFiles& old) {
  std::string dir;
  {
    std::lock_guard lock(old.mu);
    dir = old.tmpDir;
  }
  if (Error e = winsys::MakeFolder(dir)) return e;
  auto f = winsys::File::Create(dir + "\\Old Windows.vhdx.part");
  if (!f) return f.error();
  return Error();
}

TEST_F(OldFilesSteps, NextWithoutRoomDoesNothing) {
  std::atomic<int> runs = 0;
  auto old = make([&runs](const Context&, oldFiles&) {
    runs++;
    return Error();
  });
  old->tmpRoot = "";
  old->primary();
  EXPECT_EQ(old->page, 0);
  EXPECT_FALSE(old->task.joinable());
  EXPECT_EQ(runs, 0);
}

TEST_F(OldFilesSteps, OpenedShowsTheFolderAndFinishRemovesIt) {
  auto old = make([](const Context&, oldFiles& o) {
    if (Error e = makePart(o)) return e;
    std::lock_guard lock(o.mu);
    o.drive = "F:\\";
    o.folder = "F:\\Users\\owner";
    return Error();
  });
  old->primary();
  EXPECT_EQ(old->view().title, "Opening your old files");  // or already open
  old->task.join();
  EXPECT_EQ(old->page, 2);
  EXPECT_EQ(old->tmpDir,
            old->tmpRoot + (old->tmpRoot.ends_with("\\") ? "" : "\\") + "Brindlemoor old files");
  const fs::path dir = host(old->tmpDir);
  EXPECT_TRUE(fs::exists(dir));
#ifndef _WIN32
  EXPECT_EQ(shellLog(), "F:\\Users\\owner\n");
  old->primary();  // Open my old files, again
  EXPECT_EQ(shellLog(), "F:\\Users\\owner\nF:\\Users\\owner\n");
#endif

  bool asked = false;
  EXPECT_TRUE(old->closeIf([&asked] { return asked = true; }));
  EXPECT_FALSE(asked) << "Finish asks nothing";
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(OldFilesSteps, FailureShowsItsTextAndCleansUp) {
  auto old = make([](const Context&, oldFiles& o) {
    if (Error e = makePart(o)) return e;
    return Errorf("the copy on the stick is damaged ({})", "bad checksum");
  });
  old->primary();
  old->task.join();
  OldView v = old->view();
  EXPECT_EQ(v.title, "Your old files could not be opened");
  EXPECT_EQ(v.body, "the copy on the stick is damaged (bad checksum)");
  EXPECT_FALSE(fs::exists(host(old->tmpDir)));
  EXPECT_EQ(shellLog(), "");
  EXPECT_TRUE(old->closeIf([] { return false; })) << "a failed opening closes without a question";
}

TEST_F(OldFilesSteps, CancelAnsweredNoThenYes) {
  std::promise<void> started;
  auto old = make([&started](const Context& ctx, oldFiles& o) {
    if (Error e = makePart(o)) return e;
    started.set_value();
    ctx.Wait();
    return ctx.Err();
  });
  old->primary();
  started.get_future().wait();
  const fs::path dir = host(old->tmpDir);

  int asked = 0;
  EXPECT_FALSE(old->closeIf([&asked] {
    asked++;
    return false;
  }));
#ifndef _WIN32
  EXPECT_FALSE(old->canClose(nullptr)) << "the Linux build's message box answers No";
#endif
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(old->page, 1);
  EXPECT_TRUE(fs::exists(dir / "Old Windows.vhdx.part"));
  EXPECT_TRUE(old->cancel) << "the opening still runs";

  EXPECT_TRUE(old->closeIf([] { return true; }));
  EXPECT_FALSE(old->task.joinable()) << "the opening has ended";
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(old->page, 1) << "a cancelled opening ends silently";
  EXPECT_EQ(shellLog(), "");
}

TEST_F(OldFilesSteps, CloseBeforeStartingTouchesNothing) {
  auto old = make([](const Context&, oldFiles&) { return Error(); });
  fs::create_directories(host(old->tmpRoot) / "Brindlemoor old files");
  EXPECT_TRUE(old->closeIf([] { return false; }));
  EXPECT_TRUE(fs::exists(host(old->tmpRoot) / "Brindlemoor old files"))
      << "nothing was made, so nothing is deleted";
}

}  // namespace
}  // namespace bm::app
