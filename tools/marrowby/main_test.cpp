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
    std::fstream f(data_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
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
