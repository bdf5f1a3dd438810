/*
 * Runs the make, verify and vhdx commands inside the test process on a 12 MiB disk in a temporary
 * folder. The fixture's Run parses the words as a command line, points both streams at temporary
 * files and returns their text together with the error. Expected values come from outside the
 * command: from mrby::Verify called directly, or from the size and last bytes of the file. The
 * failure tests also check that no output file, finished or partial, stays behind.
 */
#include "mrbytool/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/crypto.h"
#include "mrby/mrby.h"
#include "mrby/writer.h"
#include "testing/temp_dir.h"

namespace bm::mrbytool {
namespace {

constexpr size_t kMiB = 1 << 20;

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Needs the stream still positioned at its end after writing: ftell then gives the length, and
// only afterwards is the stream rewound and read.
std::string contents(std::FILE* f) {
  std::string out(std::ftell(f), '\0');
  std::rewind(f);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  return out;
}

struct Ran {
  Error err;
  std::string out, progress;
};

class MrbytoolCommands : public ::testing::Test {
 protected:
  // Runs before each test, so a test may damage or replace files without affecting another.
  void SetUp() override { disk_ = dir_.Write("disk.raw", Disk()).string(); }

  // 12 MiB: zeros, text, then bytes that do not compress.
  static std::string Disk() {
    std::string d(12 * kMiB, '\0');
    // The literal has exactly 16 characters with its newline, so the index never reaches the
    // terminating null.
    for (size_t i = 4 * kMiB; i < 8 * kMiB; i++) d[i] = "a disk of words\n"[i % 16];
    uint32_t x = 12345;
    for (size_t i = 8 * kMiB; i < d.size(); i++) {
      // Unsigned arithmetic wraps at 32 bits by definition, and the fixed seed gives the same
      // bytes on every call. The Make test depends on that: it calls Disk() again and expects a
      // copy that differs in one byte only. The top byte is used because the low bits of such a
      // generator repeat after short periods.
      x = x * 1103515245 + 12345;
      d[i] = static_cast<char>(x >> 24);
    }
    return d;
  }

  std::string Path(std::string_view name) { return (dir_ / name).string(); }

  Ran Run(const std::vector<std::string>& words, const Context& ctx = Context::Background()) {
    auto args = ParseArgs(words);
    EXPECT_TRUE(args.ok()) << args.error().text();
    // Both files must stay open until contents has read them; CloseFile closes them when Run
    // returns.
    std::unique_ptr<std::FILE, CloseFile> out(std::tmpfile()), err(std::tmpfile());
    Ran r;
    r.err = mrbytool::Run(ctx, *args, out.get(), err.get());
    r.out = contents(out.get());
    r.progress = contents(err.get());
    return r;
  }

  // An image of the disk made by the library, finished at a fixed time.
  std::string MakeFixed(std::string_view name) {
    mrby::MakeOptions options;
    options.FinishedUTC = Time::FromUnix(1800000000);
    const std::string image = Path(name);
    Error err = mrby::MakeImage(Context::Background(), disk_, image, options);
    EXPECT_TRUE(err.ok()) << err.text();
    return image;
  }

  bool Exists(std::string_view name) { return std::filesystem::exists(dir_ / name); }

  testing::TempDir dir_;
  std::string disk_;
};

TEST_F(MrbytoolCommands, Make) {
  const std::string image = Path("a.mrby");
  Ran made = Run({"make", disk_, image});
  ASSERT_TRUE(made.err.ok()) << made.err.text();
  EXPECT_TRUE(made.out.starts_with(
      fmt::format("made {}: full image, file {} bytes of a 12582912-byte disk, ", image,
                  std::filesystem::file_size(image))))
      << made.out;
  // The whole text is compared, so an extra progress line would fail as well.
  EXPECT_EQ(made.progress, "make: 100% (12.0 of 12.0 MiB)\n");
  EXPECT_FALSE(Exists("a.mrby.part"));
  auto full = mrby::Verify(Context::Background(), image);
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->FormatVersion, 2u);
  // The zeros count as captured too: all 12 MiB, not just the 8 MiB that hold data.
  EXPECT_EQ(full->Trailer.CapturedBytes, 12 << 20);

  const std::string v1 = Path("v1.mrby");
  // This image becomes the parent of a version 2 image below, so an incremental across two format
  // versions is covered.
  ASSERT_TRUE(Run({"make", "--version", "1", disk_, v1}).err.ok());
  auto r = mrby::Verify(Context::Background(), v1);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->FormatVersion, 1u);

  // One changed byte in the text: the incremental image stores that chunk only.
  std::string changed = Disk();
  // Offset 5 MiB lies in the text region, and the text has no 'X', so the byte is sure to change.
  changed[5 * kMiB] = 'X';
  const std::string disk2 = dir_.Write("disk2.raw", changed).string();
  const std::string inc = Path("inc.mrby");
  // Gives the version as one word with an equals sign, where the call above used two words; the
  // parser has to take both.
  made = Run({"make", "--parent", v1, "--parent-disk", disk_, "--version=2", disk2, inc});
  ASSERT_TRUE(made.err.ok()) << made.err.text();
  EXPECT_NE(made.out.find(": incremental image, "), std::string::npos) << made.out;
  r = mrby::Verify(Context::Background(), inc);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // One changed byte costs a whole chunk: 4 << 20 is 4194304 captured bytes out of 12582912.
  EXPECT_EQ(r->Trailer.CapturedBytes, 4 << 20);
  auto lineage = mrby::ParseLineage(r->Metadata);
  ASSERT_TRUE(lineage.ok()) << lineage.error().text();
  EXPECT_EQ(lineage->Kind, "incremental");
}

TEST_F(MrbytoolCommands, VerifyAndConvert) {
  const std::string image = MakeFixed("a.mrby");
  // Read straight from the file, so the expected size and checksum do not depend on what the
  // command prints.
  const std::string file = testing::ReadFile(image);
  Ran verified = Run({"verify", image});
  ASSERT_TRUE(verified.err.ok()) << verified.err.text();
  // The file checksum closes the file.
  const std::string sum =
      crypto::Hex(std::span(reinterpret_cast<const uint8_t*>(file.data()) + file.size() - 32, 32));
  EXPECT_TRUE(verified.out.starts_with(
      fmt::format("sound image: format version 2, file {} bytes, ", file.size())))
      << verified.out;
  EXPECT_NE(verified.out.find(", captured 12582912 bytes, zero 4194304, "), std::string::npos)
      << verified.out;
  EXPECT_NE(verified.out.find(", sha256 " + sum + ", "), std::string::npos) << verified.out;
  EXPECT_TRUE(verified.out.ends_with(" MB/s\n"));
  // Below 64 MiB, only the last report is printed.
  EXPECT_TRUE(verified.progress.starts_with("verify: 100% (")) << verified.progress;
  EXPECT_EQ(std::count(verified.progress.begin(), verified.progress.end(), '\n'), 1);

  const std::string vhdx = Path("a.vhdx");
  Ran converted = Run({"vhdx", image, vhdx});
  ASSERT_TRUE(converted.err.ok()) << converted.err.text();
  EXPECT_TRUE(converted.out.starts_with(
      fmt::format("wrote {}: file {} bytes, from a sound image: format version 2, ", vhdx,
                  std::filesystem::file_size(vhdx))))
      << converted.out;
  // The checksum of the source image appears again, which shows that the conversion's summary
  // describes the image it read and not the VHDX it wrote.
  EXPECT_NE(converted.out.find(", sha256 " + sum + ", "), std::string::npos) << converted.out;
  EXPECT_FALSE(Exists("a.vhdx.part"));
#ifndef _WIN32  // qemu-img is not there under Wine
  // The disk has no partition table, so the copy keeps every byte.
  const std::string compare = "qemu-img compare -q -f raw -F vhdx '" + disk_ + "' '" + vhdx + "'";
  // qemu-img compare exits with 0 only when both images have the same content.
  EXPECT_EQ(std::system(compare.c_str()), 0) << compare;
#endif
}

TEST_F(MrbytoolCommands, DamagedImageFails) {
  const std::string image = MakeFixed("a.mrby");
  std::string file = testing::ReadFile(image);
  // An exclusive or with a non-zero mask changes the byte whatever its value was.
  file[file.size() / 2] ^= 0x40;
  dir_.Write("a.mrby", file);

  Ran verified = Run({"verify", image});
  EXPECT_TRUE(verified.err.Is(mrby::ErrCorrupt)) << verified.err.text();
  EXPECT_EQ(verified.out, "");

  Ran converted = Run({"vhdx", image, Path("a.vhdx")});
  EXPECT_TRUE(converted.err.Is(mrby::ErrCorrupt)) << converted.err.text();
  EXPECT_EQ(converted.out, "");
  EXPECT_FALSE(Exists("a.vhdx"));
  EXPECT_FALSE(Exists("a.vhdx.part"));

  // A missing file must fail too, but must not be reported as a corrupt image.
  Ran missing = Run({"verify", Path("none.mrby")});
  EXPECT_FALSE(missing.err.ok());
  EXPECT_FALSE(missing.err.Is(mrby::ErrCorrupt)) << missing.err.text();
}

TEST_F(MrbytoolCommands, CancelledLeavesNoFiles) {
  // Made under a context that is not cancelled, so verify and vhdx get a good image and can fail
  // only through the cancellation.
  const std::string image = MakeFixed("a.mrby");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before any command starts, so the outcome does not depend on timing.
  cancel();

  Ran made = Run({"make", disk_, Path("b.mrby")}, ctx);
  EXPECT_TRUE(made.err.Is(Canceled)) << made.err.text();
  Ran verified = Run({"verify", image}, ctx);
  EXPECT_TRUE(verified.err.Is(Canceled)) << verified.err.text();
  Ran converted = Run({"vhdx", image, Path("a.vhdx")}, ctx);
  EXPECT_TRUE(converted.err.Is(Canceled)) << converted.err.text();
  EXPECT_EQ(made.out + verified.out + converted.out, "");
  for (const char* name : {"b.mrby", "b.mrby.part", "a.vhdx", "a.vhdx.part"})
    EXPECT_FALSE(Exists(name)) << name;
}

}  // namespace
}  // namespace bm::mrbytool
