#include "app/stick/copy_iso.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/paths.h"
#include "app/program_log.h"
#include "app/stick/stick_job.h"
#include "base/text.h"
#include "base/winpath.h"
#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "winsys/private_files.h"
#include "winsys/process.h"
#include "winsys/sim/sim.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using bm::testing::FileNames;
using bm::testing::ReadFile;
using bm::testing::TempDir;
using bm::testing::U8;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr const char* kWrapper =
    "copying the Windows download (it needs as much free space on this PC as the download's "
    "size): ";

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

#ifndef _WIN32

// A sparse file: its size without its bytes.
void makeSized(const fs::path& p, int64_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p).close();
  fs::resize_file(p, static_cast<uintmax_t>(size));
}

// What openssl says the file's SHA-256 is.
std::string opensslDigest(const fs::path& p) {
  std::string cmd = "openssl dgst -sha256 -r '" + p.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  char line[200] = {};
  std::string out = fgets(line, sizeof line, f) ? line : "";
  pclose(f);
  return out.substr(0, 64);
}

// A simulated PC with its data folder, a host folder for the image and the
// stick, and the program's log in that folder.
class StickCopy : public ::testing::Test {
 protected:
  StickCopy() : data_("ProgramData", "C:\\ProgramData") {
    fs::create_directories(data());
    programLog().SetPath(U8(tmp_ / "brindlemoor.log"));
  }
  ~StickCopy() override { programLog().SetPath(""); }

  fs::path data() const { return pc_.Host(dataDir()); }
  std::vector<std::string> dataFiles() const { return FileNames(data()); }
  std::string log() const {
    return fs::exists(tmp_ / "brindlemoor.log") ? ReadFile(tmp_ / "brindlemoor.log") : "";
  }

  // The fake dism records its arguments, then runs body.
  void Dism(const std::string& body) const {
    pc_.WriteFile("C:\\Windows\\System32\\dism.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" +
                                                         (tmp_ / "dism.args").string() + "'\n" +
                                                         body + "\n");
    fs::permissions(pc_.Host("C:\\Windows\\System32\\dism.exe"), fs::perms::owner_all);
  }

  bm::testing::SimPC pc_;
  bm::testing::ScopedEnv data_;
  TempDir tmp_;
};

TEST_F(StickCopy, ThePrivateCopyIsCheckedAndStaleCopiesGo) {
  std::string bytes = randomBytes(10 * kMiB + 123, 1);
  fs::path iso = tmp_.Write("Win11.iso", bytes);
  std::string digest = opensslDigest(iso);
  ASSERT_EQ(digest.size(), 64u);
  pc_.WriteFile(dataDir() + "\\stick-1700000000000000000.iso", "left by a crashed job");
  pc_.WriteFile(dataDir() + "\\stick.iso", "x");
  pc_.WriteFile(dataDir() + "\\Stick-2.ISO", "y");
  pc_.WriteFile(dataDir() + "\\state.json", "{}");

  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto got = copyISOChecked(Context::Background(), U8(iso), upper);
  ASSERT_TRUE(got) << got.error().text();
  std::string name(winpath::Base(*got));
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(stick-[0-9]{18,}\.iso)"))) << name;
  EXPECT_EQ(winsys::DirOf(*got), dataDir());
  EXPECT_EQ(dataFiles(), (std::vector<std::string>{"state.json", name}));
  EXPECT_EQ(ReadFile(data() / name), bytes);
}

TEST_F(StickCopy, AChangedDownloadIsRefusedAndItsCopyRemoved) {
  fs::path iso = tmp_.Write("Win11.iso", randomBytes(5 * kMiB, 2));
  std::string wrong(64, 'a');
  auto got = copyISOChecked(Context::Background(), U8(iso), wrong);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            std::string(kWrapper) +
                "the Windows download changed after it was checked; Brindlemoor checks it again");
  EXPECT_TRUE(dataFiles().empty());
}

TEST_F(StickCopy, AMissingDownloadIsWrapped) {
  auto got = copyISOChecked(Context::Background(), U8(tmp_ / "gone.iso"), std::string(64, 'a'));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with(kWrapper)) << got.error().text();
  EXPECT_TRUE(dataFiles().empty());
}

TEST_F(StickCopy, ACancelDuringThePrivateCopyRemovesIt) {
  // A pipe as the download: the copy has begun when the cancel comes.
  fs::path iso = tmp_ / "pipe.iso";
  ASSERT_EQ(mkfifo(iso.c_str(), 0600), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread feeder([&, cancel] {
    std::ofstream out(iso, std::ios::binary);
    std::string chunk = randomBytes(kMiB, 3);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.flush();
    // The first piece is in the copy before the cancel.
    for (int i = 0; i < 200 && dataFiles().empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
    // Less than a pipe holds, so it cannot block: it wakes the reader, which
    // then finds the cancel.
    out.write(chunk.data(), 1000);
  });
  auto got = copyISOChecked(ctx, U8(iso), std::string(64, 'a'));
  feeder.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(Canceled)) << got.error().text();
  EXPECT_TRUE(got.error().text().starts_with(kWrapper)) << got.error().text();
  EXPECT_TRUE(dataFiles().empty());
}

TEST_F(StickCopy, ADiskFillingUpRemovesThePrivateCopy) {
  fs::path iso = tmp_.Write("Win11.iso", randomBytes(12 * kMiB, 4));
  // A file size limit stands in for the full disk: writes past it fail.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 6 * kMiB;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto got = copyISOChecked(Context::Background(), U8(iso), opensslDigest(iso));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with(std::string(kWrapper) + "write "))
      << got.error().text();
  EXPECT_TRUE(dataFiles().empty());
}

TEST_F(StickCopy, TheImageGoesToTheStickFileByFile) {
  TempDir image, stick;
  std::string small = randomBytes(5 * kMiB + 7, 5);
  image.Write("setup.exe", small);
  image.Write("sources/boot.wim", randomBytes(63 * kMiB, 6));
  image.Write("sources/lang/en-us/big.bin", randomBytes(64 * kMiB, 7));
  fs::create_directories(image / "efi" / "empty");
  image.Write("zero.txt", "");

  ASSERT_TRUE(copyISO(Context::Background(), U8(image.path()), U8(stick.path())).ok());
  for (const char* rel :
       {"setup.exe", "sources/boot.wim", "sources/lang/en-us/big.bin", "zero.txt"})
    EXPECT_EQ(ReadFile(stick / rel), ReadFile(image / rel)) << rel;
  EXPECT_FALSE(fs::exists(stick / "efi"));

  std::string lines = log();
  EXPECT_TRUE(std::regex_search(
      lines,
      std::regex(
          R"(stick: sources/lang/en-us/big\.bin, 64 MB in [0-9]+ s \([0-9]+\.[0-9] MB/s\)\r\n)")))
      << lines;
  EXPECT_EQ(lines.find("boot.wim"), std::string::npos) << lines;
  EXPECT_TRUE(std::regex_search(
      lines, std::regex(R"(stick: 4 files, 132 MB in [0-9]+ s \([0-9]+\.[0-9] MB/s\)\r\n)")))
      << lines;
}

TEST_F(StickCopy, AFileOfFourGiBIsSplitWithItsPartsInItsFolder) {
  TempDir image, stick;
  makeSized(image / "sources" / "install.esd", int64_t{4294967296});
  image.Write("sources/other.txt", "x");
  Dism(R"sh(dir=$(dirname "$(printf '%s\n' "$@" | sed -n 's|^/SWMFile:||p')")
head -c 1000 /dev/zero >"$dir/install.swm"; head -c 500 /dev/zero >"$dir/install2.swm")sh");

  ASSERT_TRUE(copyISO(Context::Background(), U8(image.path()), U8(stick.path())).ok());
  EXPECT_EQ(FileNames(stick / "sources"),
            (std::vector<std::string>{"install.swm", "install2.swm", "other.txt"}));
  EXPECT_EQ(ReadFile(tmp_ / "dism.args"),
            "/English\n/Split-Image\n/ImageFile:" + U8(image / "sources" / "install.esd") +
                "\n/SWMFile:" + U8(stick / "sources" / "install.swm") + "\n/FileSize:3800\n");
  EXPECT_TRUE(std::regex_search(
      log(),
      std::regex(
          R"(stick: sources/install\.esd, 4\.0 GB in [0-9]+ s \([0-9.]+ MB/s\), split by DISM\r\n)")))
      << log();
}

TEST_F(StickCopy, AFileOfFourGiBLessOneIsCopiedWhole) {
  TempDir image, stick;
  makeSized(image / "sources" / "install.wim", int64_t{4294967295});
  Dism("exit 1");  // not to be called
  ASSERT_TRUE(copyISO(Context::Background(), U8(image.path()), U8(stick.path())).ok());
  EXPECT_EQ(fs::file_size(stick / "sources" / "install.wim"), uintmax_t{4294967295});
  EXPECT_FALSE(fs::exists(tmp_ / "dism.args"));
  EXPECT_FALSE(fs::exists(stick / "sources" / "install.swm"));
}

TEST_F(StickCopy, TheJobsRecordFollowsTheCopyAndTheSplit) {
  TempDir image, stick;
  image.Write("a.txt", std::string(1000, 'a'));
  const int64_t big = int64_t{4294967296} + 5;
  makeSized(image / "sources" / "install.esd", big);
  fs::path go = tmp_ / "go";
  // The first part appears, and the split goes on until the test has seen it.
  Dism(R"sh(dir=$(dirname "$(printf '%s\n' "$@" | sed -n 's|^/SWMFile:||p')")
head -c 3000 /dev/zero >"$dir/install.swm"
while [ ! -e ')sh" +
       go.string() + R"sh(' ]; do sleep 0.05; done)sh");

  std::optional<uploadapi::USBWrite> at_end;
  Error copied;
  setStickWriter([&](const Context& ctx, const std::string&, bool) {
    copied = copyISO(ctx, U8(image.path()), U8(stick.path()));
    at_end = stickState();
    return std::pair{uploadapi::BMWritten{}, Error{}};
  });
  ASSERT_TRUE(startStick("stick").ok());
  // The watcher reports the parts' sizes on top of what came before.
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; i++) {
    auto w = stickState();
    seen = w && w->State == "writing" && w->Total == 1000 + big && w->Done == 1000 + 3000;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(go).close();
  EXPECT_TRUE(waitStickJob(std::chrono::seconds(20)));
  setStickWriter(nullptr);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(copied.ok()) << copied.text();
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->State, "writing");
  EXPECT_EQ(at_end->Done, 1000 + big);
  EXPECT_EQ(at_end->Total, 1000 + big);
}

TEST_F(StickCopy, DismFailingGivesItsStatusAndOutput) {
  Dism("echo '  Error: 87'; echo 'The parameter is incorrect.' >&2; exit 87");
  TempDir stick;
  Error e =
      splitImage(Context::Background(), U8(tmp_ / "install.wim"), U8(stick / "install.swm"), 0);
  EXPECT_EQ(e.text(),
            "DISM could not split the install image: exit status 87: Error: 87\n"
            "The parameter is incorrect.");
}

TEST_F(StickCopy, ACancelledSplitGivesTheContextsError) {
  Dism("exec sleep 30");
  TempDir stick;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  Error e = splitImage(ctx, U8(tmp_ / "install.wim"), U8(stick / "install.swm"), 0);
  stopper.join();
  EXPECT_TRUE(e.Is(Canceled)) << e.text();
}

// A real install image of more than 4 GiB, split by the fake dism (which
// runs wimlib-imagex), read back whole by wimlib-imagex. It moves about 16 GiB
// through the disk and takes about a minute, so it runs only where BM_STICK_SPLIT_TEST is set.
TEST_F(StickCopy, ARealImageIsSplitIntoPartsThatReadBackAsOne) {
  if (!std::getenv("BM_STICK_SPLIT_TEST"))
    GTEST_SKIP() << "set BM_STICK_SPLIT_TEST=1 to split a real image of more than 4 GiB";
  pc_.InstallTool("dism", "dism.exe");
  auto sh = [](const std::string& line) {
    winsys::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", line};
    return winsys::Run(Context::Background(), c);
  };
  TempDir tree, image, stick;
  // Bytes that do not compress, so the image stays above 4 GiB; in several
  // files, since no part can hold less than a whole file.
  auto made = sh("cd '" + tree.path().string() +
                 "' && for i in 1 2 3 4 5; do openssl enc -aes-128-ctr -nosalt -pass pass:$i "
                 "-in /dev/zero 2>/dev/null | head -c 880000000 >part$i.bin; done");
  ASSERT_TRUE(made.error.ok()) << made.err;
  tree.Write("Windows/System32/small.txt", "small");
  fs::create_directories(image / "sources");
  fs::path wim = image / "sources" / "install.wim";
  auto captured = sh("wimlib-imagex capture '" + tree.path().string() + "' '" + wim.string() +
                     "' Windows --compress=none");
  ASSERT_TRUE(captured.error.ok()) << captured.out << captured.err;
  for (int i = 1; i <= 5; i++) fs::remove(tree / ("part" + std::to_string(i) + ".bin"));
  ASSERT_GT(fs::file_size(wim), uintmax_t{4294967295});

  ASSERT_TRUE(copyISO(Context::Background(), U8(image.path()), U8(stick.path())).ok());
  fs::path parts = stick / "sources";
  EXPECT_EQ(FileNames(parts), (std::vector<std::string>{"install.swm", "install2.swm"}));
  for (const char* part : {"install.swm", "install2.swm"})
    EXPECT_LE(fs::file_size(parts / part), uintmax_t{3800} * kMiB) << part;
  auto verified =
      sh("cd '" + parts.string() + "' && wimlib-imagex verify install.swm --ref='install*.swm'");
  EXPECT_TRUE(verified.error.ok()) << verified.out << verified.err;
  // The first part names the whole: one image in two parts.
  auto info = sh("wimlib-imagex info '" + (parts / "install.swm").string() + "'");
  EXPECT_TRUE(std::regex_search(info.out, std::regex(R"(Image Count:\s+1\n)"))) << info.out;
  EXPECT_TRUE(std::regex_search(info.out, std::regex(R"(Part Number:\s+1/2\n)"))) << info.out;
}

// An install image holding one file larger than a part may be: the part
// that holds it passes 4 GiB, which the stick's FAT32 does not keep, so the
// split fails as DISM's writing would and leaves no parts. It moves about
// 9 GiB through the disk, so it runs only where BM_STICK_SPLIT_TEST is set.
TEST_F(StickCopy, ARealImageWithAPartPast4GiBFailsOnTheSticksFAT32) {
  if (!std::getenv("BM_STICK_SPLIT_TEST"))
    GTEST_SKIP() << "set BM_STICK_SPLIT_TEST=1 to split a real image of more than 4 GiB";
  pc_.InstallTool("dism", "dism.exe");
  winsys::sim::Volume fat32;
  fat32.FS = "FAT32";
  fat32.Label = "BRINDLEMOOR";
  fat32.Paths = {"E:\\"};
  pc_.AddUSBStick(1, bm::testing::USBStick{.volume = fat32});
  TempDir tree, image;
  // Zeros stored as they are: one resource of 4.3 GiB.
  fs::resize_file(tree.Write("Windows/System32/big.bin", ""), uintmax_t{4400} * kMiB);
  fs::create_directories(image / "sources");
  winsys::Command capture;
  capture.program = "/usr/bin/wimlib-imagex";
  capture.args = {"capture", U8(tree.path()), U8(image / "sources" / "install.wim"), "Windows",
                  "--compress=none"};
  auto captured = winsys::Run(Context::Background(), capture);
  ASSERT_TRUE(captured.error.ok()) << captured.out << captured.err;

  Error e = copyISO(Context::Background(), U8(image.path()), "E:\\");
  EXPECT_TRUE(e.text().starts_with("DISM could not split the install image: ")) << e.text();
  EXPECT_NE(e.text().find("No space left on device"), std::string::npos) << e.text();
  EXPECT_EQ(FileNames(pc_.Host("E:\\sources")), std::vector<std::string>{});
}

#endif  // _WIN32

TEST(StickCopyFile, StopsBeforeReadingOnceCancelledAndLeavesThePartialFile) {
  TempDir dir;
  fs::path source = dir.Write("a.bin", randomBytes(kMiB, 8));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::vector<char> buffer(4096);
  int calls = 0;
  Error e = copyFile(ctx, U8(source), U8(dir / "b.bin"), buffer, [&](int64_t) { calls++; });
  EXPECT_TRUE(e.Is(Canceled)) << e.text();
  EXPECT_TRUE(fs::exists(dir / "b.bin"));
  EXPECT_EQ(calls, 0);
}

TEST(StickCopyFile, ReplacesTheDestinationAndReportsNothingAtTheEnd) {
  TempDir dir;
  std::string bytes = randomBytes(3 * 4096 + 5, 9);
  fs::path source = dir.Write("a.bin", bytes);
  dir.Write("b.bin", randomBytes(8 * 4096, 10));  // longer than the new content
  std::vector<char> buffer(4096);
  int calls = 0;
  Error e = copyFile(Context::Background(), U8(source), U8(dir / "b.bin"), buffer,
                     [&](int64_t) { calls++; });
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(ReadFile(dir / "b.bin"), bytes);
  EXPECT_EQ(calls, 0);  // the copy took well under a second
}

TEST(StickCopyFile, AMissingSourceCreatesNothing) {
  TempDir dir;
  std::vector<char> buffer(4096);
  Error e =
      copyFile(Context::Background(), U8(dir / "none"), U8(dir / "b.bin"), buffer, [](int64_t) {});
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(fs::exists(dir / "b.bin"));
}

}  // namespace
}  // namespace bm::app
