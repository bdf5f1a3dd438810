/*
 * Tests the conversion on several levels. Crafted images from mrby::ImageWriter go through Convert
 * and exercise metadata, errors, progress and clean-up, with the folder listing showing what files
 * are left. freshIDs runs alone on small in-memory disks, whose bytes are compared before and
 * after. The FromMrbyRawDisk fixture makes raw disk files, images them with mrby::MakeImage,
 * converts them and has qemu-img turn the VHDX back into a raw disk for comparison; these tests
 * are skipped where sgdisk or qemu-img is missing.
 */
#include "vhdx/from_mrby.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/json.h"
#include "mrby/format.h"
#include "mrby/writer.h"
#include "testing/mem_disk.h"
#include "testing/temp_dir.h"
#include "winsys/file.h"

namespace bm::vhdx {
namespace {

namespace fs = std::filesystem;

// A view, not a copy: the string must outlive the span, and a temporary lives only to the end of
// its full expression.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The names in a folder, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A fixed finishing time keeps the images the same from run to run.
const Time kFinished = Time::FromUnix(1797000000);

struct Content {
  int64_t offset;
  std::string bytes;
};

// A version-1 image with this metadata and one raw record per content.
std::string CraftImage(std::string_view metadata, const std::vector<Content>& contents) {
  // The writer appends to file through CollectInto, so file is complete only after Finish. An
  // error is reported by EXPECT and the string returned all the same.
  std::string file;
  mrby::ImageWriter w(mrby::CollectInto(file));
  EXPECT_EQ(w.Begin(1, metadata).text(), "");
  for (const auto& c : contents) EXPECT_EQ(w.Raw(c.offset, Bytes(c.bytes)).text(), "");
  EXPECT_EQ(w.Finish(kFinished).text(), "");
  return file;
}

// Runs FromMrbyNewIDs on an image file as a caller would: it opens the file, passes its true size
// and keeps the handle until the call is over. An image that can't be opened comes back as an
// ordinary error.
Result<mrby::VerifyResult> Convert(const fs::path& image, const fs::path& target,
                                   const mrby::Progress& progress = {},
                                   const Context& ctx = Context::Background()) {
  auto source = winsys::File::Open(image.string());
  if (!source) return source.error();
  return FromMrbyNewIDs(ctx, *source, static_cast<int64_t>(fs::file_size(image)), target.string(),
                        progress);
}

// A little-endian 32-bit number of a file.
uint32_t Load32(const std::string& file, size_t at) { return le::Load<uint32_t>(Bytes(file), at); }

// Where the VHDX metadata region keeps the sector sizes.
constexpr size_t kLogicalSectorItem = (2 << 20) + 65536 + 3 * 64;
// With 2 MiB = 2097152 the two items lie at file offsets 2162880 and 2162944, 64 bytes apart.
constexpr size_t kPhysicalSectorItem = (2 << 20) + 65536 + 4 * 64;

TEST(FromMrby, SectorSizesFromTheMetadata) {
  // The numbers are those expected in the file. A missing or zero logical size becomes 512; a
  // missing physical size becomes 4096, and so does 1024, which the conversion passes on to the
  // Writer unchanged.
  struct Case {
    const char* disk;
    uint32_t logical, physical;
  } cases[] = {
      {R"({"size": 4194304})", 512, 4096},
      {R"({"size": 4194304, "logicalSectorSize": 0, "physicalSectorSize": 512})", 512, 512},
      {R"({"size": 4194304, "logicalSectorSize": 4096, "physicalSectorSize": 4096})", 4096, 4096},
      {R"({"size": 4194304, "logicalSectorSize": 512, "physicalSectorSize": 1024})", 512, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk);
    testing::TempDir dir;
    auto image = dir.Write("disk.mrby", CraftImage(std::string(R"({"disk": )") + c.disk + "}",
                                                   {{4096, std::string(4096, 'x')}}));
    auto result = Convert(image, dir / "disk.vhdx");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"disk.mrby", "disk.vhdx"}));
    const std::string vhdx = testing::ReadFile(dir / "disk.vhdx");
    // Stops before Load32 could read past the end of a short file.
    ASSERT_GT(vhdx.size(), kPhysicalSectorItem + 4);
    EXPECT_EQ(Load32(vhdx, kLogicalSectorItem), c.logical);
    EXPECT_EQ(Load32(vhdx, kPhysicalSectorItem), c.physical);
  }
}

// Every failure leaves the folder as it was: no working file, no target.
TEST(FromMrby, FailuresLeaveNoFile) {
  const std::string good = R"({"disk": {"size": 4194304}})";
  std::string damaged =
      CraftImage(good, {{0, std::string(4096, 'a')}, {8192, std::string(4096, 'b')}});
  // A byte of the second record's payload: the first record is written by then.
  const size_t second_payload = 16 + good.size() + 32 + 4096 + 32;
  // Turns one 'b' into 'B'. With the 27 characters of good, the payload starts at 16 + 27 + 32 +
  // 4096 + 32 = 4203, and the expected message names byte 4171, where the record itself begins, 32
  // bytes earlier.
  damaged[second_payload + 100] ^= 0x20;
  struct Case {
    const char* name;
    std::string image;
    std::string error;
  } cases[] = {
      {"damaged", damaged,
       fmt::format("image is corrupt: CRC mismatch for disk offset 8192 (record at byte {})",
                   second_payload - 32)},
      {"no disk size", CraftImage(R"({"computer": "PC"})", {}),
       "the image does not record the disk size"},
      {"negative disk size", CraftImage(R"({"disk": {"size": -4096}})", {}),
       "the image does not record the disk size"},
      {"size not a multiple of the sector size", CraftImage(R"({"disk": {"size": 1000}})", {}),
       "vhdx: invalid disk size 1000"},
      {"sector size not supported",
       CraftImage(R"({"disk": {"size": 4194304, "logicalSectorSize": 1024}})", {}),
       "vhdx: logical sector size 1024 not supported"},
      {"written past the disk", CraftImage(good, {{4194300, std::string(5, 'z')}}),
       "writing disk offset 4194300: vhdx: write at 4194300+5 is outside the 4194304-byte disk"},
      {"written at the last disk offset", CraftImage(good, {{INT64_MAX, "z"}}),
       "writing disk offset 9223372036854775807: vhdx: write at 9223372036854775807+1 is outside "
       "the 4194304-byte disk"},
      {"manifest piece after one ending at 2^63",
       [&] {
         std::string file;
         mrby::ImageWriter w(mrby::CollectInto(file));
         EXPECT_EQ(w.Begin(2, good).text(), "");
         // The first piece ends at 2^63, one more than int64_t holds. If that end wrapped to a
         // negative number, offset 0 would seem to follow it in order; the expected error shows
         // that it must not.
         const std::vector<mrby::Piece> pieces = {{INT64_MAX, 1, false, {}}, {0, 1, false, {}}};
         EXPECT_EQ(w.Manifest(pieces).text(), "");
         EXPECT_EQ(w.Finish(kFinished).text(), "");
         return file;
       }(),
       "image is corrupt: bad manifest entry at disk offset 0"},
      {"full image with a parent",
       CraftImage(R"({"parent": {"id": "a", "sha256": "b"}, "disk": {"size": 4194304}})", {}),
       "image is corrupt: a full image cannot have a parent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto image = dir.Write("disk.mrby", c.image);
    auto result = Convert(image, dir / "disk.vhdx");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"disk.mrby"});
  }
}

TEST(FromMrby, MetadataOfAnotherShape) {
  for (const char* metadata : {R"({"disk": {"size": "4 MiB"}})", R"({"disk": [4194304]})",
                               // Sector sizes are 32-bit: this one must not pass for 512.
                               R"({"disk": {"size": 4194304, "logicalSectorSize": 4294967808}})",
                               R"({"disk": {"size": 4194304, "physicalSectorSize": -512}})"}) {
    SCOPED_TRACE(metadata);
    testing::TempDir dir;
    auto image = dir.Write("disk.mrby", CraftImage(metadata, {}));
    auto result = Convert(image, dir / "disk.vhdx");
    ASSERT_FALSE(result);
    const std::string& text = result.error().text();
    EXPECT_EQ(text.rfind("image metadata: json: ", 0), 0u) << text;
    // The wrapped error must still give its cause, whose text is the same without the prefix.
    EXPECT_EQ(result.error().Unwrap().text(), text.substr(std::string("image metadata: ").size()));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"disk.mrby"});
  }
}

TEST(FromMrby, ResultProgressAndReplacedTarget) {
  testing::TempDir dir;
  std::string file;
  mrby::ImageWriter w(mrby::CollectInto(file));
  // Begins version 2 here, as the image gets a manifest; CraftImage writes version 1 without one.
  ASSERT_EQ(w.Begin(2, R"({"disk": {"size": 4194304}})").text(), "");
  // 3000 bytes are not a whole number of 512-byte sectors, so the last one is written in part.
  const std::string data(3000, 'q');
  ASSERT_EQ(w.Raw(1 << 20, Bytes(data)).text(), "");
  ASSERT_EQ(w.Manifest(mrby::Pieces(1 << 20, Bytes(data))).text(), "");
  ASSERT_EQ(w.Finish(kFinished).text(), "");
  auto image = dir.Write("disk.mrby", file);
  dir.Write("disk.vhdx", "an older copy");

  std::vector<std::pair<int64_t, int64_t>> reports;
  auto result = Convert(image, dir / "disk.vhdx",
                        [&](int64_t done, int64_t size) { reports.emplace_back(done, size); });
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->FileSize, static_cast<int64_t>(file.size()));
  EXPECT_EQ(result->SHA256, w.FileChecksum());
  EXPECT_EQ(result->Manifest, mrby::Pieces(1 << 20, Bytes(data)));
  const auto size = static_cast<int64_t>(file.size());
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(size, size));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"disk.mrby", "disk.vhdx"}));
  // The file signature proves that the new file, not the old text, holds the name.
  EXPECT_EQ(testing::ReadFile(dir / "disk.vhdx").substr(0, 8), "vhdxfile");
}

// A target that cannot be replaced: the finished working file goes too.
TEST(FromMrby, FailedRenameLeavesNoWorkingFile) {
  testing::TempDir dir;
  auto image = dir.Write(
      "disk.mrby", CraftImage(R"({"disk": {"size": 4194304}})", {{0, std::string(512, 'a')}}));
  // Creates a folder named disk.vhdx with a file in it. A rename of a file cannot replace that, so
  // the failure comes at the last step, after the data is written.
  dir.Write("disk.vhdx/inside", "a folder in the way");
  auto result = Convert(image, dir / "disk.vhdx");
  ASSERT_FALSE(result);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"disk.mrby", "disk.vhdx"}));
  EXPECT_EQ(Names(dir / "disk.vhdx"), std::vector<std::string>{"inside"});
}

TEST(FromMrby, CanceledLeavesNoFile) {
  testing::TempDir dir;
  auto image = dir.Write(
      "disk.mrby", CraftImage(R"({"disk": {"size": 4194304}})", {{0, std::string(512, 'a')}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto result = Convert(image, dir / "disk.vhdx", {}, ctx);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(Canceled));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"disk.mrby"});
}

// A disk of 64 KiB whose first sector is a boot sector with these last bytes.
std::string BootSector(char b510, char b511) {
  // Only the first sector is filled; the rest is zero and holds no GPT, which sends freshIDs to
  // the MBR path. The pattern i * 7 + 1 puts 9, 16, 23 and 30 at bytes 440 to 443, so a changed or
  // moved signature stands out.
  std::string disk(65536, '\0');
  for (size_t i = 0; i < 512; i++) disk[i] = static_cast<char>(i * 7 + 1);
  disk[510] = b510;
  disk[511] = b511;
  return disk;
}

// The whole disk's bytes.
std::string Contents(testing::MemDisk& disk) {
  const std::vector<uint8_t> b = disk.Bytes(0, static_cast<size_t>(disk.size()));
  return std::string(b.begin(), b.end());
}

testing::MemDisk DiskOf(const std::string& bytes) {
  return testing::MemDisk(static_cast<int64_t>(bytes.size()),
                          std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(FreshIDs, MBRDiskSignature) {
  const std::string before = BootSector('\x55', '\xAA');
  auto disk = DiskOf(before);
  ASSERT_EQ(freshIDs(disk, 512, 65536).text(), "");
  const std::string after = Contents(disk);
  EXPECT_NE(after.substr(440, 4), before.substr(440, 4));
  // EXPECT_TRUE on == keeps a failure from printing the binary strings in full.
  EXPECT_TRUE(after.substr(0, 440) == before.substr(0, 440));
  EXPECT_TRUE(after.substr(444) == before.substr(444));
}

TEST(FreshIDs, NoBootSectorMarkChangesNothing) {
  // The mark with its second byte wrong, swapped, and with its first byte wrong. Each must return
  // success and write nothing.
  for (auto [b510, b511] :
       {std::pair{'\x55', '\x00'}, std::pair{'\xAA', '\x55'}, std::pair{'\x00', '\xAA'}}) {
    const std::string before = BootSector(b510, b511);
    auto disk = DiskOf(before);
    ASSERT_EQ(freshIDs(disk, 512, 65536).text(), "");
    EXPECT_TRUE(Contents(disk) == before);
  }
}

TEST(FreshIDs, UnreadableDisk) {
  // 256 bytes cannot hold one sector: the GPT read fails first, and the message is that of the
  // 512-byte boot sector read after it.
  testing::MemDisk disk(256);
  EXPECT_EQ(freshIDs(disk, 512, 256).text(),
            "offset 0 and length 512 are outside the 256-byte disk");
}

// A shell command's exit code and output.
struct Output {
  int code = -1;
  std::string out;
};

// Reads the output to its end before pclose waits for the command, so a long report cannot block
// it. The code is pclose's status as it comes, which on POSIX is not the bare exit code, so
// compare it with 0 only.
Output Shell(const std::string& command) {
  Output r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  r.code = pclose(p);
  return r;
}

// Good for paths with blanks; a single quote in the path would end the quoting early.
std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The line of sgdisk's report that starts with label, without the label.
std::string Field(const std::string& report, const std::string& label) {
  const size_t at = report.find(label);
  // An absent label gives the same "" as an empty value, hence the tests that first ask for a
  // non-empty field.
  if (at == std::string::npos) return "";
  const size_t start = at + label.size();
  // On a last line without a line break find gives npos, and the huge count that results makes
  // substr take all that is left.
  return report.substr(start, report.find('\n', start) - start);
}

constexpr int64_t kDisk = 64 << 20;

// A raw disk with a GPT of three partitions and data in and between them.
class FromMrbyRawDisk : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "sgdisk and qemu-img are not there under Wine";
#else
    // GTEST_SKIP in SetUp keeps the test body from running at all, so the tests may count on both
    // tools.
    if (Shell("sgdisk --version").code != 0 || Shell("qemu-img --version").code != 0)
      GTEST_SKIP() << "sgdisk or qemu-img is missing";
#endif
  }

  fs::path MakeDisk(const std::string& name, bool gpt) {
    const fs::path p = dir / name;
    {
      std::ofstream f(p, std::ios::binary);
      // One byte written at the end sets the file's length; everything before it reads as zeros.
      f.seekp(kDisk - 1);
      f.put('\0');
    }
    if (gpt) {
      Output r = Shell(
          "sgdisk -o -n 1:2048:+8M -t 1:ef00 -c 1:'EFI system partition' "
          "-n 2:0:+16M -t 2:0c01 -c 2:'Microsoft reserved' "
          "-n 3:0:0 -t 3:0700 -c 3:'Basic data partition' -A 3:set:63 " +
          Quoted(p));
      EXPECT_EQ(r.code, 0) << r.out;
    } else {
      // The length 16 is needed: the entry contains zero bytes, at the first of which a plain
      // literal would end.
      Patch(p, 446,
            std::string("\x80\x00\x02\x00\x07\x00\x00\x00\x00\x08\x00\x00\x00\xf8\x01\x00", 16));
      Patch(p, 440, "\x12\x34\x56\x78");
      Patch(p, 510, "\x55\xAA");
    }
    Patch(p, 3 << 20, std::string(100000, 'e'));
    Patch(p, 20 << 20, "the old Windows");
    Patch(p, 40 << 20, std::string(3 << 20, 'w'));
    return p;
  }

  static void Patch(const fs::path& p, int64_t offset, std::string_view bytes) {
    // in together with out opens the existing file without emptying it, which out alone would do.
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good());
  }

  fs::path Image(const fs::path& disk, const mrby::MakeOptions& options = {}) {
    fs::path image = disk;
    image.replace_extension(".mrby");
    Error e = mrby::MakeImage(Context::Background(), disk.string(), image.string(), options);
    EXPECT_EQ(e.text(), "");
    return image;
  }

  // The VHDX checked by qemu-img and converted back to a raw disk.
  std::string Check(const fs::path& vhdx) {
    Output check = Shell("qemu-img check -f vhdx " + Quoted(vhdx));
    EXPECT_EQ(check.code, 0) << check.out;
    // disk.vhdx becomes disk.back.raw, so the source disk.raw isn't overwritten.
    const fs::path raw = dir / (vhdx.stem().string() + ".back.raw");
    Output convert = Shell("qemu-img convert -f vhdx -O raw " + Quoted(vhdx) + " " + Quoted(raw));
    EXPECT_EQ(convert.code, 0) << convert.out;
    return raw.string();
  }

  testing::TempDir dir;
};

TEST_F(FromMrbyRawDisk, GPTDiskGetsNewIdentities) {
  const fs::path disk = MakeDisk("disk.raw", true);
  const fs::path image = Image(disk);
  auto result = Convert(image, dir / "disk.vhdx");
  ASSERT_TRUE(result) << result.error().text();
  const std::string back = Check(dir / "disk.vhdx");

  // sgdisk -v checks both tables and their checksums, so it would complain if new GUIDs were
  // written without recomputing them.
  Output verify = Shell("sgdisk -v '" + back + "'");
  EXPECT_EQ(verify.code, 0) << verify.out;
  EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;

  Output before = Shell("sgdisk -p " + Quoted(disk));
  Output after = Shell("sgdisk -p '" + back + "'");
  ASSERT_EQ(before.code, 0) << before.out;
  ASSERT_EQ(after.code, 0) << after.out;
  const std::string id = "Disk identifier (GUID): ";
  ASSERT_NE(Field(before.out, id), "");
  EXPECT_NE(Field(after.out, id), Field(before.out, id));
  // Apart from the identifier, the listing (sizes, partitions, names) is the same.
  auto without_id = [&](const std::string& out, const std::string& path) {
    std::string s = std::regex_replace(out, std::regex("Disk identifier \\(GUID\\): .*"), "");
    // The report also names the file it was made from, so both paths are replaced by one word.
    return std::regex_replace(s, std::regex(path), "DISK");
  };
  EXPECT_EQ(without_id(after.out, back), without_id(before.out, disk.string()));

  for (int n = 1; n <= 3; n++) {
    SCOPED_TRACE(n);
    Output was = Shell("sgdisk -i " + std::to_string(n) + " " + Quoted(disk));
    Output is = Shell("sgdisk -i " + std::to_string(n) + " '" + back + "'");
    const std::string unique = "Partition unique GUID: ";
    ASSERT_NE(Field(was.out, unique), "");
    EXPECT_NE(Field(is.out, unique), Field(was.out, unique));
    for (const char* same : {"Partition GUID code: ", "First sector: ", "Last sector: ",
                             "Attribute flags: ", "Partition name: "}) {
      // Without this, a label missing from both reports would compare as equal.
      EXPECT_NE(Field(was.out, same), "") << same;
      EXPECT_EQ(Field(is.out, same), Field(was.out, same)) << same;
    }
  }

  // Outside the two tables every byte is the same.
  const std::string a = testing::ReadFile(disk);
  const std::string b = testing::ReadFile(back);
  ASSERT_EQ(a.size(), b.size());
  // 34 * 512 = 17408 bytes. The backup table at the end takes one sector less, as it has no
  // protective MBR, so leaving out as much there covers it.
  const size_t table = 34 * 512;  // protective MBR, header and 128 entries
  EXPECT_TRUE(a.substr(0, 512) == b.substr(0, 512));
  EXPECT_TRUE(a.substr(table, a.size() - 2 * table) == b.substr(table, b.size() - 2 * table));
  EXPECT_FALSE(a.substr(512, table - 512) == b.substr(512, table - 512));
}

TEST_F(FromMrbyRawDisk, MBRDiskGetsANewSignature) {
  const fs::path disk = MakeDisk("disk.raw", false);
  auto result = Convert(Image(disk), dir / "disk.vhdx");
  ASSERT_TRUE(result) << result.error().text();
  const std::string a = testing::ReadFile(disk);
  const std::string b = testing::ReadFile(Check(dir / "disk.vhdx"));
  ASSERT_EQ(a.size(), b.size());
  // The old signature is the one MakeDisk patched in; these four bytes are the only difference
  // allowed.
  EXPECT_NE(b.substr(440, 4), a.substr(440, 4));
  EXPECT_TRUE(a.substr(0, 440) == b.substr(0, 440));
  EXPECT_TRUE(a.substr(444) == b.substr(444));
}

TEST_F(FromMrbyRawDisk, DiskWithoutPartitionTableIsCopiedAsItIs) {
  fs::path disk = dir / "plain.raw";
  {
    // The block closes the file before Patch opens it again.
    std::ofstream f(disk, std::ios::binary);
    f.seekp(kDisk - 1);
    f.put('\0');
  }
  // Without the mark at bytes 510 and 511 freshIDs leaves the disk alone, so the copy can be
  // compared whole even though new identities were asked for.
  Patch(disk, 0, "no boot sector here");
  Patch(disk, 30 << 20, std::string(777, 'p'));
  auto result = Convert(Image(disk), dir / "plain.vhdx");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(testing::ReadFile(Check(dir / "plain.vhdx")) == testing::ReadFile(disk));
}

// A chain of a full and an incremental image, without new identities, gives
// the later disk byte for byte.
TEST_F(FromMrbyRawDisk, ChainGivesTheLastDisk) {
  const fs::path monday = MakeDisk("monday.raw", true);
  const fs::path monday_image = Image(monday);
  const fs::path tuesday = dir / "tuesday.raw";
  fs::copy_file(monday, tuesday);
  // This lies inside Monday's run of 'w' from 40 to 43 MiB and must override the full image; the
  // text at 10 MiB lands where Monday had zeros.
  Patch(tuesday, 41 << 20, std::string(5000, 'T'));
  Patch(tuesday, 10 << 20, "written on tuesday");
  mrby::MakeOptions options;
  options.ParentImage = monday_image.string();
  options.ParentDisk = monday.string();
  const fs::path tuesday_image = Image(tuesday, options);

  std::vector<mrby::ChainImage> chain;
  for (const fs::path& p : {monday_image, tuesday_image}) {
    mrby::ChainImage image;
    // p is captured by value, since the loop variable is gone when Open is called.
    image.Open = [p]() -> Result<std::unique_ptr<io::Reader>> {
      auto f = winsys::File::Open(p.string());
      if (!f) return f.error();
      return std::unique_ptr<io::Reader>(std::make_unique<winsys::File>(std::move(*f)));
    };
    image.Size = static_cast<int64_t>(fs::file_size(p));
    chain.push_back(image);
  }
  auto results =
      fromChain(Context::Background(), chain, (dir / "tuesday.vhdx").string(), {}, false);
  ASSERT_TRUE(results) << results.error().text();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_TRUE(testing::ReadFile(Check(dir / "tuesday.vhdx")) == testing::ReadFile(tuesday));
}

}  // namespace
}  // namespace bm::vhdx
