#include "pe/restore.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "gpt/gpt.h"
#include "mrby/writer.h"
#include "testing/image_fixtures.h"
#include "testing/mem_disk.h"
#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "winsys/file.h"
#include "winsys/process.h"
#include "winsys/smbios.h"
#include "winsys/syserror.h"

namespace bm::pe {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::U8;

constexpr int64_t kMiB = 1 << 20;

// A disk in a plain file, which both builds can open.
class FileDisk : public io::ReadWriterAt {
 public:
  explicit FileDisk(winsys::File f) : f_(std::move(f)) {}
  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    auto n = f_.ReadAt(buf, offset);
    if (!n) return n.error();
    // A read cut off by the end of the file counts as a failure, so a caller does not take a
    // half-filled buffer for data.
    return *n == buf.size() ? Error{} : Error::New("short read");
  }
  Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override {
    return f_.WriteAt(bytes, offset);
  }

 private:
  winsys::File f_;
};

TEST(PeAlignedDisk, TakesOnlyWholeSectorsAndRefusesTheRestUntouched) {
  TempDir dir;
  const fs::path path = dir.Write("disk.img", std::string(8192, 'x'));
  auto f = winsys::File::Create(U8(path));  // emptied, then filled again below
  ASSERT_TRUE(f) << f.error().text();
  FileDisk file(std::move(*f));
  const std::vector<uint8_t> x(8192, 'x');
  // An Error is true when it holds a failure, so ASSERT_FALSE is the check for success here and in
  // the tests below.
  ASSERT_FALSE(file.WriteAt(x, 0));
  alignedDisk disk(file, 4096);
  // An empty error text stands for success. The refused cases break the rule in turn by the
  // length, by the offset, and by a length one byte too long at a good offset.
  struct Case {
    int64_t offset;
    size_t length;
    std::string error;
  } cases[] = {
      {4096, 4096, ""},
      {0, 0, ""},
      {0, 100, "write of 100 bytes at 0 is not in whole 4096-byte sectors"},
      {512, 4096, "write of 4096 bytes at 512 is not in whole 4096-byte sectors"},
      {4096, 4097, "write of 4097 bytes at 4096 is not in whole 4096-byte sectors"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes(c.length, 'y');
    EXPECT_EQ(disk.WriteAt(bytes, c.offset).text(), c.error) << c.offset << " " << c.length;
  }
  // Only the whole sector reached the file; reads pass through at any offset.
  EXPECT_EQ(ReadFile(path), std::string(4096, 'x') + std::string(4096, 'y'));
  std::vector<uint8_t> some(3);
  // Three bytes from 4095 take the last x of the first sector and two y of the second, a range
  // that WriteAt would refuse.
  ASSERT_FALSE(disk.ReadAt(some, 4095));
  EXPECT_EQ(std::string(some.begin(), some.end()), "xyy");
}

TEST(PeRestoreProgress, ShowsEachMultipleOfFiveOnceOnOneLine) {
  const std::string line = "\r  Putting back your Windows: ";
  struct Case {
    std::vector<int64_t> done;
    int64_t size;
    std::string want;
  } cases[] = {
      {{3, 5, 5, 9, 10}, 100, line + "5%  " + line + "10%  "},
      {{0, 12, 100}, 100, line + "0%  " + line + "100%  "},
      // Rounded down: 20.99 % is 20 %, 24.99 % is not yet 25 %.
      {{2099, 2499}, 10000, line + "20%  "},
      {{0, 5}, 0, ""},
      {{5}, -1, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    RestoreProgress progress(out);
    for (int64_t d : c.done) progress(d, c.size);
    EXPECT_EQ(out.str(), c.want) << c.size;
  }
  // The check before writing has its own words.
  std::ostringstream out;
  RestoreProgress checking(out, "Checking your backup");
  for (int64_t d : {4, 5, 7, 10}) checking(d, 100);
  EXPECT_EQ(out.str(), "\r  Checking your backup: 5%  \r  Checking your backup: 10%  ");
}

constexpr Guid kMSR = MustGuid("e3c9e316-0b5c-4db8-817d-f92df00215ae");
constexpr Guid kRecovery = MustGuid("de94bba4-06d1-4d40-a16a-bfd50179d6ac");

TEST(PeStartPartitions, NumbersOnlyTheUsedEntries) {
  // 2^21 sectors of 512 bytes are 2^30 bytes.
  const int64_t GiB = int64_t{1} << 21;  // in 512-byte sectors
  auto entry = [](Guid type, uint64_t first, uint64_t sectors) {
    gpt::Entry e;
    e.Type = type;
    e.First = first;
    // Last is the final sector itself, not the one after it: 1000 sectors from 100 end at 1099.
    e.Last = first + sectors - 1;
    return e;
  };
  const gpt::Entry unused{};
  struct Case {
    std::string name;
    std::vector<gpt::Entry> entries;
    std::optional<std::pair<int, int>> want;
  };
  // In the first case the reserved partition takes number 2, so Windows is 3, and its 200 GiB win
  // over the 50 GiB of number 5. In the second, array slots 2 and 5 become numbers 1 and 2. In the
  // third, both data partitions have 1000 sectors and the earlier one stays chosen.
  const std::vector<Case> cases = {
      {"the usual Windows disk",
       {entry(gpt::kEFISystem, 2048, 204800), entry(kMSR, 206848, 32768),
        entry(gpt::kBasicData, 239616, 200 * GiB), entry(kRecovery, 420000000, 1000000),
        entry(gpt::kBasicData, 421000000, 50 * GiB)},
       std::pair(1, 3)},
      {"empty slots are not counted",
       {unused, entry(gpt::kEFISystem, 2048, 2048), unused, unused,
        entry(gpt::kBasicData, 4096, 8192)},
       std::pair(1, 2)},
      {"the first of two equal basic data partitions, the first ESP",
       {entry(gpt::kBasicData, 100, 1000), entry(gpt::kEFISystem, 2000, 10),
        entry(gpt::kEFISystem, 3000, 10), entry(gpt::kBasicData, 4000, 1000)},
       std::pair(2, 1)},
      {"no EFI system partition", {entry(gpt::kBasicData, 100, 1000)}, std::nullopt},
      {"no basic data partition", {entry(gpt::kEFISystem, 100, 1000)}, std::nullopt},
  };
  for (const Case& c : cases) {
    gpt::Table table;
    table.Entries = c.entries;
    auto got = findStartPartitions(table);
    // Must stop the test on a mismatch, since the lines below read through c.want whenever got
    // holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->ESP, c.want->first) << c.name;
    EXPECT_EQ(got->Windows, c.want->second) << c.name;
  }
}

#ifndef _WIN32

// The file checksum of an image as the imaging tool reports it: the SHA-256
// of all but its last 32 bytes.
std::string Checksum(std::string_view image) {
  return crypto::Hex(crypto::Sha256::Of(image.substr(0, image.size() - 32)));
}

// Runs a shell command line; its output, or the test fails.
std::string Shell(const std::string& script, std::vector<std::string> args = {}) {
  // With sh -c, the first argument after the script becomes $0, so the caller's arguments start at
  // $1. Paths passed this way need no quoting inside the script text.
  args.insert(args.begin(), "sh");
  std::vector<std::string> all = {"-c", script};
  all.insert(all.end(), args.begin(), args.end());
  auto r = winsys::Run(Context::Background(),
                       {.program = "/bin/sh", .args = all, .extra_env = std::nullopt});
  // EXPECT lets the function go on and return what was printed, so a caller can still show it.
  EXPECT_TRUE(r.error.ok()) << script << ": " << r.error.text() << r.out << r.err;
  return r.out + r.err;
}

// Writes a GPT with sfdisk onto the disk file at path (made sparse first when
// missing).
void Partition(const fs::path& path, int64_t size, const std::string& table) {
  if (!fs::exists(path)) std::ofstream(path, std::ios::binary).flush();
  // Growing the file adds a hole that reads as zeros, so a disk of hundreds of gigabytes takes
  // hardly any room on a file system with sparse files.
  fs::resize_file(path, static_cast<uintmax_t>(size));
  // The table goes in as an argument of %s, so printf copies it unchanged instead of reading it as
  // a format.
  Shell("printf '%s' \"$2\" | sfdisk -q \"$1\"", {path.string(), table});
}

void PutBytes(const fs::path& path, int64_t offset, const std::vector<uint8_t>& bytes) {
  // Opening for reading as well as writing keeps the file's other bytes; opening for output alone
  // would empty it.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Ends this function but not the test that called it, as ASSERT macros do in a helper.
  ASSERT_TRUE(f.good()) << "writing " << path;
}

std::string Bytes(const fs::path& path, int64_t offset, int64_t length) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(offset);
  // Filled with zeros first, so a range past the end of the file comes back as zeros rather than
  // as a shorter string.
  std::string out(static_cast<size_t>(length), '\0');
  f.read(out.data(), length);
  return out;
}

// The simulated PC as the program sees it, with each request to read a
// disk's partition table again shown to the test as it is sent, and answered
// as the test says.
class RereadSystem final : public windisk::System {
 public:
  std::function<void(std::string_view device)> onReread = [](std::string_view) {};
  uint32_t answer = 0;  // the system's error code for it; 0 for success

  Result<std::unique_ptr<windisk::Device>> Open(std::string_view path, uint32_t access) override {
    auto device = pc_.Open(path, access);
    if (!device) return device;
    return std::unique_ptr<windisk::Device>(
        std::make_unique<Noted>(*this, std::string(path), std::move(*device)));
  }
  std::vector<std::string> VolumeNames() override { return pc_.VolumeNames(); }
  Result<std::vector<std::string>> MountPaths(std::string_view volume) override {
    return pc_.MountPaths(volume);
  }
  Result<std::pair<std::string, std::string>> Information(std::string_view root) override {
    return pc_.Information(root);
  }
  Result<std::string> PathRoot(std::string_view path) override { return pc_.PathRoot(path); }
  Result<std::string> NameOfMountPoint(std::string_view root) override {
    return pc_.NameOfMountPoint(root);
  }
  Result<std::string> WindowsDirectory() override { return pc_.WindowsDirectory(); }
  Result<std::string> ProgramPath() override { return pc_.ProgramPath(); }
  uint32_t LogicalDrives() override { return pc_.LogicalDrives(); }
  bool Exists(std::string_view path) override { return pc_.Exists(path); }
  uint32_t FindFile(std::string_view path) override { return pc_.FindFile(path); }

 private:
  class Noted final : public windisk::Device {
   public:
    Noted(RereadSystem& sys, std::string path, std::unique_ptr<windisk::Device> device)
        : sys_(sys), path_(std::move(path)), device_(std::move(device)) {}
    windisk::CallResult Control(uint32_t code, std::span<const uint8_t> input,
                                std::span<uint8_t> out) override {
      if (code == windisk::kDiskUpdateProperties) {
        sys_.onReread(path_);
        if (sys_.answer != 0) return {.Returned = 0, .Code = sys_.answer};
      }
      return device_->Control(code, input, out);
    }

   private:
    RereadSystem& sys_;
    std::string path_;
    std::unique_ptr<windisk::Device> device_;
  };

  windisk::System& pc_ = windisk::DefaultSystem();
};

winsys::sim::Disk SimDisk(std::string product, int64_t size) {
  winsys::sim::Disk d;
  d.Product = std::move(product);
  // Built from the member, because product has already been moved from. Disks with different
  // product names get different serials.
  d.Serial = "S-" + d.Product;
  d.Bus = 17;
  d.Size = size;
  return d;
}

// EFI system (1 MiB), Microsoft reserved, basic data (the largest), recovery
// and a smaller basic data partition, on a 64 MiB disk.
const std::string kWindowsTable =
    "label: gpt\n"
    "start=2048, size=2048, type=U, name=\"EFI system partition\"\n"
    "start=4096, size=2048, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n"
    "start=8192, size=81920, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Basic data\"\n"
    "start=90112, size=4096, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC\n"
    "start=94208, size=20480, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";

// A simulated PC with its firmware identity and a stick whose bm-backup
// folder is on a drive letter.
class PeRestoreOnASimulatedPC : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SimPC::MakeStandard(pc_);
    pc_.Save();
    me_ = winsys::SMBIOSSystem();
    // Backups without any identity are accepted too, so with an empty UUID the cases for this PC
    // would prove less than they seem to.
    ASSERT_FALSE(me_.UUID.empty());
  }

  // backup.json on drive letter, naming file.
  std::string WriteBackup(char letter, const std::string& file, const uploadapi::BMMachine& machine,
                          const std::string& windows = "", Time made = mrby::testimage::kFinished) {
    uploadapi::backupInfo info;
    info.File = file;
    info.Machine = machine;
    // What the imaging tool reports of the image, when it is there.
    const fs::path image = pc_.Host("D:\\bm-backup\\" + file);
    if (letter == 'D' && fs::is_regular_file(image)) {
      const std::string bytes = ReadFile(image);
      info.Size = static_cast<int64_t>(bytes.size());
      info.SHA256 = Checksum(bytes);
    }
    info.Windows = windows;
    info.Made = made;
    const std::string path = std::string(1, letter) + ":\\bm-backup\\backup.json";
    pc_.WriteFile(path, json::EncodeIndent(info));
    return path;
  }
  uploadapi::BMMachine Me() const { return {.UUID = me_.UUID, .Serial = me_.Serial}; }

  // The bytes of disk number n.
  fs::path Data(int n) const { return pc_.root() / "disks" / std::to_string(n) / "data"; }
  void AddDisk(int n, int64_t size) const {
    pc_.AddDisk(n, SimDisk("Disk " + std::to_string(n), size));
  }

  // Runs pe-restore; (exit code, console text).
  std::pair<int, std::string> Restore(const std::string& backup_json, int disk,
                                      windisk::System& sys = windisk::DefaultSystem()) {
    std::ostringstream out;
    const int code = peRestore(Context::Background(), backup_json, disk, U8(batch_), out, sys);
    return {code, out.str()};
  }

  testing::SimPC pc_;
  winsys::SysInfo me_;
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in order of
  // declaration.
  fs::path batch_ = dir_ / "restore.cmd";
};

TEST_F(PeRestoreOnASimulatedPC, FindsTheFirstDriveWithAnImageNamed) {
  EXPECT_FALSE(findBackup());
  // Text that does not parse must not end the search: the backup on E: is still found behind it.
  pc_.WriteFile("C:\\bm-backup\\backup.json", "{not json");
  WriteBackup('E', "e.mrby", Me());
  auto found = findBackup();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, "E:\\bm-backup\\backup.json");
  WriteBackup('C', "", Me());  // no image named: passed over
  // Now D: and E: both hold a usable backup, and the earlier letter has to win.
  WriteBackup('D', "d.mrby", Me());
  found = findBackup();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, "D:\\bm-backup\\backup.json");
  EXPECT_EQ(found->Info.File, "d.mrby");
}

// The zone of the C library's local time while the object lives.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& tz) {
    env_.emplace("TZ", tz);
    tzset();
  }
  ~ScopedZone() {
    // The variable has to be put back before tzset reads it again. A plain member would be
    // destroyed after this body, too late for the call, which is why env_ is an optional that can
    // be emptied here.
    env_.reset();
    tzset();
  }

 private:
  std::optional<testing::ScopedEnv> env_;
};

TEST_F(PeRestoreOnASimulatedPC, HasBackupReportsOnlyABackupOfThisPCOnItsStick) {
  // Three hours east of UTC: late on 17 December UTC is the 18th there.
  ScopedZone zone("XYZ-3");
  // 22:30 plus three hours is 01:30 of the next day, so the expected text carries the later day.
  const Time made = Time::FromCivil(2026, 12, 17, 22, 30, 0);
  const fs::path target = dir_ / "target.json";
  auto write_target = [&](const uploadapi::BMMachine& m) {
    uploadapi::BMTarget t;
    t.Machine = m;
    // The temporary stream closes at the end of the statement, so the file is complete before
    // peHasBackup reads it.
    std::ofstream(target) << json::Encode(t);
  };
  const uploadapi::BMMachine other{.UUID = "00000000-1111-2222-3333-444444444444",
                                   .Serial = "OTHER"};
  // The parentheses of the name given to WriteBackup come out as spaces, hence two spaces before
  // 22H2 and one before the comma.
  const std::string lines =
      "set BACKUP=D:\\bm-backup\\backup.json\r\n"
      "set BACKUPWHAT=Windows 10 Pro  22H2 , copied 2026-12-18\r\n";
  struct Case {
    std::string name;
    // No value means that the file is not written at all, unlike an empty machine, which is
    // written without identities.
    std::optional<uploadapi::BMMachine> target, backup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"both this PC's", Me(), Me(), lines},
      {"a stick without identities", uploadapi::BMMachine{}, uploadapi::BMMachine{}, lines},
      {"the stick of another PC", other, Me(), ""},
      {"the backup of another PC", Me(), other, ""},
      {"no target record", std::nullopt, Me(), ""},
      {"no backup", Me(), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(pc_.root() / "drives" / "D");
    fs::remove(target);
    if (c.target) write_target(*c.target);
    if (c.backup) WriteBackup('D', "windows.mrby", *c.backup, "Windows 10 Pro (22H2)", made);
    // Old content shows that the batch file is replaced even when there is nothing to report.
    std::ofstream(batch_) << "set OLD=1\r\n";
    EXPECT_EQ(peHasBackup(U8(target), U8(batch_)), 0) << c.name;
    EXPECT_EQ(ReadFile(batch_), c.want) << c.name;
  }
  // Only a batch file that cannot be written fails.
  EXPECT_EQ(peHasBackup(U8(target), U8(dir_ / "gone" / "x.cmd")), 1);
}

TEST_F(PeRestoreOnASimulatedPC, FailuresSayWhyWriteNoBatchFileAndEndWithOne) {
  using mrby::testimage::Builder;
  const std::string json = "D:\\bm-backup\\backup.json";
  // The layout gives no logical sector size, so restore works with sectors of 512 bytes.
  const std::string gpt_1mib = R"({"disk":{"size":1048576,"partitionStyle":"RAW"}})";
  auto image = [&](const std::string& bytes) {
    pc_.WriteFile("D:\\bm-backup\\windows.mrby", bytes);
    WriteBackup('D', "windows.mrby", Me());
  };
  auto sound = [&] {
    // The noise at offset 0 would show up in the check of disk 1 at the end of each case if an
    // image were written too early.
    Builder b(2, gpt_1mib);
    (void)b.w.Raw(0, mrby::testimage::Noise(4096));
    image(b.Finish());
  };
  AddDisk(1, kMiB);
  // One block of 4096 bytes less than the image needs: 1044480 bytes, shown as 1020 KB in the
  // message.
  AddDisk(2, kMiB - 4096);
  AddDisk(3, kMiB);
  fs::remove(Data(3));  // the device answers, but cannot be opened
  struct Case {
    std::string name;
    std::function<void()> setup;
    int disk;
    std::string want;  // the message, or its start when it ends in "…"
  };
  const uploadapi::BMMachine other{.UUID = "00000000-1111-2222-3333-444444444444", .Serial = "X"};
  // The cases follow the order of the checks in restore. Each gets past the earlier checks and
  // fails at its own, so moving a check in restore can change which message a case sees.
  const std::vector<Case> cases = {
      {"no backup.json", [] {}, 1, "The copy could not be read: …"},
      {"backup.json not JSON", [&] { pc_.WriteFile(json, "{\"file\": "); }, 1,
       "The copy's description is damaged: …"},
      {"a backup of another PC",
       [&] {
         // Writes a good image and description first; the next line then replaces just
         // backup.json, leaving the identity as the one thing wrong.
         sound();
         WriteBackup('D', "windows.mrby", other);
       },
       1, "this stick was made for another computer: make a stick for this one on its own page"},
      {"an image named outside its folder",
       [&] {
         sound();
         WriteBackup('D', "..\\windows.mrby", Me());
       },
       1,
       "The copy's description is damaged: the image's name \"..\\\\windows.mrby\" is not a file "
       "name"},
      {"no image", [&] { WriteBackup('D', "windows.mrby", Me()); }, 1,
       "The copy could not be read: …"},
      {"no layout in the image", [&] { image(Builder(2, "{}").Finish()); }, 1,
       "The copy's disk layout could not be read: …"},
      {"a disk that does not exist", sound, 9, "Disk 9 could not be read: …"},
      {"a smaller disk", sound, 2,
       "This disk (1020 KB) is smaller than the one the copy came from (1 MB)."},
      {"a disk that cannot be opened", sound, 3, "Disk 3 could not be opened: …"},
      {"a record not in whole sectors",
       [&] {
         // 100 bytes are less than a sector, so alignedDisk refuses the record before a byte
         // reaches the disk, and disk 1 still reads as zeros.
         Builder b(2, gpt_1mib);
         (void)b.w.Raw(0, mrby::testimage::Noise(100));
         image(b.Finish());
       },
       1,
       "The copy could not be put back: writing disk offset 0: write of 100 bytes at 0 is not in "
       "whole 512-byte sectors"},
  };
  for (const Case& c : cases) {
    // Takes away the image and backup.json of the case before, as some setups write one of them or
    // neither.
    fs::remove_all(pc_.root() / "drives" / "D");
    fs::remove(batch_);
    c.setup();
    auto [code, out] = Restore(json, c.disk);
    EXPECT_EQ(code, 1) << c.name;
    // Writing the image ends its progress line first.
    if (out.starts_with("\n\n")) out.erase(0, 1);
    ASSERT_TRUE(out.starts_with("\n  ") && out.ends_with("\n")) << c.name << ": " << out;
    // Skips the line end and the two spaces in front of the last message; the next line drops its
    // closing line end.
    std::string message = out.substr(out.rfind("\n  ") + 3);
    message.pop_back();
    // The ellipsis is three bytes in UTF-8, so cutting three bytes leaves the fixed start. The
    // message must also be longer than want, so that some detail follows that start.
    if (c.want.ends_with("…"))
      EXPECT_TRUE(message.starts_with(c.want.substr(0, c.want.size() - 3)) &&
                  message.size() > c.want.size())
          << c.name << ": " << message;
    else
      EXPECT_EQ(message, c.want) << c.name;
    EXPECT_FALSE(fs::exists(batch_)) << c.name;
    EXPECT_EQ(Bytes(Data(1), 0, 4096), std::string(4096, '\0')) << c.name << ": disk 1 written";
  }
}

TEST_F(PeRestoreOnASimulatedPC, ADamagedImageIsNotWrittenAtAll) {
  mrby::testimage::Builder b(2, R"({"disk":{"size":16777216,"partitionStyle":"GPT"}})");
  const auto first = mrby::testimage::Noise(kMiB, 1), second = mrby::testimage::Text(kMiB, 2);
  ASSERT_FALSE(b.w.Raw(0, first));
  ASSERT_FALSE(b.w.Compressed(kMiB, second));
  const int64_t bad_at = b.Pos();
  auto third = mrby::RawRecord(2 * kMiB, mrby::testimage::Noise(kMiB, 3));
  ASSERT_TRUE(third);
  third->Header.Crc ^= 1;
  ASSERT_FALSE(b.w.Write(*third));
  pc_.WriteFile("D:\\bm-backup\\windows.mrby", b.Finish());
  const std::string json = WriteBackup('D', "windows.mrby", Me());
  AddDisk(1, 16 * kMiB);

  auto [code, out] = Restore(json, 1);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, fmt::format("\n\n  The copy could not be put back: image is corrupt: CRC mismatch "
                             "for disk offset {} (record at byte {})\n",
                             2 * kMiB, bad_at));
  EXPECT_FALSE(fs::exists(batch_));
  // The sound records before the damaged one are not written either.
  EXPECT_EQ(Bytes(Data(1), 0, 3 * kMiB), std::string(3 * kMiB, '\0'));
}

TEST_F(PeRestoreOnASimulatedPC, AnMBRDiskIsRestoredWithAnEmptyBatchFile) {
  const fs::path original = dir_ / "mbr.img";
  std::ofstream(original, std::ios::binary).flush();
  fs::resize_file(original, 8 * kMiB);
  Shell("printf 'label: dos\\nstart=2048, type=7\\n' | sfdisk -q \"$1\"", {original.string()});
  PutBytes(original, 2 * kMiB, mrby::testimage::Noise(kMiB, 9));
  mrby::MakeOptions options;
  options.Threads = 2;
  fs::create_directories(pc_.Host("D:\\bm-backup"));
  Error made = mrby::MakeImage(Context::Background(), U8(original),
                               U8(pc_.Host("D:\\bm-backup\\windows.mrby")), options);
  ASSERT_FALSE(made) << made.text();
  const std::string json = WriteBackup('D', "windows.mrby", Me());
  AddDisk(1, 16 * kMiB);
  std::ofstream(batch_) << "set ESP=9\r\n";
  RereadSystem sys;
  std::vector<std::string> reread;  // the device asked, and its table then
  sys.onReread = [&](std::string_view device) {
    reread.push_back(std::string(device) + " " + Bytes(Data(1), 510, 2));
  };
  auto [code, out] = Restore(json, 1, sys);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(ReadFile(batch_), "");
  EXPECT_EQ(Bytes(Data(1), 0, 8 * kMiB), ReadFile(original));
  EXPECT_TRUE(out.ends_with("\r  Putting back your Windows: 100%  \n")) << out;
  EXPECT_EQ(reread, std::vector<std::string>{"\\\\.\\PhysicalDrive1 \x55\xaa"});

  // When Windows cannot be made to read the table, the scripts must not go on
  // with partitions it does not know of.
  fs::remove(batch_);
  sys.answer = EACCES;
  auto [refused, said] = Restore(json, 1, sys);
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(said.ends_with(
      "\n  The copy was put back, but Windows did not take up the disk's new partitions: " +
      winsys::SystemMessage(EACCES) + "\n"))
      << said;
  EXPECT_FALSE(fs::exists(batch_));
}

// Sectors of 512 bytes of the 256 GB disk.
constexpr int64_t kOldDisk = 256060514304, kLargerDisk = 512110190592, kSmallerDisk = 240057409536;

TEST_F(PeRestoreOnASimulatedPC, TheTableOfASmallerDiskIsFittedToALargerOne) {
  // The old disk: EFI system 100 MiB, reserved, Windows 200 GiB, recovery,
  // data. Only its two table copies hold anything; the image stores them.
  const fs::path original = dir_ / "old.img";
  Partition(original, kOldDisk,
            "label: gpt\n"
            "size=100MiB, type=U\n"
            "size=16MiB, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n"
            "size=200GiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
            "size=1GiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC\n"
            "size=30GiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n");
  mrby::testimage::Builder b(
      2, fmt::format(R"({{"disk":{{"size":{},"logicalSectorSize":512,"partitionStyle":"GPT"}}}})",
                     kOldDisk));
  const std::string head = Bytes(original, 0, kMiB), tail = Bytes(original, kOldDisk - kMiB, kMiB);
  ASSERT_FALSE(b.w.Data(0, mrby::testimage::Bytes(head)));
  ASSERT_FALSE(b.w.Data(kOldDisk - kMiB, mrby::testimage::Bytes(tail)));
  pc_.WriteFile("D:\\bm-backup\\windows.mrby", b.Finish());
  const std::string json = WriteBackup('D', "windows.mrby", Me());

  RereadSystem sys;
  std::vector<std::string> reread;  // the device asked, and its last sector then
  sys.onReread = [&](std::string_view device) {
    reread.push_back(std::string(device) + " " + Bytes(Data(2), kLargerDisk - 512, 8));
  };
  AddDisk(1, kSmallerDisk);
  auto [refused, said] = Restore(json, 1, sys);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(said,
            "\n  This disk (223.6 GB) is smaller than the one the copy came from (238.5 GB).\n");
  EXPECT_EQ(Bytes(Data(1), 0, kMiB), std::string(kMiB, '\0'));
  EXPECT_FALSE(fs::exists(batch_));

  EXPECT_TRUE(reread.empty());  // nothing was written

  AddDisk(2, kLargerDisk);
  auto [code, out] = Restore(json, 2, sys);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(ReadFile(batch_), "set ESP=1\r\nset WINPART=3\r\n");
  // Asked once, when the fitted table's backup copy had reached the disk.
  EXPECT_EQ(reread, std::vector<std::string>{"\\\\.\\PhysicalDrive2 EFI PART"});
  // The backup header now lies in the larger disk's last sector.
  EXPECT_EQ(Bytes(Data(2), kLargerDisk - 512, 8), "EFI PART");
  const std::string report = Shell("sgdisk -v \"$1\"", {Data(2).string()});
  EXPECT_NE(report.find("No problems found"), std::string::npos) << report;
}

// The imaging tool's own image of a simulated PC's system disk, put back.
class PeRestoreOfTheImagingToolsImage : public ::testing::Test {
 protected:
  void SetUp() override {
    pc_.AddDisk(
        0, {.Vendor = "Test", .Product = "SSD 64", .Serial = "T1", .Bus = 17, .Size = 64 * kMiB});
    Partition(Data(0), 64 * kMiB, kWindowsTable);
    pc_.AddVolume({.GUID = "\\\\?\\Volume{00000000-0000-4000-8000-000000000001}\\",
                   .FS = "FAT32",
                   .Label = "SYSTEM",
                   .Paths = {},
                   .Extents = {{.Disk = 0, .Offset = 2048 * 512, .Length = 2048 * 512}},
                   .Image = ""});
    pc_.AddVolume({.GUID = "\\\\?\\Volume{00000000-0000-4000-8000-000000000002}\\",
                   .FS = "NTFS",
                   .Label = "Windows",
                   .Paths = {"C:\\"},
                   .Extents = {{.Disk = 0, .Offset = 8192 * 512, .Length = 81920 * 512}},
                   .Image = ""});
    PutBytes(Data(0), 2048 * 512 + 4096, mrby::testimage::Text(100000, 1));
    PutBytes(Data(0), 8192 * 512 + kMiB, mrby::testimage::Noise(3 * kMiB, 2));
    PutBytes(Data(0), 94208 * 512 + 512, mrby::testimage::Noise(70000, 3));
    fs::create_directories(pc_.Host("E:\\bm-backup"));
    auto r = winsys::Run(Context::Background(),
                         winsys::HiddenCmd({.program = std::string(BM_BINARY_DIR) + "/bin/marrowby",
                                            .args = {"capture-file", "E:\\bm-backup\\windows.mrby"},
                                            .extra_env = std::nullopt}));
    ASSERT_EQ(r.exit_code, 0u) << r.error.text() << r.out << r.err;
    // A backup made without the PC's identity fits this PC.
    const std::string image = ReadFile(pc_.Host("E:\\bm-backup\\windows.mrby"));
    pc_.WriteFile(json_, fmt::format(R"({{"file":"windows.mrby","size":{},"sha256":"{}",)"
                                     R"("machine":{{}},"made":"2026-12-17T04:33:17Z"}})",
                                     image.size(), Checksum(image)));
  }

  fs::path Data(int n) const { return pc_.root() / "disks" / std::to_string(n) / "data"; }

  testing::SimPC pc_;
  TempDir dir_;
  const std::string json_ = "E:\\bm-backup\\backup.json";
};

TEST_F(PeRestoreOfTheImagingToolsImage, OntoADiskOfTheSameSizeGivesTheSameBytes) {
  pc_.AddDisk(1, SimDisk("Same", 64 * kMiB));
  // Partition 3 spans 4 to 44 MiB and the source has data there from 5 to 8 MiB, so these old
  // bytes at 40 MiB must be overwritten with zeros for the disks to compare equal.
  PutBytes(Data(1), 40 * kMiB, mrby::testimage::Noise(kMiB, 7));  // old bytes, in a hole
  std::ostringstream out;
  ASSERT_EQ(peRestore(Context::Background(), json_, 1, U8(dir_ / "r.cmd"), out), 0) << out.str();
  EXPECT_EQ(ReadFile(dir_ / "r.cmd"), "set ESP=1\r\nset WINPART=3\r\n");
  // cmp exits with a failure on the first difference or on unequal lengths, and Shell turns that
  // into a test failure.
  Shell("cmp \"$1\" \"$2\"", {Data(0).string(), Data(1).string()});
}

TEST_F(PeRestoreOfTheImagingToolsImage, OntoALargerDiskEveryPartitionIsTheSame) {
  const int64_t size = 128 * kMiB;
  pc_.AddDisk(1, SimDisk("Larger", size));
  std::ostringstream out;
  ASSERT_EQ(peRestore(Context::Background(), json_, 1, U8(dir_ / "r.cmd"), out), 0) << out.str();
  EXPECT_EQ(ReadFile(dir_ / "r.cmd"), "set ESP=1\r\nset WINPART=3\r\n");
  // A small image reports only its end, once checked and once written.
  EXPECT_EQ(out.str(), "\r  Checking your backup: 100%  \n\r  Putting back your Windows: 100%  \n");

  const std::string report = Shell("sgdisk -v \"$1\"", {Data(1).string()});
  EXPECT_NE(report.find("No problems found"), std::string::npos) << report;
  EXPECT_EQ(testing::ReadFile(Data(1)).substr(size - 512, 8), "EFI PART");
  // Each partition's bytes, as sfdisk lists them on the restored disk.
  const std::string dump = Shell("sfdisk -d \"$1\"", {Data(1).string()});
  int partitions = 0;
  for (size_t at = dump.find("start="); at != std::string::npos; at = dump.find("start=", at + 1)) {
    const int64_t start = std::stoll(dump.substr(at + 6)) * 512;
    const int64_t length = std::stoll(dump.substr(dump.find("size=", at) + 5)) * 512;
    Shell("cmp -n \"$3\" -i \"$4:$4\" \"$1\" \"$2\"",
          {Data(0).string(), Data(1).string(), std::to_string(length), std::to_string(start)});
    partitions++;
  }
  EXPECT_EQ(partitions, 5) << dump;
}

#endif

}  // namespace
}  // namespace bm::pe
