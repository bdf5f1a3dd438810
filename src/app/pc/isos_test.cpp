#include "app/pc/isos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/paths.h"
#include "app/pc/isos_internal.h"
#include "app/program_log.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "testing/windows_iso.h"
#include "winsys/file.h"
#include "winsys/folders.h"
#include "winsys/process.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bm::testing::InstallImage;
using bm::testing::WimImage;
using bm::testing::WindowsISO;
using uploadapi::BMISO;

constexpr int64_t k2GiB = int64_t{1} << 31;
// sha256sum of 2147483648 zero bytes.
constexpr std::string_view kZeros2GiB =
    "a7c744c13cc101ed66c29f672f92455547889cc586ce6d44fe76ae824958ea51";

#ifdef _WIN32
#define SKIP_WITHOUT_MOUNTING() GTEST_SKIP() << "Wine cannot attach disk images"
#else
#define SKIP_WITHOUT_MOUNTING() (void)0
#endif

// A PC whose user folders, data folder and Downloads lie below one Windows
// path: the simulated C: in the Linux build, a temporary folder under Wine
// (named as the system drive, which is all the search needs).
class ISOs : public ::testing::Test {
 protected:
  ISOs()
      : base_(baseFolder()),
        drive_("SystemDrive", base_),
        data_("ProgramData", base_ + "\\ProgramData") {
#ifdef _WIN32
    pc_.InstallTool("powershell", "WindowsPowerShell\\v1.0\\powershell.exe");
#else
    bm::testing::SimPC::MakeStandard(pc_);
#endif
    fs::create_directories(host(dataDir()));
    forgetISOCache();
  }
  ~ISOs() override { forgetISOCache(); }

  std::string baseFolder() const {
#ifdef _WIN32
    return tmp_.path().string();
#else
    return "C:";
#endif
  }

  fs::path host(std::string_view windows_path) const {
#ifdef _WIN32
    return fs::path(std::string(windows_path));
#else
    return pc_.Host(windows_path);
#endif
  }

  std::string downloads(std::string_view user = "ada") const {
    return base_ + "\\Users\\" + std::string(user) + "\\Downloads";
  }

  // A sparse file of zeros in the user's Downloads; returns its Windows path.
  std::string zeros(std::string_view name, int64_t size, std::string_view user = "ada") const {
    std::string path = downloads(user) + "\\" + std::string(name);
    fs::path file = host(path);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, static_cast<uintmax_t>(size));
    return path;
  }

  std::string windowsISO(std::string_view name, const WindowsISO& iso,
                         std::string_view user = "ada") const {
    std::string path = downloads(user) + "\\" + std::string(name);
    bm::testing::WriteWindowsISO(host(path), iso);
    return path;
  }

  // A clock 'age' after the file's last change.
  bm::testing::FakeClock after(const std::string& path, std::chrono::nanoseconds age) const {
    auto d = winsys::DetailsOf(path);
    EXPECT_TRUE(d) << d.error().text();
    return bm::testing::FakeClock(d->mod.Add(age));
  }

  // The volumes attached from disk images.
  std::vector<winsys::sim::Volume> imageVolumes() const {
    std::vector<winsys::sim::Volume> out;
    for (const auto& v : pc_.Volumes())
      if (!v.Image.empty()) out.push_back(v);
    return out;
  }

  std::vector<BMISO> listed() const { return currentISOs().first; }

  std::string cacheText() const { return bm::testing::ReadFile(host(dataDir() + "\\isos.json")); }

  bm::testing::TempDir tmp_;
  std::string base_;
  bm::testing::ScopedEnv drive_, data_;
  bm::testing::SimPC pc_;
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(ISOs, FindsLargeISOFilesOnlyInTheDownloadsFolders) {
  zeros("a-too-small.iso", k2GiB - 1);
  std::string big = zeros("b-just-big-enough.iso", k2GiB);
  std::string upper = zeros("WIN11_24H2.ISO", k2GiB);
  zeros("c.iso.part", k2GiB);
  zeros("sub\\d.iso", k2GiB);
  fs::create_directories(host(downloads() + "\\x.iso"));
  std::string other = zeros("e.iso", k2GiB, "bob");
#ifndef _WIN32
  fs::create_symlink(host(big), host(downloads() + "\\link.iso"));
#endif

  std::vector<std::string> paths;
  for (const isoFile& f : findISOFiles()) {
    paths.push_back(f.path);
    EXPECT_EQ(f.size, k2GiB) << f.path;
    auto d = winsys::DetailsOf(f.path);
    ASSERT_TRUE(d);
    EXPECT_EQ(f.mod, d->mod);
  }
  // Byte order puts the capitals first; ada's folder comes before bob's.
  EXPECT_EQ(paths, (std::vector<std::string>{upper, big, other}));
}

#ifndef _WIN32
TEST_F(ISOs, SearchesTheKnownFolderFirstAndEachFolderOnce) {
  pc_.machine.KnownFolders["Downloads"] = "c:\\users\\ADA\\Downloads\\";
  pc_.Save();
  fs::create_directories(host("C:\\Users\\bob\\Downloads"));
  fs::create_directories(host("C:\\Users\\carl"));  // no Downloads folder
  EXPECT_EQ(downloadDirs(),
            (std::vector<std::string>{"c:\\users\\ADA\\Downloads\\", "C:\\Users\\bob\\Downloads"}));

  pc_.machine.KnownFolders.clear();
  pc_.machine.Env["SystemDrive"] = "";  // unset: C: all the same
  pc_.Save();
  EXPECT_EQ(downloadDirs(),
            (std::vector<std::string>{"C:\\Users\\ada\\Downloads", "C:\\Users\\bob\\Downloads"}));
}
#endif

TEST_F(ISOs, ReadsAFileOnlyOnceItHasSettledFor20Seconds) {
  std::string path = zeros("young.iso", k2GiB);
  int started = 0;
  auto on_start = [&] {
    started++;
    EXPECT_EQ(currentISOs().second, "young.iso");
  };

  auto clock = after(path, 19s);
  EXPECT_FALSE(checkISOs(Context::Background(), on_start, clock));
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(listed().empty());

  clock.Advance(1s);
  EXPECT_TRUE(checkISOs(Context::Background(), on_start, clock));
  EXPECT_EQ(started, 1);
  auto [list, checking] = currentISOs();
  EXPECT_EQ(checking, "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "young.iso");
  EXPECT_EQ(list[0].Size, k2GiB);
  EXPECT_EQ(list[0].SHA256, kZeros2GiB);
  // Zeros are no ISO: the failed opening is the entry's error, reported all the same.
  EXPECT_TRUE(list[0].Error.starts_with("opening the ISO: powershell: ")) << list[0].Error;

  // Unchanged: not read again.
  EXPECT_FALSE(checkISOs(Context::Background(), on_start, clock));
  EXPECT_EQ(started, 1);
}

TEST_F(ISOs, TheCacheFollowsChangesAndDeletions) {
  std::string path = zeros("win.iso", k2GiB);
  auto clock = after(path, 30s);
  ASSERT_TRUE(checkISOs(Context::Background(), nullptr, clock));
  // Zeros fail their check (they are no ISO): the entry is found by its
  // digest in capitals all the same, and refused with the check's error.
  auto found = isoPath(upper(std::string(kZeros2GiB)));
  ASSERT_FALSE(found) << found->Path;
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(found.error().text(), listed()[0].Error);

  // Touched: hidden at once, and read again only 20 seconds after the change.
  fs::path file = host(path);
  fs::last_write_time(file, fs::last_write_time(file) + 5s);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(isoPath(std::string(kZeros2GiB)).error().text(),
            "the Windows download is not on this PC any more, or it changed: Brindlemoor checks "
            "it again");
  auto touched = after(path, 19s);
  EXPECT_FALSE(checkISOs(Context::Background(), nullptr, touched));
  EXPECT_TRUE(listed().empty());
  touched.Advance(1s);
  EXPECT_TRUE(checkISOs(Context::Background(), nullptr, touched));
  EXPECT_EQ(listed().size(), 1u);

  // Deleted: the entry leaves isos.json in the next pass.
  EXPECT_NE(cacheText().find("win.iso"), std::string::npos);
  fs::remove(file);
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(checkISOs(Context::Background(), nullptr, touched));
  EXPECT_EQ(cacheText(), "[]");
  EXPECT_FALSE(checkISOs(Context::Background(), nullptr, touched));
}

TEST_F(ISOs, ADownloadThatFailedItsCheckIsRefusedWithItsError) {
  std::string failed = zeros("a.iso", k2GiB);
  auto clock = after(failed, 30s);
  ASSERT_TRUE(checkISOs(Context::Background(), nullptr, clock));
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_NE(list[0].Error, "") << "zeros passed the check";
  auto refused = isoPath(std::string(kZeros2GiB));
  ASSERT_FALSE(refused) << refused->Path;
  EXPECT_EQ(refused.error().text(), list[0].Error);

  // A second copy of the same bytes that passed is the one handed out,
  // whichever comes first.
  std::string passed = zeros("b.iso", k2GiB);
  auto d = winsys::DetailsOf(passed);
  ASSERT_TRUE(d);
  BMISO good = list[0];
  good.Name = "b.iso";
  good.Error.clear();
  auto entries = json::Parse<std::vector<isoEntry>>(cacheText());
  ASSERT_TRUE(entries) << entries.error().text();
  entries->push_back({passed, k2GiB, d->mod, good});
  std::ofstream(host(dataDir() + "\\isos.json")) << json::EncodeIndent(*entries);
  forgetISOCache();
  auto found = isoPath(upper(std::string(kZeros2GiB)));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->Path, passed);
  EXPECT_EQ(found->Size, k2GiB);
}

TEST_F(ISOs, TheSameISOInTwoDownloadsFoldersIsReadTwice) {
  std::string ada = zeros("win.iso", k2GiB, "ada");
  zeros("win.iso", k2GiB, "bob");
  int started = 0;
  auto clock = after(ada, 1h);
  ASSERT_TRUE(checkISOs(
      Context::Background(), [&] { started++; }, clock));
  EXPECT_EQ(started, 2);
  auto list = listed();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].SHA256, list[1].SHA256);
}

TEST_F(ISOs, TheCacheFileOutlivesTheProgram) {
  std::string path = zeros("win.iso", k2GiB);
  auto clock = after(path, 1min);
  ASSERT_TRUE(checkISOs(Context::Background(), nullptr, clock));
  std::vector<BMISO> before = listed();

  std::string text = cacheText();
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"path\": ")) << text;
  auto d = winsys::DetailsOf(path);
  ASSERT_TRUE(d);
  EXPECT_NE(text.find("\"modTime\": \"" + d->mod.RFC3339() + "\""), std::string::npos) << text;

  forgetISOCache();
  int started = 0;
  EXPECT_FALSE(checkISOs(
      Context::Background(), [&] { started++; }, clock));
  EXPECT_EQ(started, 0);
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(json::Encode(listed()), json::Encode(before));
}

BMISO named(std::string name) {
  BMISO iso;
  iso.Name = std::move(name);
  return iso;
}

TEST_F(ISOs, LaterDuplicatesWinAndAnUndecodableCacheFileIsAnEmptyCache) {
  std::string path = zeros("win.iso", k2GiB);
  auto d = winsys::DetailsOf(path);
  ASSERT_TRUE(d);
  // The earlier spelling names no file (the simulated disk minds letter case).
  std::vector<isoEntry> file = {{upper(path), k2GiB, d->mod, named("first")},
                                {path, k2GiB, d->mod, named("second")}};
  std::ofstream(host(dataDir() + "\\isos.json")) << json::EncodeIndent(file);
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "second");

  forgetISOCache();
  std::ofstream(host(dataDir() + "\\isos.json")) << "[{";
  EXPECT_TRUE(listed().empty());
}

TEST_F(ISOs, ACancelledReadIsNeverCached) {
  std::string path = zeros("win.iso", k2GiB);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  BMISO iso = readISO(ctx, path);
  EXPECT_EQ(iso.Error, "reading it: context canceled");
  EXPECT_EQ(iso.Size, k2GiB);
  EXPECT_EQ(iso.SHA256, "");

  auto clock = after(path, 1min);
  EXPECT_TRUE(checkISOs(ctx, nullptr, clock));
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(fs::exists(host(dataDir() + "\\isos.json")));
  int started = 0;
  EXPECT_TRUE(checkISOs(
      Context::Background(), [&] { started++; }, clock));
  EXPECT_EQ(started, 1);
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(ISOs, TheSizeIsThatOfTheFileThatWasHashed) {
  constexpr int64_t kSize = 1 << 20;
  std::string path = zeros("win.iso", kSize);
  auto opened = winsys::File::Open(path);
  ASSERT_TRUE(opened) << opened.error().text();
  // A larger file takes the name once the first one is open.
  std::string other = zeros("other.iso", 3 * kSize);
  fs::rename(host(path), host(path + ".old"));
  fs::rename(host(other), host(path));

  BMISO iso = readOpenedISO(Context::Background(), path, std::move(*opened));
  EXPECT_EQ(iso.SHA256, crypto::Hex(crypto::Sha256::Of(std::string(kSize, '\0'))));
  EXPECT_EQ(iso.Size, kSize);
}

// The cache file's place taken by a folder: the new content cannot be renamed over it.
TEST_F(ISOs, AFailedSaveIsLoggedAndLeavesNoFileBehind) {
  fs::create_directories(host(dataDir() + "\\isos.json") / "in-the-way");
  bm::testing::TempDir logs;
  programLog().SetPath(bm::testing::U8(logs / "brindlemoor.log"));
  std::string path = zeros("win.iso", k2GiB);
  auto clock = after(path, 1min);
  EXPECT_TRUE(checkISOs(Context::Background(), nullptr, clock));
  programLog().SetPath("");

  EXPECT_EQ(listed().size(), 1u);  // the cache in memory keeps it
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(host(dataDir())))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"isos.json"});
  std::string logged = bm::testing::ReadFile(logs / "brindlemoor.log");
  EXPECT_NE(logged.find(" isos: saving: "), std::string::npos) << logged;
}

TEST_F(ISOs, AMissingFileIsTheOpeningError) {
  BMISO iso = readISO(Context::Background(), downloads() + "\\gone.iso");
  EXPECT_EQ(iso.Name, "gone.iso");
  EXPECT_TRUE(iso.Error.starts_with("open ")) << iso.Error;
  EXPECT_NE(iso.Error.find("gone.iso"), std::string::npos) << iso.Error;
}

TEST_F(ISOs, TheWatcherChecksAtOnceAndThenEvery10Seconds) {
  bm::testing::ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread watcher([&, ctx = ctx] { watchISOs(ctx, clock); });
  ASSERT_TRUE(clock.WaitForSleep(10s));
  std::string path = zeros("win.iso", k2GiB);
  // The file's age counts from the clock's now; put it far enough back.
  fs::last_write_time(host(path), fs::last_write_time(host(path)) - 24h * 3650);
  EXPECT_TRUE(listed().empty());
  clock.Advance(10s);
  ASSERT_TRUE(clock.WaitForSleep(10s));
  cancel();
  watcher.join();
  EXPECT_EQ(listed().size(), 1u);
}

// The digest of data handed out in chunks of a given size.
class ChunkReader : public io::Reader {
 public:
  ChunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    calls++;
    if (on_read) on_read();
    size_t n = std::min({buf.size(), chunk_, data_.size() - at_});
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  int calls = 0;
  std::function<void()> on_read;

 private:
  std::string data_;
  size_t chunk_;
  size_t at_ = 0;
};

TEST(ISODigest, HashesAllPiecesAndStopsWhenTheContextEnds) {
  std::string data(5 * 1024 * 1024 + 12345, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string want = crypto::Hex(crypto::Sha256::Of(data));
  for (size_t chunk : {size_t{1000}, size_t{32 * 1024}, size_t{100000}, size_t{8 << 20}}) {
    ChunkReader r(data, chunk);
    auto got = isoDigest(Context::Background(), r);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << chunk;
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  ChunkReader r(data, 8 << 20);
  r.on_read = [&, cancel = cancel] {
    if (r.calls == 2) cancel();
  };
  auto got = isoDigest(ctx, r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(Canceled));
  EXPECT_EQ(r.calls, 2);
}

TEST_F(ISOs, InspectsAWindowsISOAndDetachesIt) {
  SKIP_WITHOUT_MOUNTING();
  WindowsISO german_home_iso{.images = {WimImage{.name = "Windows 11 Home",
                                                 .editionId = "Core",
                                                 .languages = {"de-DE", "en-US"},
                                                 .defaultLanguage = "de-DE"},
                                        WimImage{}},
                             .size = k2GiB + 4096};
  std::string path = windowsISO("Win11_24H2_German_x64.iso", german_home_iso);
  auto clock = after(path, 1min);
  ASSERT_TRUE(checkISOs(Context::Background(), nullptr, clock));
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  const BMISO& iso = list[0];
  EXPECT_EQ(iso.Error, "");
  EXPECT_EQ(iso.Name, "Win11_24H2_German_x64.iso");
  EXPECT_EQ(iso.Size, k2GiB + 4096);
  EXPECT_EQ(iso.SHA256, testing::Sha256sum(host(path)));
  EXPECT_EQ(iso.Language, "de-DE");
  EXPECT_EQ(iso.Arch, "amd64");
  EXPECT_EQ(iso.Build, "26100.1742");
  EXPECT_EQ(json::Encode(iso.Editions),
            R"([{"index":1,"editionId":"Core","name":"Windows 11 Home"},)"
            R"({"index":2,"editionId":"Professional","name":"Windows 11 Pro"}])");
  EXPECT_TRUE(imageVolumes().empty());
  EXPECT_FALSE(fs::exists(host("D:\\")));
}

TEST_F(ISOs, ReadsTheFirstImageOfTheInstallImage) {
  SKIP_WITHOUT_MOUNTING();
  struct Case {
    WimImage first;
    InstallImage install;
    std::string language, arch, build;
  } cases[] = {
      {WimImage{.arch = 12,
                .languages = {"en-GB"},
                .defaultLanguage = "en-US",
                .build = 22631,
                .spBuild = 4460},
       InstallImage::Wim, "en-GB", "arm64", "22631.4460"},
      {WimImage{.arch = 0, .major = 6, .minor = 3, .build = 9600, .spBuild = 0}, InstallImage::Esd,
       "en-US", "x86", "6.3.9600.0"},
      {WimImage{.arch = 5}, InstallImage::Wim, "en-US", "", "26100.1742"},
  };
  for (const Case& c : cases) {
    std::string path = windowsISO("x.iso", {.images = {c.first, WimImage{}}, .install = c.install});
    BMISO iso;
    Error e = inspectISO(Context::Background(), path, iso);
    EXPECT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(iso.Language, c.language);
    EXPECT_EQ(iso.Arch, c.arch);
    EXPECT_EQ(iso.Build, c.build);
    EXPECT_EQ(iso.Editions.size(), 2u);
    EXPECT_TRUE(imageVolumes().empty());
  }
}

TEST_F(ISOs, AnISOWithoutInstallImageKeepsItsErrorAndIsDetached) {
  SKIP_WITHOUT_MOUNTING();
  std::string path = windowsISO("linux.iso", {.install = InstallImage::None, .size = k2GiB});
  auto clock = after(path, 1min);
  int started = 0;
  ASSERT_TRUE(checkISOs(
      Context::Background(), [&] { started++; }, clock));
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Error,
            "it has no sources\\install.wim or install.esd: it isn't a Windows installation ISO");
  EXPECT_EQ(list[0].SHA256.size(), 64u);
  EXPECT_TRUE(imageVolumes().empty());
  EXPECT_FALSE(checkISOs(
      Context::Background(), [&] { started++; }, clock));
  EXPECT_EQ(started, 1);

  std::string empty = windowsISO("empty.iso", {.images = {}});
  BMISO iso;
  EXPECT_EQ(inspectISO(Context::Background(), empty, iso).text(),
            "its install image has no editions");
  EXPECT_TRUE(imageVolumes().empty());
}

TEST_F(ISOs, AnISOTheUserAttachedStaysAttached) {
  SKIP_WITHOUT_MOUNTING();
  std::string path = windowsISO("win.iso", {});
  auto user = mountISO(Context::Background(), path);
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->root(), "D:\\");
  EXPECT_TRUE(winsys::FileExists("D:\\sources\\install.wim"));
  ASSERT_EQ(imageVolumes().size(), 1u);
  EXPECT_EQ(imageVolumes()[0].Image, path);
  EXPECT_EQ(imageVolumes()[0].DriveType, 5);

  BMISO iso;
  EXPECT_TRUE(inspectISO(Context::Background(), path, iso).ok());
  EXPECT_EQ(iso.Editions.size(), 1u);
  ASSERT_EQ(imageVolumes().size(), 1u);
  EXPECT_TRUE(winsys::FileExists("D:\\sources\\install.wim"));

  {
    // A second opening finds the same drive and leaves it alone.
    auto again = mountISO(Context::Background(), path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->root(), "D:\\");
  }
  EXPECT_EQ(imageVolumes().size(), 1u);
  user->Release();
  EXPECT_TRUE(imageVolumes().empty());
  EXPECT_FALSE(winsys::FileExists("D:\\sources\\install.wim"));
}

TEST_F(ISOs, AFailedOpeningIsTheISOsError) {
  std::string path = zeros("not-an-iso.iso", 1 << 20);
  auto mounted = mountISO(Context::Background(), path);
  ASSERT_FALSE(mounted);
  EXPECT_TRUE(mounted.error().text().starts_with("opening the ISO: powershell: exit status 1: "))
      << mounted.error().text();
  BMISO iso = readISO(Context::Background(), path);
  EXPECT_EQ(iso.Error, mounted.error().text());
  EXPECT_EQ(iso.SHA256.size(), 64u);
}

}  // namespace
}  // namespace bm::app
