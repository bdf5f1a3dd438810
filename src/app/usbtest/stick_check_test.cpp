#include "app/usbtest/stick_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop.h"
#include "app/paths.h"
#include "app/usbtest/stick_check_internal.h"
#include "base/json.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "usbstick/stick.h"
#include "windisk/windisk.h"
#include "winsys/sim/sim.h"
#include "winsys/smbios.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace bm::app {
namespace {

constexpr int64_t kMB = 1048576;

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UsbTestWords, ReadTheDiskToErase) {
  struct Case {
    std::vector<std::string> words;
    std::optional<int> disk;
  };
  const Case cases[] = {
      {{"erase", "3"}, 3},
      {{"-erase=3"}, 3},
      {{"/ERASE:3"}, 3},
      {{"Erase", "/", "12"}, 12},
      {{}, std::nullopt},
      {{"erase"}, std::nullopt},
      {{"3"}, std::nullopt},
      {{"erase", "x3"}, std::nullopt},
      {{"erase", "3", "4"}, std::nullopt},
      {{"wipe", "3"}, std::nullopt},
      {{"erase3"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(requestedDisk(c.words), c.disk) << shown;
  }
}

TEST(UsbTestResult, TextForm) {
  EXPECT_EQ((rawResult{.mbps = 38.25, .segments = {37.6, 39.4}, .err = {}}).String(),
            "38.2 MB/s (per 128 MB: 38 39)");
  EXPECT_EQ((rawResult{.mbps = 12.06, .segments = {}, .err = {}}).String(),
            "12.1 MB/s (per 128 MB: )");
  EXPECT_EQ(
      (rawResult{.mbps = 0, .segments = {20}, .err = Error::New("the device is gone")}).String(),
      "failed: the device is gone");
}

TEST(UsbTestSpans, QuarterOfTheDiskWithinLimits) {
  struct Case {
    int64_t disk, read, write, copy;
  };
  const Case cases[] = {
      {32000000000, 256 * kMB, 512 * kMB, 512 * kMB},
      {100 * kMB, 16 * kMB, 16 * kMB, 25 * kMB},
      {1536 * kMB, 256 * kMB, 384 * kMB, 384 * kMB},
      {60 * kMB, 0, 0, 15 * kMB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readSpan(c.disk), c.read) << c.disk;
    EXPECT_EQ(writeSpan(c.disk), c.write) << c.disk;
    EXPECT_EQ(copySize(c.disk), c.copy) << c.disk;
  }
}

TEST(UsbTestVerdict, TheFasterReadCounts) {
  const std::string usb3 = "=> Reads over 45 MB/s: the stick is linked at USB 3 speed.";
  const std::string usb2 =
      "=> Reads under 45 MB/s: the stick is probably linked at USB 2 speed (port, cable, hub, or "
      "the stick itself).";
  auto at = [](double mbps) { return rawResult{.mbps = mbps, .segments = {}, .err = {}}; };
  EXPECT_EQ(readVerdict(at(30), at(50)), usb3);
  EXPECT_EQ(readVerdict(at(50), at(30)), usb3);
  EXPECT_EQ(readVerdict(at(44.9), at(40)), usb2);
  EXPECT_EQ(readVerdict(at(45), at(0)), usb3);
  // A failed test counts as nothing, whatever speed it noted.
  rawResult failed{.mbps = 80, .segments = {80}, .err = Error::New("gone")};
  EXPECT_EQ(readVerdict(failed, at(40)), usb2);
}

// A disk that moves bytes at a steady speed on fake time, and can come back
// short or fail at one offset.
class SteadyDisk final : public TestDisk {
 public:
  SteadyDisk(testing::FakeClock& clock, double mbps) : clock_(clock), mbps_(mbps) {}

  Result<size_t> Transfer(bool write, std::span<uint8_t> buf, int64_t offset) override {
    writes += write;
    offsets.push_back(offset);
    if (reinterpret_cast<uintptr_t>(buf.data()) % 4096 != 0) aligned = false;
    if (first.empty()) first.assign(buf.begin(), buf.end());
    if (!std::equal(buf.begin(), buf.end(), first.begin(), first.end())) same = false;
    clock_.Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(static_cast<double>(buf.size()) / kMB / mbps_)));
    if (offset == fail_at) return Error::New("the device is gone");
    if (offset == short_at) return buf.size() - 512;
    return buf.size();
  }
  Error Flush() override {
    flushes++;
    return flush_error;
  }

  int64_t fail_at = -1, short_at = -1;
  Error flush_error;
  std::vector<int64_t> offsets;
  int writes = 0, flushes = 0;
  bool aligned = true, same = true;
  std::vector<uint8_t> first;

 private:
  testing::FakeClock& clock_;
  double mbps_;
};

TEST(UsbTestRaw, ReadsTimeTheWholeAndEach128MBStretch) {
  testing::FakeClock clock;
  SteadyDisk disk(clock, 64);
  const int64_t span = readSpan(32000000000);
  rawResult r = rawTest(disk, false, span, span, 8 * kMB, clock);
  EXPECT_EQ(r.String(), "64.0 MB/s (per 128 MB: 64 64)");
  ASSERT_EQ(disk.offsets.size(), 32u);
  EXPECT_EQ(disk.offsets.front(), span);
  EXPECT_EQ(disk.offsets.back(), 2 * span - 8 * kMB);
  EXPECT_EQ(disk.writes, 0);
  EXPECT_EQ(disk.flushes, 0);
  EXPECT_TRUE(disk.aligned);
  EXPECT_FALSE(std::all_of(disk.first.begin(), disk.first.end(), [](uint8_t b) { return b == 0; }));
}

TEST(UsbTestRaw, SmallSticksHaveNoWholeStretch) {
  testing::FakeClock clock;
  SteadyDisk disk(clock, 20);
  rawResult r = rawTest(disk, false, 0, readSpan(100 * kMB), kMB, clock);
  EXPECT_EQ(r.String(), "20.0 MB/s (per 128 MB: )");
  EXPECT_EQ(disk.offsets.size(), 16u);
}

TEST(UsbTestRaw, WritesRepeatOnePieceAndFlush) {
  testing::FakeClock clock;
  SteadyDisk disk(clock, 32);
  const int64_t span = writeSpan(32000000000);
  rawResult r = rawTest(disk, true, 64 * kMB + span, span, 4 * kMB, clock);
  EXPECT_EQ(r.String(), "32.0 MB/s (per 128 MB: 32 32 32 32)");
  EXPECT_EQ(disk.writes, 128);
  EXPECT_EQ(disk.flushes, 1);
  EXPECT_TRUE(disk.same);
  EXPECT_TRUE(disk.aligned);

  SteadyDisk failing(clock, 32);
  failing.flush_error = Error::New("the cache would not empty");
  rawResult f = rawTest(failing, true, 0, span, 16 * kMB, clock);
  EXPECT_EQ(f.String(), "failed: the cache would not empty");
  EXPECT_EQ(f.mbps, 0);
  EXPECT_EQ(f.segments.size(), 4u);
}

TEST(UsbTestRaw, AFailedOrShortPieceStopsTheTest) {
  testing::FakeClock clock;
  const int64_t span = readSpan(32000000000);
  SteadyDisk short_disk(clock, 50);
  short_disk.short_at = span + 136 * kMB;
  rawResult s = rawTest(short_disk, false, span, span, 8 * kMB, clock);
  EXPECT_EQ(s.String(), "failed: short transfer at 392 MB");
  EXPECT_EQ(s.mbps, 0);
  EXPECT_EQ(s.segments, std::vector<double>{50});
  EXPECT_EQ(short_disk.offsets.size(), 18u);

  SteadyDisk gone(clock, 50);
  gone.fail_at = 3 * kMB;
  rawResult g = rawTest(gone, false, 0, span, kMB, clock);
  EXPECT_EQ(g.String(), "failed: the device is gone");
  EXPECT_TRUE(g.segments.empty());
  EXPECT_EQ(gone.offsets.size(), 4u);
}

#ifndef _WIN32
// Memory at a 4096-byte boundary, as unbuffered transfers need it.
struct AlignedBuffer {
  explicit AlignedBuffer(size_t size) : memory(size + 4096) {
    auto at = reinterpret_cast<uintptr_t>(memory.data());
    window = std::span<uint8_t>(memory.data() + (4096 - at % 4096) % 4096, size);
  }
  std::vector<uint8_t> memory;
  std::span<uint8_t> window;
};

TEST(UsbTestDisk, OpensTheSimulatedDiskForRawTransfers) {
  testing::SimPC pc;
  const int64_t size = 4 * kMB;
  testing::USBStick stick;
  stick.size = size;
  pc.AddUSBStick(2, stick);
  const auto data = pc.root() / "disks" / "2" / "data";
  {
    std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8192);
    f << std::string(4096, 'r');
  }

  auto reader = openDisk(2, kGenericRead, kShareRead | kShareWrite);
  ASSERT_TRUE(reader) << reader.error().text();
  AlignedBuffer buf(8192);
  auto got = (*reader)->Transfer(false, buf.window, 8192);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, 8192u);
  EXPECT_EQ(std::string(buf.window.begin(), buf.window.begin() + 4096), std::string(4096, 'r'));
  // The disk ends inside the last piece: the read comes back short.
  auto last = (*reader)->Transfer(false, buf.window, size - 4096);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(*last, 4096u);
  testing::FakeClock clock;
  EXPECT_EQ(rawTest(**reader, false, size - kMB, 2 * kMB, 2 * kMB, clock).String(),
            "failed: short transfer at 3 MB");
  // Opened for reading only, the disk takes no writes.
  EXPECT_FALSE((*reader)->Transfer(true, buf.window, 0));

  auto writer = openDisk(2, kGenericRead | kGenericWrite, 0);
  ASSERT_TRUE(writer) << writer.error().text();
  rawResult w = rawTest(**writer, true, kMB, kMB, kMB / 4, clock);
  EXPECT_FALSE(w.err) << w.err.text();
  std::ifstream in(data, std::ios::binary);
  std::string bytes(kMB, '\0');
  in.seekg(kMB);
  in.read(bytes.data(), kMB);
  EXPECT_EQ(bytes.substr(0, kMB / 4), bytes.substr(kMB / 4, kMB / 4));
  EXPECT_NE(bytes.substr(0, 4096), std::string(4096, '\0'));

  // Like a device, the disk takes no bytes past its end: a piece that crosses
  // it is cut short, one at the end fails, and the disk keeps its size.
  auto crossing = (*writer)->Transfer(true, buf.window, size - 4096);
  ASSERT_TRUE(crossing) << crossing.error().text();
  EXPECT_EQ(*crossing, 4096u);
  auto past = (*writer)->Transfer(true, buf.window, size);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().text().starts_with("write \\\\.\\PhysicalDrive2: "))
      << past.error().text();
  EXPECT_EQ(rawTest(**writer, true, size - kMB, 2 * kMB, 2 * kMB, clock).String(),
            "failed: short transfer at 3 MB");
  EXPECT_EQ(rawTest(**writer, true, size + 8 * kMB, kMB, kMB, clock).err.text(),
            past.error().text());
  EXPECT_EQ(std::filesystem::file_size(data), static_cast<uintmax_t>(size));

  auto missing = openDisk(9, kGenericRead, kShareRead);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open \\\\.\\PhysicalDrive9: "))
      << missing.error().text();
}

// A stick that lies about its size: it reports its size, but its bytes wrap
// where its flash ends, a write there landing over the start.
TEST(UsbTestDisk, ASimulatedStickThatLiesWrapsItsBytes) {
  testing::SimPC pc;
  testing::USBStick stick;
  stick.size = 64 * kMB;
  stick.holds = 16 * kMB;
  pc.AddUSBStick(2, stick);
  const auto data = pc.root() / "disks" / "2" / "data";
  auto disk = openDisk(2, kGenericRead | kGenericWrite, 0);
  ASSERT_TRUE(disk) << disk.error().text();
  AlignedBuffer buf(8192);
  std::fill(buf.window.begin(), buf.window.end(), 'w');
  // Across the wrap: the first half at the flash's end, the second at its start.
  auto moved = (*disk)->Transfer(true, buf.window, 48 * kMB - 4096);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, 8192u);
  std::ifstream in(data, std::ios::binary);
  std::string bytes(4096, '\0');
  in.seekg(16 * kMB - 4096);
  in.read(bytes.data(), 4096);
  EXPECT_EQ(bytes, std::string(4096, 'w'));
  in.seekg(0);
  in.read(bytes.data(), 4096);
  EXPECT_EQ(bytes, std::string(4096, 'w'));
  in.seekg(48 * kMB);
  in.read(bytes.data(), 4096);
  EXPECT_EQ(bytes, std::string(4096, '\0')) << "the data file past the flash took the write";
  // A read anywhere reads the flash.
  AlignedBuffer back(4096);
  ASSERT_TRUE((*disk)->Transfer(false, back.window, 32 * kMB));
  EXPECT_EQ(std::string(back.window.begin(), back.window.end()), std::string(4096, 'w'));
  // It still says it is its size, and ends there.
  auto disks = windisk::USBDisks(0, {});
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].Size, 64 * kMB);
  auto past = (*disk)->Transfer(true, buf.window, 64 * kMB);
  EXPECT_FALSE(past);
  EXPECT_EQ(std::filesystem::file_size(data), static_cast<uintmax_t>(64 * kMB));
}

// The test file is made in a folder of the PC, as GetTempPathW finds one.
TEST(UsbTestHost, TheTemporaryFolderIsAlwaysOneOfThePC) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* folder;
  };
  const Case cases[] = {
      {{{"TMP", "D:\\tmp"}, {"TEMP", "C:\\Temp"}}, "D:\\tmp"},
      {{{"TEMP", "C:\\Temp"}, {"USERPROFILE", "C:\\Users\\ada"}}, "C:\\Temp"},
      {{{"USERPROFILE", "C:\\Users\\ada"}}, "C:\\Users\\ada"},
      {{{"SystemDrive", "D:"}}, "D:\\Windows"},
      {{}, "C:\\Windows"},
  };
  for (const Case& c : cases) {
    testing::SimPC pc;
    pc.machine.Env = c.env;
    pc.Save();
    EXPECT_EQ(usbTestHost().tempFolder, c.folder);
  }
}

// The simulated PC with the command's console, clock and folders.
class UsbTestRun : public ::testing::Test {
 protected:
  UsbTestRun() {
    testing::SimPC::MakeStandard(pc_);
    pc_.machine.Env["TEMP"] = "C:\\Users\\ada\\AppData\\Local\\Temp";
    pc_.Save();
    pc_.WriteFile("C:\\Program Files\\Brindlemoor\\brindlemoor.exe", "program");
    pc_.WriteFile("C:\\Users\\ada\\AppData\\Local\\Temp\\keep", "");
    host_.console = [this](std::string_view text) { console_ += text; };
    host_.readLine = [this]() -> std::optional<std::string> {
      reads_++;
      if (answers_.empty()) return std::nullopt;
      std::string line = answers_.front();
      answers_.pop_front();
      return line;
    };
    host_.programFolder = "C:\\Program Files\\Brindlemoor";
    host_.tempFolder = "C:\\Users\\ada\\AppData\\Local\\Temp";
    host_.clock = &clock_;
    host_.zone = [](const Time&) { return std::string("CET"); };
  }

  void plug(int number, int64_t size) {
    testing::USBStick stick;
    stick.size = size;
    stick.serial = "SER" + std::to_string(number);
    pc_.AddUSBStick(number, stick);
  }
  std::string report(std::string_view folder) {
    return ReadFileOr(pc_.Host(std::string(folder) + "\\usbtest-20261217-043317.txt"));
  }
  static std::string ReadFileOr(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "(none)";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::SimPC pc_;
  testing::FakeClock clock_;
  UsbTestHost host_;
  std::string console_;
  std::deque<std::string> answers_;
  int reads_ = 0;
};

TEST_F(UsbTestRun, OneStickIsReadAndTheReportSavedBesideTheProgram) {
  plug(1, 100 * kMB);
  EXPECT_EQ(usbTest({}, host_), 0);
  auto disks = windisk::USBDisks(0, {});
  ASSERT_EQ(disks.size(), 1u);
  const std::string saved = "C:\\Program Files\\Brindlemoor\\usbtest-20261217-043317.txt";
  const std::string expected =
      "Brindlemoor 1.0.0 USB test, Thu, 17 Dec 2026 04:33:17 CET\n"
      "PC: " +
      winsys::SMBIOSSystem().Hardware() +
      "\n"
      "Command: usbtest \n"
      "USB disk 1: " +
      usbstick::Describe(disks[0]) +
      ", serial \"SER1\", 512-byte sectors\n"
      "\n--- Windows' view ---\n"
      "FriendlyName    : SanDisk Ultra\r\nSerialNumber    : SER1\r\nBusType         : USB\r\n"
      "Size            : 104857600\r\nPartitionStyle  : RAW\r\nFirmwareVersion :\n"
      "\n--- Raw reads (the stick as it is) ---\n"
      "read 16 MB in 1 MB pieces: 0.0 MB/s (per 128 MB: )\n"
      "read 16 MB in 8 MB pieces: 0.0 MB/s (per 128 MB: )\n"
      "=> Reads under 45 MB/s: the stick is probably linked at USB 2 speed (port, cable, hub, or "
      "the stick itself).\n"
      "\nThe stick's capacity is not checked: that check writes across the whole stick, so it "
      "needs the erase word too.\n"
      "\nWrite tests erase the stick. To run them: brindlemoor.exe usbtest erase 1\n"
      "\nReport saved: " +
      saved + "\n";
  EXPECT_EQ(console_, expected + "Press Enter to close.\n");
  EXPECT_EQ(report("C:\\Program Files\\Brindlemoor"), expected);
  EXPECT_EQ(reads_, 1);
}

TEST_F(UsbTestRun, EndsEarlyWithTheLineThatSaysWhy) {
  struct Case {
    const char* name;
    std::vector<int> sticks;
    std::vector<std::string> words;
    bool elevated;
    std::string last;
  };
  const Case cases[] = {
      {"not elevated", {1}, {}, false, "Run it as administrator."},
      {"no stick", {}, {}, true, "No USB disk is plugged in."},
      {"two sticks", {1, 2}, {}, true, "Name the disk: brindlemoor.exe usbtest erase <number>"},
      {"not a USB disk",
       {1},
       {"erase", "7"},
       true,
       "Name the disk: brindlemoor.exe usbtest erase <number>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SimPC pc;
    testing::SimPC::MakeStandard(pc);
    pc.machine.Elevated = c.elevated;
    pc.Save();
    for (int n : c.sticks) {
      testing::USBStick stick;
      stick.size = 100 * kMB;
      pc.AddUSBStick(n, stick);
    }
    console_.clear();
    host_.programFolder = host_.tempFolder = "";
    EXPECT_EQ(usbTest(c.words, host_), 1);
    EXPECT_TRUE(console_.ends_with(c.last + "\nPress Enter to close.\n")) << console_;
    for (int n : c.sticks)
      EXPECT_EQ(console_.contains("USB disk " + std::to_string(n) + ": "), c.elevated) << n;
    EXPECT_FALSE(console_.contains("Report saved"));
  }
}

TEST_F(UsbTestRun, TheReportGoesToTheTemporaryFolderOrNowhere) {
  plug(1, 100 * kMB);
  host_.programFolder = "C:\\Read only";
  EXPECT_EQ(usbTest({}, host_), 0);
  const std::string temp = "C:\\Users\\ada\\AppData\\Local\\Temp";
  EXPECT_TRUE(console_.ends_with("\nReport saved: " + temp +
                                 "\\usbtest-20261217-043317.txt\nPress Enter to close.\n"))
      << console_;
  EXPECT_TRUE(report(temp).starts_with("Brindlemoor 1.0.0 USB test, "));

  console_.clear();
  host_.tempFolder = "C:\\Gone";
  EXPECT_EQ(usbTest({}, host_), 0);
  EXPECT_FALSE(console_.contains("Report saved")) << console_;
  EXPECT_TRUE(console_.contains("Write tests erase the stick.")) << console_;
}

TEST_F(UsbTestRun, AShortReadFailsThatTestAlone) {
  plug(1, 100 * kMB);
  std::filesystem::resize_file(pc_.root() / "disks" / "1" / "data", 24 * kMB);
  answers_ = {"ignored"};
  EXPECT_EQ(usbTest({"-erase=5"}, host_), 1);
  EXPECT_TRUE(console_.contains("Command: usbtest -erase=5\n")) << console_;

  console_.clear();
  EXPECT_EQ(usbTest({}, host_), 0);
  EXPECT_TRUE(
      console_.contains("read 16 MB in 1 MB pieces: 0.0 MB/s (per 128 MB: )\n"
                        "read 16 MB in 8 MB pieces: failed: short transfer at 24 MB\n"))
      << console_;
}

// Writes "old photo" into a disk's data file at offset: bytes that a test
// which must write nothing checks are still there (expectUntouched).
void writeOldPhoto(const std::filesystem::path& data, int64_t offset) {
  std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f << "old photo";
}

// That the data file, as ::stat found it before, has had none of its blocks
// written (of the `whose`: stick, disk) nor been changed since, and still
// holds "old photo" at offset.
void expectUntouched(const std::filesystem::path& data, const struct stat& before, int64_t offset,
                     std::string_view whose) {
  struct stat after {};
  ASSERT_EQ(::stat(data.c_str(), &after), 0);
  EXPECT_EQ(after.st_blocks, before.st_blocks) << "blocks of the " << whose << " were written";
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  std::ifstream in(data, std::ios::binary);
  std::string bytes(9, '\0');
  in.seekg(offset);
  in.read(bytes.data(), 9);
  EXPECT_EQ(bytes, "old photo");
}

// The fake diskpart on a PC with its data folder.
class UsbTestWrites : public UsbTestRun {
 protected:
  UsbTestWrites() : data_("ProgramData", "C:\\ProgramData") {
    pc_.InstallTool("diskpart", "diskpart.exe");
    std::filesystem::create_directories(pc_.Host(dataDir()));
    plug(1, 300 * kMB);
  }
  testing::ScopedEnv data_;
};

// A stick smaller than the write tests' reach: the piece past its end fails
// as on a real device, and the stick's bytes keep their size.
TEST_F(UsbTestWrites, AWriteTestPastTheSticksEndFails) {
  plug(2, 100 * kMB);
  usbTest({"erase", "2"}, host_);
  EXPECT_TRUE(console_.contains("failed: short transfer at ")) << console_;
  EXPECT_EQ(std::filesystem::file_size(pc_.root() / "disks" / "2" / "data"),
            static_cast<uintmax_t>(100 * kMB));
}

TEST_F(UsbTestWrites, WipesWritesFormatsAndCopiesTheThreeWays) {
  EXPECT_EQ(usbTest({"erase", "1"}, host_), 0);
  const std::string expected_writes =
      "\n--- Raw writes (Marrowby writes 1 MB pieces this way) ---\n"
      "capacity: 76 marked stretches across 300 MB written and read back in 0.0 s\n"
      "=> Capacity checked: the stick keeps what is written across all of its 300 MB.\n"
      "write 64 MB in 1 MB pieces: 0.0 MB/s (per 128 MB: )\n"
      "write 64 MB in 4 MB pieces: 0.0 MB/s (per 128 MB: )\n"
      "write 64 MB in 16 MB pieces: 0.0 MB/s (per 128 MB: )\n"
      "\n--- FAT32 file copies (Brindlemoor copies the ISO's files this way) ---\n"
      "formatted FAT32 at D:\\\n"
      "test file of 75 MB made on this PC's disk at 0 MB/s\n"
      "as today (4 MB writes): 0.0 MB/s (0.0 s, then 0.0 s to flush)\n"
      "space reserved first: 0.0 MB/s (0.0 s, then 0.0 s to flush)\n"
      "Windows' CopyFileEx, unbuffered: 0.0 MB/s (0.0 s, then 0.0 s to flush)\n"
      "\nThe stick is left empty, formatted FAT32 (label BRINDLEMOOR).\n";
  EXPECT_TRUE(console_.contains("=> Reads under 45 MB/s") && console_.contains(expected_writes))
      << console_;
  EXPECT_FALSE(console_.contains("To run them"));
  // Left behind: one FAT32 volume, no copy on it, no test file, no script.
  std::vector<std::string> on_stick;
  for (const auto& v : pc_.Volumes())
    if (v.Extents.size() == 1 && v.Extents[0].Disk == 1) on_stick.push_back(v.FS + " " + v.Label);
  EXPECT_EQ(on_stick, std::vector<std::string>{"FAT32 BRINDLEMOOR"});
  EXPECT_FALSE(std::filesystem::exists(pc_.Host("D:\\bm-usbtest.bin")));
  EXPECT_FALSE(std::filesystem::exists(pc_.Host(host_.tempFolder + "\\bm-usbtest.bin")));
  EXPECT_FALSE(std::filesystem::exists(pc_.Host(dataDir() + "\\diskpart-test.txt")));
  EXPECT_FALSE(pc_.SyncStickFAT32(1, 'D')) << "fsck.fat";
  // The write tests' random bytes lie from 64 MB on.
  std::ifstream in(pc_.root() / "disks" / "1" / "data", std::ios::binary);
  std::string bytes(4096, '\0');
  in.seekg(64 * kMB);
  in.read(bytes.data(), 4096);
  EXPECT_NE(bytes, std::string(4096, '\0'));
}

// A "16 GB" stick whose flash holds 256 MB: the capacity check finds it out
// before any speed is measured, and the stick is not formatted.
TEST_F(UsbTestWrites, AStickThatLiesAboutItsSizeIsFoundOut) {
  testing::USBStick stick;
  stick.serial = "LIAR";
  stick.holds = 256 * kMB;
  pc_.AddUSBStick(2, stick);
  EXPECT_EQ(usbTest({"erase", "2"}, host_), 1);
  EXPECT_TRUE(console_.contains(
      "capacity: 121 marked stretches across 14.9 GB written and read back in 0.0 s\n"
      "\nThis stick holds only about 256 MB, not the 14.9 GB it reports: do not use it.\n"
      "\nReport saved: "))
      << console_;
  EXPECT_FALSE(console_.contains("write 64 MB")) << console_;
  EXPECT_FALSE(console_.contains("formatted FAT32")) << console_;
  for (const auto& v : pc_.Volumes())
    for (const auto& e : v.Extents) EXPECT_NE(e.Disk, 2) << v.GUID;
}

// Without the erase word the stick is only read: not one byte of it changes,
// whether the question is asked or not.
TEST_F(UsbTestWrites, WithoutTheEraseWordTheCapacityIsNotCheckedAndNothingIsWritten) {
  std::filesystem::remove_all(pc_.root() / "disks" / "1");
  testing::USBStick stick;
  stick.holds = 256 * kMB;
  pc_.AddUSBStick(2, stick);
  const auto data = pc_.root() / "disks" / "2" / "data";
  writeOldPhoto(data, 300 * kMB);
  struct stat before {};
  ASSERT_EQ(::stat(data.c_str(), &before), 0);
  const std::string notice =
      "\nThe stick's capacity is not checked: that check writes across the whole stick, so it "
      "needs the erase word too.\n\nWrite tests erase the stick. To run them: brindlemoor.exe "
      "usbtest erase 2\n";
  EXPECT_EQ(usbTest({}, host_), 0);
  EXPECT_TRUE(console_.contains("the stick itself).\n" + notice)) << console_;
  console_.clear();
  host_.stickTest = "1";
  answers_ = {"7"};
  EXPECT_EQ(usbTest({}, host_), 0);
  EXPECT_TRUE(console_.contains("Answer: erase 7\n" + notice)) << console_;

  ASSERT_NO_FATAL_FAILURE(expectUntouched(data, before, 300 * kMB, "stick"));
}

TEST_F(UsbTestWrites, TheStickTestBuildAsksFirst) {
  host_.stickTest = "1";
  const std::string question =
      "\nThe write tests ERASE the stick. Type 1 and press Enter to run them, or just press "
      "Enter to stop: ";
  answers_ = {"  \r"};
  EXPECT_EQ(usbTest({}, host_), 0);
  EXPECT_TRUE(console_.contains("the stick itself).\n" + question +
                                "Answer: erase -1\n\nThe stick's capacity is not checked: that "
                                "check writes across the whole stick, so it needs the erase word "
                                "too.\n\nWrite tests erase the stick. To run them: "
                                "brindlemoor.exe usbtest erase 1\n"))
      << console_;
  EXPECT_FALSE(report("C:\\Program Files\\Brindlemoor").contains("ERASE"));
  EXPECT_EQ(reads_, 2);

  console_.clear();
  answers_ = {" 1 "};
  EXPECT_EQ(usbTest({}, host_), 0);
  EXPECT_TRUE(console_.contains(question + "Answer: erase 1\n\n--- Raw writes")) << console_;
  EXPECT_TRUE(console_.contains("The stick is left empty")) << console_;

  // A number asked for on the command line needs no question.
  console_.clear();
  host_.stickTest = "";
  EXPECT_EQ(usbTest({}, host_), 0);
  EXPECT_FALSE(console_.contains("ERASE")) << console_;
}

// The question waits as long as the user likes: a stick pulled out meanwhile
// and another USB disk given its number is not written to, nor is the stick
// itself under a number it no longer has.
TEST_F(UsbTestWrites, AStickSwappedWhileTheQuestionWaitsIsNotWritten) {
  namespace fs = std::filesystem;
  const fs::path disks = pc_.root() / "disks";
  struct Case {
    std::string name;
    std::function<void()> swap;
    fs::path data;  // the bytes that must stay as they were
    std::string why;
  };
  const std::vector<Case> cases = {
      {"another stick in its place",
       [&] {
         winsys::sim::Disk other{.Vendor = "Kingston",
                                 .Product = "DataTraveler",
                                 .Serial = "OTHER",
                                 .Bus = 7,
                                 .Removable = true,
                                 .Size = 300 * kMB};
         std::ofstream(disks / "1" / "disk.json") << json::EncodeIndent(other);
       },
       disks / "1" / "data",
       "disk 1 is now another disk (Kingston DataTraveler, 300 MB, serial \"OTHER\"), not the "
       "stick that was read"},
      {"the stick under another number", [&] { fs::rename(disks / "1", disks / "3"); },
       disks / "3" / "data",
       "the stick that was read is disk 3 now: run the test again with its number"},
      {"the stick pulled out", [&] { fs::rename(disks / "1", pc_.root() / "pulled"); },
       pc_.root() / "pulled" / "data",
       "the stick that was read (disk 1) is not plugged in any more"},
  };
  host_.stickTest = "1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(disks / "1");
    fs::remove_all(disks / "3");
    fs::remove_all(pc_.root() / "pulled");
    plug(1, 300 * kMB);
    writeOldPhoto(disks / "1" / "data", 100 * kMB);
    struct stat before {};
    ASSERT_EQ(::stat((disks / "1" / "data").c_str(), &before), 0);
    int asked = 0;
    host_.readLine = [&]() -> std::optional<std::string> {
      if (asked++ > 0) return std::nullopt;  // Enter, to close
      c.swap();
      return "1";
    };
    console_.clear();
    EXPECT_EQ(usbTest({}, host_), 1);
    EXPECT_TRUE(console_.contains("Answer: erase 1\n\nNot writing: " + c.why + "\n\nReport saved"))
        << console_;
    EXPECT_FALSE(console_.contains("--- Raw writes")) << console_;

    ASSERT_NO_FATAL_FAILURE(expectUntouched(c.data, before, 100 * kMB, "disk"));
  }
}

TEST_F(UsbTestWrites, AFailedWipeEndsTheTest) {
  std::filesystem::remove_all(pc_.Host(dataDir()));
  EXPECT_EQ(usbTest({"erase", "1"}, host_), 1);
  EXPECT_TRUE(console_.contains("---\ndiskpart clean: ")) << console_;
  EXPECT_FALSE(console_.contains("write 64 MB")) << console_;
}

TEST_F(UsbTestRun, AMissingDiskEndsTheReads) {
  plug(1, 100 * kMB);
  std::filesystem::remove(pc_.root() / "disks" / "1" / "data");
  EXPECT_EQ(usbTest({}, host_), 1);
  EXPECT_TRUE(
      console_.contains("\n--- Raw reads (the stick as it is) ---\nopening disk 1: open "
                        "\\\\.\\PhysicalDrive1: "))
      << console_;
}
#endif

#ifdef _WIN32
TEST(UsbTestDisk, OpensPhysicalDrives) {
  auto missing = openDisk(63, kGenericRead, kShareRead | kShareWrite);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open \\\\.\\PhysicalDrive63: "))
      << missing.error().text();
  auto disk = openDisk(0, kGenericRead, kShareRead | kShareWrite);
  if (!disk)
    GTEST_SKIP() << "Wine has no raw disks (\\\\.\\PhysicalDrive0): " << disk.error().text();
  rawResult r = rawTest(**disk, false, 0, 16 * kMB, kMB);
  if (r.err) GTEST_SKIP() << "Wine opens raw disks but reads none of them: " << r.err.text();
  EXPECT_EQ(r.segments.size(), 0u);
  EXPECT_GT(r.mbps, 0);
}

TEST(UsbTestCommand, EndsWithoutAUSBDisk) {
  if (!processElevated()) GTEST_SKIP() << "the test runs without administrator rights";
  if (!windisk::USBDisks(0, {}).empty()) GTEST_SKIP() << "a USB disk is plugged in";
  std::string console;
  int reads = 0;
  testing::FakeClock clock;
  UsbTestHost host{.console = [&](std::string_view text) { console += text; },
                   .readLine = [&]() -> std::optional<std::string> {
                     reads++;
                     return std::nullopt;
                   },
                   .programFolder = "",
                   .tempFolder = "",
                   .stickTest = "",
                   .clock = &clock,
                   .zone = [](const Time&) { return std::string("UTC"); }};
  EXPECT_EQ(usbTest({}, host), 1);
  EXPECT_TRUE(console.ends_with("\nNo USB disk is plugged in.\nPress Enter to close.\n"))
      << console;
  EXPECT_EQ(reads, 1);
}
#endif

TEST(UsbTestFiles, MakesARandomFile) {
  testing::TempDir dir;
  const std::string source = (dir.path() / "bm-usbtest.bin").string();
  const int64_t size = 9 * kMB + 123;  // the last piece is a short one
  ASSERT_FALSE(randomFile(source, size));
  const std::string made = ReadAll(source);
  ASSERT_EQ(static_cast<int64_t>(made.size()), size);
  // Random: the 4 MB block repeats, but is not zeros.
  EXPECT_EQ(made.substr(0, 4096), made.substr(4 * kMB, 4096));
  EXPECT_NE(made.substr(0, 4096), std::string(4096, '\0'));
  EXPECT_TRUE(randomFile((dir.path() / "no" / "such.bin").string(), 1));
}

TEST(UsbTestTime, RFC1123WithTheZonesName) {
  EXPECT_EQ(rfc1123(Time::FromCivil(2026, 12, 17, 4, 33, 17, 0, 3600), "CET"),
            "Thu, 17 Dec 2026 04:33:17 CET");
  EXPECT_EQ(rfc1123(Time::FromCivil(2027, 3, 1, 23, 5, 9, 0, -25200), "PDT"),
            "Mon, 01 Mar 2027 23:05:09 PDT");
}

}  // namespace
}  // namespace bm::app
