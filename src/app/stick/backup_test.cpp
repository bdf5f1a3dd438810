// The backup on the stick: the imaging tool's signed release, its lines,
// silence, cancel and death, the image check and the description record,
// with the fake imaging tool of tools/fakes served by a fake website.

#include "app/stick/backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/paths.h"
#include "app/program_log.h"
#include "app/stick/stick_job.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "release/manifest.h"
#include "testing/fake_clock.h"
#ifndef _WIN32
#include "testing/ext4_mount.h"
#endif
#include "testing/registered_agent.h"
#include "testing/release_signer.h"
#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "uploadapi/backup_info.h"
#include "usbstick/size_text.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the stick's volume and the data folder are the simulated PC's (Linux build)";
#endif
    testing::SimPC::MakeStandard(pc_);
    pc_.Save();
    fs::create_directories(pc_.Host(dataDir()));
    fs::create_directories(pc_.Host("E:\\"));
    pc_.WriteFile(pc_.machine.Program, "MZ the program itself");
    programLog().SetPath(testing::U8(logs_ / "brindlemoor.log"));
    tool_ = testing::ReadFile(testing::FakeTool("marrowby"));
    ASSERT_FALSE(tool_.empty());
    setMarrowbyKey(signer_.PublicKey());
    setBackupClock(&clock_);
    facts_.ProductName = "Windows 11 Pro";
    facts_.DisplayVersion = "24H2 ";
    facts_.Disk = {.Model = "NVMe 1TB", .Serial = "S1", .Size = 1000, .Bus = "NVMe", .Used = 400};
    facts_.Machine = {.UUID = "4c4c4544-0042", .Serial = "CN123"};
  }
  void TearDown() override {
    EXPECT_TRUE(waitStickJob(30s));
    setStickWriter(nullptr);
    setMarrowbyKey(std::nullopt);
    setBackupClock(nullptr);
    programLog().SetPath("");
  }

  // Publishes the tool as a signed release of this version and arch.
  release::Manifest publish(const std::string& version, const std::string& arch = "amd64") {
    release::Manifest m = signer_.Release(version, arch, tool_);
    serve(m, tool_);
    return m;
  }
  void serve(const release::Manifest& m, const std::string& file) {
    agent_.site().ServeFile("/api/v1/releases/amd64/latest", json::Encode(m));
    agent_.site().ServeFile("/api/v1/releases/amd64/" + m.Version + "/Marrowby.exe", file);
  }
  void script(const std::string& text) {
    env_.emplace("BM_FAKE_MARROWBY", testing::U8(dir_.Write("script", text)));
  }

  // Runs writeBackup as a stick job's work; the job's last record and the
  // size it gave.
  std::pair<uploadapi::USBWrite, int64_t> job(const std::function<void()>& meanwhile = {}) {
    int64_t size = -1;
    setStickWriter([&](const Context& ctx, const std::string&, bool) {
      uploadapi::BMWritten w;
      auto made = writeBackup(ctx, "E:\\", facts_);
      if (!made) return std::pair{w, made.error()};
      size = w.Backup = *made;
      return std::pair{w, Error()};
    });
    EXPECT_FALSE(startStick("usb-1:backup"));
    if (meanwhile) meanwhile();
    EXPECT_TRUE(waitStickJob(60s));
    return {stickState().value_or(uploadapi::USBWrite{}), size};
  }

  bool exists(std::string_view path) const { return fs::exists(pc_.Host(path)); }

  testing::SimPC pc_;
  testing::TempDir logs_, dir_;
  testing::ScopedEnv data_{"ProgramData", "C:\\ProgramData"};
  std::optional<testing::ScopedEnv> env_;
  testing::RegisteredAgent agent_;
  testing::ManualClock clock_;
  testing::Signer signer_;
  std::string tool_;
  uploadapi::BMFacts facts_;
};

TEST_F(Backup, TheReleaseIsTakenFromVersionZeroSixteenOnForThisProcessorOnly) {
  struct Case {
    std::string version, arch, error;
  } cases[] = {
      {"0.15.9", "amd64",
       "the website's Marrowby (0.15.9) can't copy Windows yet: write the stick without the "
       "copy, or try again later"},
      {"0.16.0", "amd64", ""},
      {"1.0.0", "amd64", ""},
      {"1.0.0", "arm64", "the website's Marrowby (1.0.0, arm64) is not for this PC"},
  };
  for (const Case& c : cases) {
    publish(c.version, c.arch);
    auto path = fetchMarrowby(Context::Background());
    if (!c.error.empty()) {
      ASSERT_FALSE(path) << c.version;
      EXPECT_EQ(path.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(path) << c.version << ": " << path.error().text();
    EXPECT_EQ(*path, "C:\\ProgramData\\Brindlemoor\\Marrowby.exe");
    EXPECT_EQ(testing::ReadFile(pc_.Host(*path)), tool_);
    fs::remove(pc_.Host(*path));
  }
}

TEST_F(Backup, OnlyAnUnchangedReleaseSignedWithTheBuiltKeyIsTaken) {
  // A changed publishing time is not signed, so it still passes.
  release::Manifest m = publish("0.17.2");
  m.Published = m.Published.Add(72h);
  serve(m, tool_);
  auto later = fetchMarrowby(Context::Background());
  ASSERT_TRUE(later) << later.error().text();

  // The same size, another digest: the download is refused.
  std::string tampered = tool_;
  tampered[tampered.size() / 2] ^= 1;
  serve(m, tampered);
  auto bad_file = fetchMarrowby(Context::Background());
  ASSERT_FALSE(bad_file);
  EXPECT_TRUE(bad_file.error().text().starts_with("downloading Marrowby: "))
      << bad_file.error().text();

  testing::Signer other;
  other.Sign(m);
  serve(m, tool_);
  auto other_key = fetchMarrowby(Context::Background());
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().text(), "the release signature is not valid");

  for (const std::string& key : {std::string(), std::string("bm9wZQ==")}) {
    setMarrowbyKey(key);
    auto no_key = fetchMarrowby(Context::Background());
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().text(),
              "this Brindlemoor can't make backups (no release key built in)");
  }
}

TEST_F(Backup, AMissingReleaseOrWebsiteIsNamed) {
  auto missing = fetchMarrowby(Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("finding Marrowby: ")) << missing.error().text();
  ui().reset();
  auto offline = fetchMarrowby(Context::Background());
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().text(), "not connected to the website yet");
}

TEST_F(Backup, AGoodCaptureIsCheckedAndDescribedWithTheProgramBesideIt) {
  publish("0.16.0");
  // The last OK line counts.
  script(
      "say PHASE Reading the disk\nsay PROGRESS 10 100\nimage 3145728\nsay OK 1 abc\n"
      "say OK {size} {sha256}\n");
  auto [rec, size] = job();
  ASSERT_EQ(rec.State, "done") << rec.Error;
  auto json = testing::ReadFile(pc_.Host("E:\\bm-backup\\backup.json"));
  auto info = json::Parse<uploadapi::backupInfo>(json);
  ASSERT_TRUE(info) << info.error().text();
  auto image = testing::ReadFile(pc_.Host("E:\\bm-backup\\windows.mrby"));
  EXPECT_EQ(size, static_cast<int64_t>(image.size()));
  EXPECT_EQ(info->File, "windows.mrby");
  EXPECT_EQ(info->Size, size);
  // The image's digest is its file checksum, its last 32 bytes.
  ASSERT_GT(image.size(), 32u);
  EXPECT_EQ(info->SHA256,
            crypto::Hex(
                std::span(reinterpret_cast<const uint8_t*>(image.data()) + image.size() - 32, 32)));
  EXPECT_EQ(info->Disk.Model, "NVMe 1TB");
  EXPECT_EQ(info->Disk.Used, 400);
  EXPECT_EQ(info->Machine.UUID, "4c4c4544-0042");
  EXPECT_EQ(info->Windows, "Windows 11 Pro 24H2");
  EXPECT_EQ(info->Made.Offset(), 0);
  EXPECT_NE(json.find("\n  \"file\": \"windows.mrby\""), std::string::npos) << json;
  EXPECT_NE(json.find("Z\""), std::string::npos) << json;
  EXPECT_EQ(rec.Total, size) << "the check counts the image's bytes";
  EXPECT_EQ(rec.Done, size);
  std::string log = testing::ReadFile(logs_ / "brindlemoor.log");
  EXPECT_NE(log.find("stick: backup " + usbstick::Human(size) + " made"), std::string::npos) << log;
  // This build cannot tie a child to its own life, and says so.
  EXPECT_NE(log.find("stick: Marrowby may outlive Brindlemoor: "), std::string::npos) << log;
  EXPECT_EQ(testing::ReadFile(pc_.Host("E:\\Open my old files.exe")), "MZ the program itself");
  EXPECT_FALSE(exists("C:\\ProgramData\\Brindlemoor\\Marrowby.exe")) << "the tool stayed";
}

TEST_F(Backup, TheToolsLinesSteerTheRecordAndItsFailures) {
  publish("0.16.0");
  struct Case {
    std::string script, error, step;
    int64_t total = 0, done = 0;
  } cases[] = {
      // A PHASE line without text is no phase; progress without a total or
      // with numbers that do not read changes nothing.
      {"say PHASE Reading the disk\nsay PHASE\nsay PHASE   \nsay PROGRESS 10 100\n"
       "say PROGRESS 50 0\nsay PROGRESS ab 200\nsay PROGRESS 70\nsay   ERROR stuck  \nexit 0\n",
       "the backup of this PC could not be made: stuck", "Reading the disk", 100, 10},
      // An error then a success still fails.
      {"image 65536\nsay ERROR disk gone\nsay OK {size} {sha256}\n",
       "the backup of this PC could not be made: disk gone", "Starting"},
      {"say PHASE Reading\nexit 4\n", "the backup of this PC could not be made: exit status 4",
       "Reading"},
      // Killed from outside: never "done".
      {"say PHASE Reading\ndie\n", "the backup of this PC could not be made: signal: killed",
       "Reading"},
      {"say nothing useful\n",
       "the backup of this PC could not be made: Marrowby ended without saying it made the copy",
       "Starting"},
  };
  for (const Case& c : cases) {
    script(c.script);
    auto [rec, size] = job();
    EXPECT_EQ(rec.State, "failed") << c.script;
    EXPECT_EQ(rec.Error, c.error) << c.script;
    EXPECT_EQ(rec.Step, c.step) << c.script;
    EXPECT_EQ(rec.Total, c.total) << c.script;
    EXPECT_EQ(rec.Done, c.done) << c.script;
    EXPECT_FALSE(exists("E:\\bm-backup\\backup.json")) << c.script;
    EXPECT_FALSE(exists("C:\\ProgramData\\Brindlemoor\\Marrowby.exe")) << c.script;
  }
}

TEST_F(Backup, ADamagedImageOrAMissingProgramWritesNoDescription) {
  publish("0.16.0");
  script("image 2097152\ndamage 300\nsay OK {size} {sha256}\n");
  auto [damaged, size] = job();
  EXPECT_EQ(damaged.State, "failed");
  EXPECT_TRUE(damaged.Error.starts_with("the backup on the stick is damaged (")) << damaged.Error;
  EXPECT_TRUE(damaged.Error.ends_with("): try another stick")) << damaged.Error;
  EXPECT_TRUE(exists("E:\\bm-backup\\windows.mrby")) << "the partial image stays";
  EXPECT_FALSE(exists("E:\\bm-backup\\backup.json"));

  script("image 65536\nsay OK {size} {sha256}\n");
  fs::remove(pc_.Host(pc_.machine.Program));
  auto [no_program, size2] = job();
  EXPECT_EQ(no_program.State, "failed");
  EXPECT_TRUE(no_program.Error.starts_with("copying Open my old files: ")) << no_program.Error;
  EXPECT_FALSE(exists("E:\\bm-backup\\backup.json"));
}

TEST_F(Backup, ASilentToolIsEndedEvenWhenItWouldHaveFinished) {
  publish("0.16.0");
  script("sleep 5000\nimage 65536\nsay OK {size} {sha256}\n");
  auto [rec, size] = job([&] {
    ASSERT_TRUE(clock_.WaitForSleep(900s));
    clock_.Advance(900s);
  });
  EXPECT_EQ(rec.State, "failed");
  EXPECT_EQ(rec.Error, "the backup of this PC stopped: Marrowby said nothing for 15 minutes");
  EXPECT_FALSE(exists("E:\\bm-backup\\backup.json"));
}

TEST_F(Backup, EveryLineRestartsTheSilenceLimit) {
  publish("0.16.0");
  std::string go = testing::U8(dir_ / "go");
  script("wait " + go + "\nsay PHASE one\nsleep 600000\n");
  auto [rec, size] = job([&] {
    ASSERT_TRUE(clock_.WaitForSleep(900s));
    clock_.Advance(600s);
    dir_.Write("go", "");
    for (int i = 0; i < 400 && stickState()->Step != "one"; i++) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(stickState()->Step, "one");
    // 900 seconds after the start, but only 300 after the line.
    clock_.Advance(300s);
    ASSERT_TRUE(clock_.WaitForSleep(600s)) << "the limit did not run from the line";
    EXPECT_EQ(stickState()->State, "backup");
    stopStick();
  });
  EXPECT_EQ(rec.State, "cancelled") << rec.Error;
}

TEST_F(Backup, ACancelWhileTheToolRunsEndsItAsCancelled) {
  publish("0.16.0");
  script("say PHASE Capturing\nsleep 600000\n");
  auto [rec, size] = job([&] {
    for (int i = 0; i < 400 && stickState()->Step != "Capturing"; i++)
      std::this_thread::sleep_for(25ms);
    ASSERT_EQ(stickState()->Step, "Capturing");
    stopStick();
  });
  EXPECT_EQ(rec.State, "cancelled") << rec.Error;
  EXPECT_FALSE(exists("C:\\ProgramData\\Brindlemoor\\Marrowby.exe"));
}

#ifndef _WIN32

// The stick lost a byte of the image after the tool wrote it, while the
// system's cache still holds the image as written: the check reads the stick
// and finds it out. The stick's NTFS volume is an ext4 on a loop device here,
// whose bytes the test changes in the file that stands for the device.
TEST_F(Backup, TheCheckReadsTheStickNotTheCacheOfWhatWasWritten) {
  if (std::string why = testing::Ext4Mount::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto stick = testing::Ext4Mount::Make(dir_ / "stick.ext4", 64 << 20, pc_.Host("E:\\"));
  ASSERT_TRUE(stick) << stick.error().text();
  publish("0.16.0");
  const fs::path go = dir_ / "go";
  script("image 3145728\nsay PHASE Written\nwait " + testing::U8(go) +
         "\nsay OK {size} {sha256}\n");
  const fs::path image = pc_.Host("E:\\bm-backup\\windows.mrby");
  bool cache_kept = false;
  auto [rec, size] = job([&] {
    struct Go {
      const testing::TempDir& dir;
      ~Go() { dir.Write("go", ""); }  // the tool goes on whatever happened here
    } go_on{dir_};
    for (int i = 0; i < 400 && stickState()->Step != "Written"; i++)
      std::this_thread::sleep_for(25ms);
    ASSERT_EQ(stickState()->Step, "Written");
    const std::string written = testing::ReadFile(image);
    ASSERT_GT(written.size(), 64u);
    const size_t at = written.size() / 2;
    const uint8_t lost = static_cast<uint8_t>(~written[at]);
    auto pin = testing::CachePin::Make(image);
    ASSERT_TRUE(pin) << pin.error().text();
    ASSERT_FALSE((*stick)->ChangeOnDevice(image, static_cast<int64_t>(at), {&lost, 1}));
    // Seen under heavy load with other mounts coming and going: the system
    // read the page again from the device, and the job cannot show anything.
    cache_kept = testing::ReadFile(image) == written;
  });
  if (!cache_kept) GTEST_SKIP() << "the system's cache no longer held the image as written";
  EXPECT_EQ(rec.State, "failed");
  EXPECT_TRUE(rec.Error.starts_with("the backup on the stick is damaged (image is corrupt: "))
      << rec.Error;
  EXPECT_FALSE(exists("E:\\bm-backup\\backup.json"));
}

#endif  // !_WIN32

#ifdef _WIN32

// Under Wine the real imaging tool, fetched as a signed release, runs as the
// backup runs it and stops at what Wine lacks: a disk it can name under C:,
// or a snapshot of the volumes.
TEST(BackupUnderWine, TheRealToolsErrorEndsTheJobAndTheToolIsRemoved) {
  testing::TempDir program_data, stick, logs;
  testing::ScopedEnv data("ProgramData", testing::U8(program_data.path()));
  fs::create_directories(program_data / "Brindlemoor");
  programLog().SetPath(testing::U8(logs / "brindlemoor.log"));
  testing::RegisteredAgent agent;
  testing::Signer signer;
  setMarrowbyKey(signer.PublicKey());
  const std::string tool = testing::ReadFile(std::string(BM_BINARY_DIR) + "/bin/Marrowby.exe");
  ASSERT_FALSE(tool.empty());
  release::Manifest m = signer.Release("0.16.0", "amd64", tool);
  agent.site().ServeFile("/api/v1/releases/amd64/latest", json::Encode(m));
  agent.site().ServeFile("/api/v1/releases/amd64/0.16.0/Marrowby.exe", tool);

  uploadapi::BMFacts facts;
  facts.ProductName = "Windows 11 Pro";
  Error failure;
  setStickWriter([&](const Context& ctx, const std::string&, bool) {
    auto made = writeBackup(ctx, testing::U8(stick.path()), facts);
    if (made) return std::pair{uploadapi::BMWritten{}, Error()};
    failure = made.error();
    return std::pair{uploadapi::BMWritten{}, made.error()};
  });
  EXPECT_FALSE(startStick("usb-1:backup"));
  EXPECT_TRUE(waitStickJob(120s));
  setStickWriter(nullptr);
  setMarrowbyKey(std::nullopt);
  programLog().SetPath("");
  auto rec = stickState().value_or(uploadapi::USBWrite{});

  if (rec.State == "done") GTEST_SKIP() << "this PC made the snapshot and the image: not Wine";
  EXPECT_EQ(rec.State, "failed");
  // The tool's phase at its error reached the record.
  const std::string made_not = "the backup of this PC could not be made: ";
  if (rec.Error.starts_with(made_not + "finding the system disk: "))
    EXPECT_EQ(rec.Step, "Finding the system disk");
  else if (rec.Error.starts_with(made_not + "this PC cannot make a snapshot of its volumes"))
    EXPECT_EQ(rec.Step, "Making a snapshot of the Windows volumes");
  else
    ADD_FAILURE() << "not the tool's error: " << rec.Error;
  EXPECT_EQ(rec.Error, failure.text());
  EXPECT_FALSE(fs::exists(program_data / "Brindlemoor" / "Marrowby.exe")) << "the tool stayed";
  EXPECT_TRUE(fs::is_directory(stick / "bm-backup"));
  EXPECT_EQ(testing::FileNames(stick / "bm-backup"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(stick / "Open my old files.exe"));
}

#endif  // _WIN32

}  // namespace
}  // namespace bm::app
