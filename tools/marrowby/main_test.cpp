// The built imaging tool as the program runs it: its command line, its lines
// and exit status, and the image it leaves.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/text.h"
#include "mrby/mrby.h"
#include "restore/layout.h"
#include "testing/image_fixtures.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "winsys/process.h"

namespace bm::marrowby {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
const std::string kTool = std::string(BM_BINARY_DIR) + "/bin/Marrowby.exe";
#else
const std::string kTool = std::string(BM_BINARY_DIR) + "/bin/marrowby";
#endif

std::vector<std::string> Lines(std::string_view out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string_view::npos) end = out.size();
    lines.emplace_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

winsys::RunResult RunTool(std::vector<std::string> args,
                          std::optional<std::vector<std::string>> env = std::nullopt) {
  return winsys::Run(
      Context::Background(),
      winsys::HiddenCmd({.program = kTool, .args = std::move(args), .extra_env = env}));
}

TEST(MarrowbyTool, AnyOtherCommandLineIsUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"capture-file"}, {"capture", "x.mrby"}, {"capture-file", "x.mrby", "more"}}) {
    auto r = RunTool(args);
    EXPECT_EQ(r.exit_code, 2u) << r.error.text();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: marrowby capture-file PATH"), std::string::npos) << r.err;
  }
}

#ifndef _WIN32

constexpr int64_t kMiB = 1 << 20;

// Writes bytes into a disk's data file at offset.
void PutBytes(const fs::path& data, int64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << "writing " << data;
}

// A simulated PC whose disk 0 is a sparse 64 MiB disk with a GPT written by
// sfdisk and C: on its second partition, and a stick folder E:\.
class MarrowbyOnASimulatedPC : public ::testing::Test {
 protected:
  void SetUp() override {
    pc_.AddDisk(0, {.Vendor = "Test",
                    .Product = "SSD 64",
                    .Serial = "T1",
                    .Bus = 17,
                    .Size = 64 * kMiB,
                    .Sector = 512});
    data_ = pc_.root() / "disks" / "0" / "data";
    const std::string table =
        "label: gpt\n"
        "start=2048, size=20480, type=U, name=\"EFI system partition\"\n"
        "start=22528, size=100352, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Basic "
        "data\"\n";
    auto r =
        winsys::Run(Context::Background(),
                    {.program = "/bin/sh",
                     .args = {"-c", "printf '%s' \"$1\" | sfdisk -q \"$0\"", data_.string(), table},
                     .extra_env = std::nullopt,
                     .hidden = false});
    ASSERT_TRUE(r.error.ok()) << r.error.text() << r.err;
    pc_.AddVolume({.GUID = "\\\\?\\Volume{00000000-0000-4000-8000-000000000001}\\",
                   .FS = "FAT32",
                   .Label = "SYSTEM",
                   .Paths = {},
                   .Extents = {{.Disk = 0, .Offset = 2048 * 512, .Length = 20480 * 512}},
                   .Image = ""});
    pc_.AddVolume({.GUID = "\\\\?\\Volume{00000000-0000-4000-8000-000000000002}\\",
                   .FS = "NTFS",
                   .Label = "Windows",
                   .Paths = {"C:\\"},
                   .Extents = {{.Disk = 0, .Offset = 22528 * 512, .Length = 100352 * 512}},
                   .Image = ""});
    // Data in the middle of C: and a little near the disk's end; the rest holes.
    Put(22528 * 512 + kMiB, mrby::testimage::Noise(3 * kMiB, 5));
    Put(60 * kMiB + 4096, mrby::testimage::Text(100000, 3));
    fs::create_directories(pc_.Host("E:\\bm-backup"));
  }

  void Put(int64_t offset, const std::vector<uint8_t>& bytes) const {
    PutBytes(data_, offset, bytes);
  }

  testing::SimPC pc_;
  fs::path data_;
};

TEST_F(MarrowbyOnASimulatedPC, CapturesTheSystemDiskWithItsHolesAsZeros) {
  auto r = RunTool({"capture-file", "E:\\bm-backup\\windows.mrby"});
  ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
  const fs::path image = pc_.Host("E:\\bm-backup\\windows.mrby");
  ASSERT_TRUE(fs::exists(image));
  EXPECT_FALSE(fs::exists(image.string() + ".part"));

  const auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines.front().starts_with("PHASE ")) << r.out;
  // Progress counts the written bytes only: the holes are never read.
  int64_t total = -1;
  for (const auto& l : lines)
    if (l.starts_with("PROGRESS ")) total = std::stoll(l.substr(l.rfind(' ') + 1));
  EXPECT_GE(total, 3 * kMiB + 100000);
  EXPECT_LT(total, 8 * kMiB);

  mrby::testimage::MemWriter disk;
  auto v = mrby::Verify(Context::Background(), image.string(), {.Open = mrby::WriteTo(&disk)});
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(lines.back(), fmt::format("OK {} {}", fs::file_size(image), crypto::Hex(v->SHA256)));
  disk.disk.resize(64 * kMiB);
  EXPECT_TRUE(disk.disk == testing::ReadFile(data_)) << "the image's disk differs from the data";
  EXPECT_GE(v->Trailer.ZeroBytes, 56 * kMiB);

  auto layout = restore::ParseLayout(v->Metadata);
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(layout->Disk.Size, 64 * kMiB);
  EXPECT_EQ(layout->Disk.PartitionStyle, "GPT");
  EXPECT_EQ(layout->Disk.Model, "Test SSD 64");
  ASSERT_EQ(layout->Partitions.size(), 2u);
  EXPECT_EQ(layout->Partitions[0].Name, "EFI system partition");
  EXPECT_EQ(layout->Partitions[0].FileSystem, "FAT32");
  EXPECT_EQ(layout->Partitions[1].Number, 2);
  EXPECT_EQ(layout->Partitions[1].Offset, 22528 * 512);
  EXPECT_EQ(layout->Partitions[1].Length, 100352 * 512);
  EXPECT_EQ(layout->Partitions[1].MountPaths, std::vector<std::string>{"C:\\"});
}

TEST_F(MarrowbyOnASimulatedPC, FailuresSayWhyAndLeaveNoImage) {
  struct Case {
    std::string path;
    std::vector<std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {"E:\\missing\\windows.mrby", {}, "ERROR creating E:\\missing\\windows.mrby"},
      {"E:\\bm-backup\\windows.mrby", {"BRINDLEMOOR_SIM="}, "ERROR this PC cannot be captured"},
  };
  for (const Case& c : cases) {
    auto r = RunTool({"capture-file", c.path}, c.env);
    EXPECT_EQ(r.exit_code, 1u) << r.out;
    const auto lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("PHASE ")) << r.out;
    EXPECT_TRUE(lines.back().starts_with(c.error)) << r.out;
    EXPECT_FALSE(fs::exists(pc_.Host(c.path)));
    EXPECT_FALSE(fs::exists(pc_.Host(c.path + ".part")));
  }
}

// Runs a program of the host, not hidden, and fails the test when it cannot start.
winsys::RunResult Witness(const std::string& program, std::vector<std::string> args) {
  if (!fs::exists(program)) ADD_FAILURE() << program << " is not installed (scripts/setup)";
  return winsys::Run(
      Context::Background(),
      {.program = program, .args = std::move(args), .extra_env = std::nullopt, .hidden = false});
}

// The lines of sgdisk's report on disk, the disk's own path replaced so that
// two disks' reports can be compared.
std::vector<std::string> GPTLines(const fs::path& disk, std::vector<std::string> args) {
  args.push_back(disk.string());
  auto r = Witness("/usr/sbin/sgdisk", args);
  EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
  std::vector<std::string> lines = Lines(r.out);
  for (std::string& line : lines)
    if (size_t at = line.find(disk.string()); at != std::string::npos)
      line.replace(at, disk.string().size(), "DISK");
  return lines;
}

// The report without the lines that hold skip.
std::vector<std::string> GPTReport(const fs::path& disk, const std::vector<std::string>& args,
                                   std::string_view skip) {
  std::vector<std::string> kept;
  for (const std::string& line : GPTLines(disk, args))
    if (line.find(skip) == std::string::npos) kept.push_back(line);
  return kept;
}

// What follows label on the report's line that begins with it.
std::string GPTValue(const fs::path& disk, const std::vector<std::string>& args,
                     std::string_view label) {
  for (const std::string& line : GPTLines(disk, args))
    if (line.starts_with(label)) return line.substr(label.size());
  ADD_FAILURE() << "no " << label << " in sgdisk's report on " << disk;
  return "";
}

TEST_F(MarrowbyOnASimulatedPC, TheCapturedDiskBecomesAVirtualDiskThatOthersReadAsTheSame) {
  auto r = RunTool({"capture-file", "E:\\bm-backup\\windows.mrby"});
  ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
  testing::TempDir dir;
  const fs::path vhdx = dir / "old.vhdx", raw = dir / "old.raw";
  auto made = Witness(std::string(BM_BINARY_DIR) + "/bin/mrbytool",
                      {"vhdx", pc_.Host("E:\\bm-backup\\windows.mrby").string(), vhdx.string()});
  ASSERT_EQ(made.exit_code, 0u) << made.out << made.err;

  // qemu-img reads the VHDX as the disk itself, but for its new identities:
  // the first difference is the GPT header in the second sector.
  auto whole = Witness("/usr/bin/qemu-img",
                       {"compare", "-f", "vhdx", "-F", "raw", vhdx.string(), data_.string()});
  EXPECT_EQ(whole.exit_code, 1u) << whole.out << whole.err;
  EXPECT_NE(whole.out.find("Content mismatch at offset 512!"), std::string::npos) << whole.out;
  auto converted = Witness("/usr/bin/qemu-img",
                           {"convert", "-f", "vhdx", "-O", "raw", vhdx.string(), raw.string()});
  ASSERT_EQ(converted.exit_code, 0u) << converted.err;
  ASSERT_EQ(fs::file_size(raw), static_cast<uintmax_t>(64 * kMiB));

  // With the two GPT areas (header and 32 sectors of entries at the start,
  // their copy at the end) taken from the disk, nothing else differs.
  const fs::path spliced = dir / "spliced.raw";
  {
    std::string bytes = testing::ReadFile(raw);
    const std::string disk = testing::ReadFile(data_);
    ASSERT_EQ(bytes.size(), disk.size());
    const size_t area = 33 * 512, end = bytes.size() - area;
    EXPECT_NE(bytes.substr(512, area), disk.substr(512, area)) << "the primary GPT was kept";
    EXPECT_NE(bytes.substr(end), disk.substr(end)) << "the backup GPT was kept";
    bytes.replace(512, area, disk.substr(512, area));
    bytes.replace(end, area, disk.substr(end));
    std::ofstream(spliced, std::ios::binary) << bytes;
  }
  auto rest = Witness("/usr/bin/qemu-img",
                      {"compare", "-f", "raw", "-F", "raw", spliced.string(), data_.string()});
  EXPECT_EQ(rest.exit_code, 0u) << rest.out << rest.err;
  EXPECT_NE(rest.out.find("Images are identical."), std::string::npos) << rest.out;

  // sgdisk sees the same table with new GUIDs, and nothing wrong with it.
  EXPECT_EQ(GPTReport(raw, {"-p"}, "Disk identifier (GUID)"),
            GPTReport(data_, {"-p"}, "Disk identifier (GUID)"));
  EXPECT_NE(GPTValue(raw, {"-p"}, "Disk identifier (GUID): "),
            GPTValue(data_, {"-p"}, "Disk identifier (GUID): "));
  for (const std::string n : {"1", "2"}) {
    const std::vector<std::string> info = {"-i", n};
    EXPECT_EQ(GPTReport(raw, info, "Partition unique GUID"),
              GPTReport(data_, info, "Partition unique GUID"))
        << "partition " << n;
    EXPECT_NE(GPTValue(raw, info, "Partition unique GUID: "),
              GPTValue(data_, info, "Partition unique GUID: "))
        << "partition " << n;
  }
  auto check = Witness("/usr/sbin/sgdisk", {"-v", raw.string()});
  EXPECT_EQ(check.exit_code, 0u) << check.out << check.err;
  EXPECT_NE(check.out.find("No problems found."), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("Problem"), std::string::npos) << check.out;
}

// A system disk of 200 GiB, nearly all of it free, has more 1 MiB pieces than
// one manifest record may list; data off the block boundaries early on makes
// the pieces of a chunk straddle the record's limit.
TEST(MarrowbyOnALargeDisk, ADiskOfMorePiecesThanOneRecordListsIsCapturedWhole) {
  constexpr int64_t kSize = int64_t{200} << 30;
  testing::SimPC pc;
  pc.AddDisk(0, {.Vendor = "Test",
                 .Product = "HDD 200",
                 .Serial = "T2",
                 .Bus = 11,
                 .Size = kSize,
                 .Sector = 512});
  pc.AddVolume({.GUID = "\\\\?\\Volume{00000000-0000-4000-8000-000000000003}\\",
                .FS = "NTFS",
                .Label = "Windows",
                .Paths = {"C:\\"},
                .Extents = {{.Disk = 0, .Offset = kMiB, .Length = kSize - 2 * kMiB}},
                .Image = ""});
  const fs::path data = pc.root() / "disks" / "0" / "data";
  PutBytes(data, (int64_t{1} << 30) + 512, mrby::testimage::Noise(2 * kMiB, 9));
  fs::create_directories(pc.Host("E:\\"));
  auto r = RunTool({"capture-file", "E:\\windows.mrby"});
  ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
  auto v = mrby::Verify(Context::Background(), pc.Host("E:\\windows.mrby").string());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Trailer.CapturedBytes, kSize);
  EXPECT_GE(v->Trailer.ZeroBytes, kSize - 3 * kMiB);
}

#else

TEST(MarrowbyTool, WithoutARawSystemDiskOrSnapshotItFailsClearly) {
  testing::TempDir dir;
  const std::string path = (dir / "windows.mrby").string();
  auto r = RunTool({"capture-file", path});
  const auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_TRUE(lines.front().starts_with("PHASE ")) << r.out;
  if (r.exit_code == 0u) GTEST_SKIP() << "this PC made the snapshot: not Wine";
  EXPECT_EQ(r.exit_code, 1u);
  // Wine's volumes lie on no disk that it can name (and it has no shadow
  // copy service behind them): the tool says which of the two stopped it.
  const std::string& last = lines.back();
  EXPECT_TRUE(last.starts_with("ERROR finding the system disk: ") ||
              last.starts_with("ERROR this PC cannot make a snapshot of its volumes"))
      << r.out;
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".part"));
}

#endif

}  // namespace
}  // namespace bm::marrowby
