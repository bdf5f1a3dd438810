/*
 * Checks how image metadata is read into a lineage and how a chain of images is applied to one
 * disk. Helpers build small images in memory and hand back each file's SHA-256, which the next
 * image names as its parent, so a chain has to be made in order. The ApplyChainTest fixture turns
 * such images into a chain, runs ApplyChain against an in-memory disk and counts opened sources,
 * sources still open and calls for the target. The tests then compare disk bytes, results and
 * exact error texts with what was put into the images.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "mrby/mrby.h"
#include "mrby/writer.h"

namespace bm::mrby {
namespace {

// The span only points into s, so the string behind it must stay alive for as long as the span is
// used.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ParseLineage, KindsAndParents) {
  // ParseLineage checks only the length of the parent's checksum, which must be 64. The cases
  // below cut this string to 63 characters and extend it to 65 to hit both sides of that limit.
  const std::string sha(64, 'a');
  struct Case {
    std::string metadata;
    std::string kind;  // empty: an error is wanted
    bool has_parent;
    std::string error;
  } cases[] = {
      {R"({"disk": {"size": 4096}})", "full", false, ""},
      {R"({"kind": "", "parent": null})", "full", false, ""},
      {R"({"kind": "full", "parent": null})", "full", false, ""},
      {R"({"kind": "incremental", "parent": {"id": "monday", "sha256": ")" + sha + R"("}})",
       "incremental", true, ""},
      // Upper-case digits are for the chain to refuse, not the lineage.
      {R"({"kind": "incremental", "parent": {"id": "x", "sha256": ")" + std::string(64, 'A') +
           R"("}})",
       "incremental", true, ""},
      {R"({"parent": {"id": "x", "sha256": ")" + sha + R"("}})", "", false,
       "a full image cannot have a parent"},
      {R"({"kind": "full", "parent": {}})", "", false, "a full image cannot have a parent"},
      {R"({"kind": "incremental"})", "", false, "an incremental image must name its parent"},
      {R"({"kind": "incremental", "parent": null})", "", false,
       "an incremental image must name its parent"},
      {R"({"kind": "incremental", "parent": {"id": "", "sha256": ")" + sha + R"("}})", "", false,
       "an incremental image must name its parent"},
      {R"({"kind": "incremental", "parent": {"id": "x", "sha256": ")" + sha.substr(1) + R"("}})",
       "", false, "an incremental image must name its parent"},
      {R"({"kind": "incremental", "parent": {"id": "x", "sha256": ")" + sha + R"(0"}})", "", false,
       "an incremental image must name its parent"},
      {R"({"kind": "Full"})", "", false, R"(unknown image kind "Full")"},
      {R"({"kind": "diff\"\n"})", "", false, R"(unknown image kind "diff\"\n")"},
  };
  for (const auto& c : cases) {
    auto lineage = ParseLineage(c.metadata);
    // Error cases leave the loop turn here, because a failed result has no Kind or Parent to look
    // at.
    if (c.kind.empty()) {
      ASSERT_FALSE(lineage) << c.metadata;
      EXPECT_EQ(lineage.error().text(), c.error) << c.metadata;
      continue;
    }
    ASSERT_TRUE(lineage) << c.metadata << ": " << lineage.error().text();
    EXPECT_EQ(lineage->Kind, c.kind) << c.metadata;
    EXPECT_EQ(lineage->Parent.has_value(), c.has_parent) << c.metadata;
  }
}

// Broken JSON, a number as the kind and a string as the parent all fail in json::Parse, and
// ParseLineage must hand on that error as it is. Marking it as corruption is left to the chain,
// which wraps lineage errors in ErrCorrupt; hence the last check.
TEST(ParseLineage, JSONErrorUnchanged) {
  for (const char* metadata : {"{\"kind\": ", R"({"kind": 1})", R"({"parent": "x"})"}) {
    auto want = json::Parse<Lineage>(metadata);
    ASSERT_FALSE(want) << metadata;
    auto lineage = ParseLineage(metadata);
    ASSERT_FALSE(lineage) << metadata;
    EXPECT_EQ(lineage.error().text(), want.error().text());
    EXPECT_FALSE(lineage.error().Is(ErrCorrupt));
  }
}

// A disk in memory that remembers every write.
class MemoryDisk : public io::WriterAt {
 public:
  // Starting from zeros lets the tests tell unwritten bytes from the letters that the images hold.
  explicit MemoryDisk(size_t size) : bytes(size, '\0') {}
  Error WriteAt(std::span<const uint8_t> b, int64_t offset) override {
    // The sign is tested first, since a negative offset cast to size_t would become a huge number
    // and the sum after it could wrap around. A write that ends exactly at the disk's size is
    // accepted.
    if (offset < 0 || static_cast<size_t>(offset) + b.size() > bytes.size())
      return Errorf("write at {}+{} is outside the disk", offset, b.size());
    std::copy(b.begin(), b.end(), bytes.begin() + offset);
    writes++;
    return {};
  }
  std::string bytes;
  int writes = 0;
};

// A fixed finishing time keeps the images the same from run to run.
const Time kFinished = Time::FromUnix(1797000000);

// One made image: its file and its file checksum.
struct Image {
  std::string file;
  std::string sha256;
};

// Bytes that an image holds at a disk offset; MakeImage passes each one to a single Data call.
struct Content {
  int64_t offset;
  std::string bytes;
};

// An image of a disk of disk_size bytes holding contents, with a manifest
// of them followed by tail.
Image MakeImage(std::string kind, std::optional<std::string> parent_sha, int64_t disk_size,
                const std::vector<Content>& contents, const Manifest& tail = {}) {
  // Nothing here checks that kind, parent and size fit together, so the tests can also build
  // images that a chain must refuse. The parent's ID only has to be non-empty, as the chain
  // compares nothing but the checksum.
  ImageMetadata meta;
  meta.Kind = std::move(kind);
  if (parent_sha) meta.Parent = Parent{"previous", *parent_sha};
  meta.Disk.Size = disk_size;
  Image image;
  ImageWriter w(CollectInto(image.file));
  // These are EXPECTs because a fatal ASSERT returns without a value, which does not compile in a
  // function that returns an Image.
  EXPECT_EQ(w.Begin(2, json::Encode(meta)).text(), "");
  Manifest pieces;
  for (const auto& c : contents) {
    EXPECT_EQ(w.Data(c.offset, Bytes(c.bytes)).text(), "");
    Manifest more = Pieces(c.offset, Bytes(c.bytes));
    pieces.insert(pieces.end(), more.begin(), more.end());
  }
  // Contents may be given in any order, but manifest entries must ascend by disk offset. The tail
  // is added after the sort, so a test can place an entry out of order on purpose.
  std::sort(pieces.begin(), pieces.end(), [](auto& a, auto& b) { return a.Off < b.Off; });
  pieces.insert(pieces.end(), tail.begin(), tail.end());
  EXPECT_EQ(w.Manifest(pieces).text(), "");
  EXPECT_EQ(w.Finish(kFinished).text(), "");
  // Taken after Finish, when the file is complete. This is the value that ApplyChain computes
  // again and that the next image must name as its parent.
  image.sha256 = crypto::Hex(w.FileChecksum());
  return image;
}

// An image source that counts how many sources are open.
class Source : public io::Reader {
 public:
  // Holds a view of the image's bytes and a reference to the fixture's counter, so both must
  // outlive the source. The destructor takes the count back, which is how a source left open shows
  // up.
  Source(std::string_view bytes, int& live) : rest_(bytes), live_(live) { live_++; }
  ~Source() override { live_--; }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    // What was handed out is dropped from the front, so once the view is empty each further read
    // returns 0, the end of the stream.
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  int& live_;
};

constexpr int64_t kDiskSize = 1 << 20;

// Holds the target disk and the counters that the sources and the open callback update. Chain
// builds the input and Apply runs it; a test may replace open between runs, since Apply passes on
// its current value.
class ApplyChainTest : public ::testing::Test {
 protected:
  // A chain over these images, each of its file's size unless sizes says otherwise.
  std::vector<ChainImage> Chain(const std::vector<const Image*>& images,
                                std::vector<int64_t> sizes = {}) {
    std::vector<ChainImage> chain;
    for (size_t i = 0; i < images.size(); i++) {
      const Image* image = images[i];
      ChainImage c;
      // The lambda keeps pointers to the fixture and the image and reads the file only when it is
      // called. The images must therefore outlive the chain, and changes made to a file before
      // Apply still count.
      c.Open = [this, image]() -> Result<std::unique_ptr<io::Reader>> {
        // An image is opened only once the one before it is closed.
        EXPECT_EQ(live, 0);
        opened++;
        return std::unique_ptr<io::Reader>(std::make_unique<Source>(image->file, live));
      };
      // A shorter sizes list affects only the first images. With {100, -1} the first is declared
      // as 100 bytes and the second as -1, which ApplyChain leaves out of the progress total.
      c.Size = i < sizes.size() ? sizes[i] : static_cast<int64_t>(image->file.size());
      chain.push_back(std::move(c));
    }
    return chain;
  }

  // Each source belongs to one turn of ApplyChain's loop, so none may be open afterwards, whether
  // the chain succeeded or failed.
  Result<std::vector<VerifyResult>> Apply(const std::vector<ChainImage>& chain,
                                          const Progress& progress = {}) {
    auto results = ApplyChain(Context::Background(), chain,
                              {.Open = open, .KeepManifest = true, .OnProgress = progress});
    EXPECT_EQ(live, 0) << "a source was left open";
    return results;
  }

  MemoryDisk disk{kDiskSize};
  int live = 0;
  int opened = 0;
  std::vector<std::string> open_calls;  // the metadata that open received
  // Records the metadata of each call. ApplyChain asks for the target only at the first image and
  // reuses that writer for the later ones, so a chain that gets past its first image leaves one
  // entry here.
  OpenWriter open = [this](std::string_view metadata) -> Result<io::WriterAt*> {
    open_calls.emplace_back(metadata);
    return &disk;
  };

  // The same disk contents as seen by each image.
  const std::string a = std::string(300000, 'a');
  const std::string b = std::string(5000, 'b');
  const std::string c = std::string(700, 'c');
};

// The ranges nest, so the order of application shows in the bytes: the second image's b covers
// 4096 to 9096 inside the first a, and the third image's c covers 6000 to 6700 inside that b.
// Applied in another order, an earlier layer would hide a later one.
TEST_F(ApplyChainTest, LaterImagesOverwriteEarlierOnes) {
  Image full = MakeImage("full", std::nullopt, kDiskSize, {{0, a}, {600000, a}});
  Image second = MakeImage("incremental", full.sha256, kDiskSize, {{4096, b}, {650000, b}});
  Image third = MakeImage("incremental", second.sha256, kDiskSize, {{6000, c}});

  auto results = Apply(Chain({&full, &second, &third}));
  ASSERT_TRUE(results) << results.error().text();
  EXPECT_EQ(opened, 3);
  EXPECT_EQ(open_calls.size(), 1u);

  // Replays the three images by hand in chain order; the gaps between the ranges stay zero.
  std::string want(kDiskSize, '\0');
  want.replace(0, a.size(), a);
  want.replace(600000, a.size(), a);
  want.replace(4096, b.size(), b);
  want.replace(650000, b.size(), b);
  want.replace(6000, c.size(), c);
  EXPECT_TRUE(disk.bytes == want);

  ASSERT_EQ(results->size(), 3u);
  const Image* images[] = {&full, &second, &third};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(crypto::Hex((*results)[i].SHA256), images[i]->sha256);
    EXPECT_EQ((*results)[i].FileSize, static_cast<int64_t>(images[i]->file.size()));
  }
  // Only the last image's manifest is kept.
  EXPECT_TRUE((*results)[0].Manifest.empty());
  EXPECT_TRUE((*results)[1].Manifest.empty());
  EXPECT_EQ((*results)[2].Manifest, Pieces(6000, Bytes(c)));
}

// A full image of exactly 100 bytes: padded metadata without a disk, no data
// and an empty trailer.
Image HundredBytes() {
  // The metadata names no disk, so its size reads as 0, and an image that follows this one must
  // declare size 0 too.
  Image image;
  ImageWriter w(CollectInto(image.file));
  EXPECT_EQ(w.Begin(1, R"({"kind":"full"}   )").text(), "");
  const std::string trailer = "{}";
  // The end record is written by hand instead of through Finish, so that its body is exactly the
  // two bytes of the trailer.
  EXPECT_EQ(w.Write({kEnd, 2, 0, 2, crypto::Crc32c(Bytes(trailer))}, Bytes(trailer)).text(), "");
  EXPECT_EQ(w.Checksum().text(), "");
  EXPECT_EQ(image.file.size(), 100u);
  image.sha256 = crypto::Hex(w.FileChecksum());
  return image;
}

// The total counts only declared sizes, here 100 + nothing for the -1. The second image still adds
// to the bytes done, starting from the 100 of the first, so done runs past the total.
TEST_F(ApplyChainTest, ProgressOverTheWholeChain) {
  Image full = HundredBytes();
  Image second = MakeImage("incremental", full.sha256, 0, {{4096, b}});
  struct Report {
    int image;
    int64_t done, total;
  };
  std::vector<Report> reports;
  auto results = Apply(Chain({&full, &second}, {100, -1}), [&](int64_t done, int64_t total) {
    // The number of sources opened so far tells which image a report belongs to, as the next one
    // is opened only after the one before is finished.
    reports.push_back({opened, done, total});
  });
  ASSERT_TRUE(results) << results.error().text();
  const auto size1 = static_cast<int64_t>(full.file.size());
  const auto size2 = static_cast<int64_t>(second.file.size());
  ASSERT_FALSE(reports.empty());
  bool second_reported = false;
  for (const auto& r : reports) {
    EXPECT_EQ(r.total, 100);
    if (r.image == 1) {
      EXPECT_LE(r.done, size1);
    } else {
      second_reported = true;
      EXPECT_GE(r.done, size1);
      EXPECT_LE(r.done, size1 + size2);
    }
  }
  // Without this the checks in the else branch could pass by never running.
  EXPECT_TRUE(second_reported);
  EXPECT_EQ(reports.back().done, size1 + size2);
}

// Each image is verified against its own known size.
TEST_F(ApplyChainTest, SizesAreCheckedPerImage) {
  Image full = MakeImage("full", std::nullopt, kDiskSize, {{0, a}});
  // The declared size is one byte more than the file holds, and the image is refused although its
  // bytes are intact.
  auto results = Apply(Chain({&full}, {static_cast<int64_t>(full.file.size()) + 1}));
  ASSERT_FALSE(results);
  EXPECT_TRUE(results.error().Is(ErrCorrupt));
  EXPECT_EQ(results.error().text(), "image is corrupt: unexpected bytes after end of image");
}

TEST_F(ApplyChainTest, StartsWithAFullImage) {
  Image full = MakeImage("full", std::nullopt, kDiskSize, {{0, a}});
  Image incremental = MakeImage("incremental", full.sha256, kDiskSize, {{0, b}});
  auto results = Apply(Chain({&incremental}));
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().text(), "the chain does not start with a full image");
  EXPECT_FALSE(results.error().Is(ErrCorrupt));
  // The kind is checked before the target is asked for, so a wrong first image never gets as far
  // as opening the disk.
  EXPECT_TRUE(open_calls.empty());
  EXPECT_EQ(disk.writes, 0);
}

TEST_F(ApplyChainTest, SecondImageThatDoesNotFollowWritesNothing) {
  Image full = MakeImage("full", std::nullopt, kDiskSize, {{0, a}});
  std::string other_sha = full.sha256;
  // Changing the last digit keeps the length at 64, so the lineage still parses and only the
  // comparison with the image before it fails.
  other_sha[63] = other_sha[63] == '0' ? '1' : '0';
  std::string upper_sha = full.sha256;
  std::transform(upper_sha.begin(), upper_sha.end(), upper_sha.begin(), ::toupper);
  // A checksum made of decimal digits alone would look the same in upper case and the case below
  // would then test nothing.
  ASSERT_NE(upper_sha, full.sha256);
  struct Case {
    const char* name;
    Image second;
    std::string error;
  } cases[] = {
      {"two full images", MakeImage("full", std::nullopt, kDiskSize, {{0, b}}),
       "image 2 of the chain does not build on the image before it"},
      {"another parent", MakeImage("incremental", other_sha, kDiskSize, {{0, b}}),
       "image 2 of the chain does not build on the image before it"},
      {"upper-case parent", MakeImage("incremental", upper_sha, kDiskSize, {{0, b}}),
       "image 2 of the chain does not build on the image before it"},
      {"another disk size", MakeImage("incremental", full.sha256, kDiskSize + 1, {{0, b}}),
       "image 2 of the chain is of a different disk size"},
      // The parent check comes before the size check.
      {"full and larger", MakeImage("full", std::nullopt, kDiskSize + 1, {{0, b}}),
       "image 2 of the chain does not build on the image before it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new disk is assigned into the same member, so the address that open returns stays valid
    // and each case starts from zeros.
    disk = MemoryDisk(kDiskSize);
    open_calls.clear();
    auto results = Apply(Chain({&full, &c.second}));
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().text(), c.error);
    EXPECT_FALSE(results.error().Is(ErrCorrupt));
    EXPECT_EQ(open_calls.size(), 1u);
    // Image 1 was written in full and image 2 not at all.
    EXPECT_TRUE(disk.bytes.substr(0, a.size()) == a);
    // Together with the check above, this covers the whole disk: the b of image 2 would have
    // replaced the first 5000 bytes of a.
    EXPECT_EQ(disk.bytes.find_first_not_of('\0', a.size()), std::string::npos);
  }
}

TEST_F(ApplyChainTest, LineageErrorsAreCorruption) {
  Image full = MakeImage("full", std::nullopt, kDiskSize, {{0, a}});
  Image odd = MakeImage("differential", full.sha256, kDiskSize, {{0, b}});
  // The unknown kind is tried as the first and as the second image, because the lineage is parsed
  // before the position in the chain matters.
  for (auto chain : {Chain({&odd}), Chain({&full, &odd})}) {
    open_calls.clear();
    auto results = Apply(chain);
    ASSERT_FALSE(results);
    EXPECT_TRUE(results.error().Is(ErrCorrupt));
    EXPECT_EQ(results.error().text(), R"(image is corrupt: unknown image kind "differential")");
  }
}

TEST_F(ApplyChainTest, ErrorsPassThroughUnchanged) {
  Image full = MakeImage("full", std::nullopt, kDiskSize, {{0, a}});
  Image second = MakeImage("incremental", full.sha256, kDiskSize, {{0, b}});

  // An empty chain fails before anything is opened.
  EXPECT_EQ(Apply({}).error().text(), "empty chain");

  const Error refused = Error::New("no room for the disk");
  open = [&](std::string_view) -> Result<io::WriterAt*> { return refused; };
  auto results = Apply(Chain({&full, &second}));
  ASSERT_FALSE(results);
  EXPECT_TRUE(results.error().Is(refused));
  EXPECT_EQ(results.error().text(), refused.text());
  // The target is asked for once the first image's metadata is known, so one source has been
  // opened by then; the refusal ends the chain before the second.
  EXPECT_EQ(opened, 1);

  const Error missing = Error::New("open second.mrby: No such file or directory");
  std::vector<ChainImage> chain = Chain({&full, &second});
  chain[1].Open = [&]() -> Result<std::unique_ptr<io::Reader>> { return missing; };
  open = [&](std::string_view) -> Result<io::WriterAt*> { return &disk; };
  results = Apply(chain);
  ASSERT_FALSE(results);
  EXPECT_TRUE(results.error().Is(missing));
}

TEST_F(ApplyChainTest, DamagedImageKeepsWhatCameBefore) {
  Image full = MakeImage("full", std::nullopt, kDiskSize, {{0, a}});
  Image second = MakeImage("incremental", full.sha256, kDiskSize, {{4096, b}});
  second.file[second.file.size() - 1] ^= 1;  // the file checksum
  auto results = Apply(Chain({&full, &second}));
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().text(), "image is corrupt: file SHA-256 mismatch");
  EXPECT_EQ(opened, 2);
  // Image 2's records were written before its checksum was read.
  std::string want(kDiskSize, '\0');
  want.replace(0, a.size(), a);
  want.replace(4096, b.size(), b);
  EXPECT_TRUE(disk.bytes == want);
}

// Each image's manifest stands on its own: the order of pieces starts again
// with every image, also after one whose last piece ends at 2^63, and within
// an image nothing may follow such a piece.
TEST_F(ApplyChainTest, ManifestsEndingAt2To63) {
  // The offset is 2^63 - 2^20 and the length 2^20, so the piece ends at 2^63, one more than an
  // int64_t can hold. Subtracting before adding 1 keeps the expression itself in range.
  const Piece last{INT64_MAX - (1 << 20) + 1, 1 << 20, true, {}};
  Image full = MakeImage("full", std::nullopt, kDiskSize, {{0, a}}, {last});
  Image second = MakeImage("incremental", full.sha256, kDiskSize, {{4096, b}}, {last});
  auto results = Apply(Chain({&full, &second}));
  ASSERT_TRUE(results) << results.error().text();
  EXPECT_EQ(results->back().Manifest.back(), last);

  // The last entry goes back to offset 0. If the end of the piece before it wrapped to a negative
  // number, 0 would seem to come after it and the entry would pass.
  Image wrapped =
      MakeImage("incremental", full.sha256, kDiskSize, {{4096, b}}, {last, {0, 10, false, {}}});
  results = Apply(Chain({&full, &wrapped}));
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().text(), "image is corrupt: bad manifest entry at disk offset 0");
}

}  // namespace
}  // namespace bm::mrby
