// Lineage of images and the application of a chain of them to one target.

#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "mrby/mrby.h"

namespace bm::mrby {
namespace {

struct DiskSize {
  int64_t Size = 0;

  template <class V>
  void Fields(V& v) {
    v("size", Size);
  }
};

struct ImageDisk {
  DiskSize Disk;

  template <class V>
  void Fields(V& v) {
    v("disk", Disk);
  }
};

// The imaged disk's size; a value that cannot be read counts as 0.
int64_t diskSize(std::string_view metadata) {
  auto image = json::Parse<ImageDisk>(metadata);
  return image ? image->Disk.Size : 0;
}

// Checks each image against the one before it once its metadata is known,
// before any of its records is read, and opens the target for the first.
class Linker {
 public:
  explicit Linker(const OpenWriter& open) : open_(open) {}

  // n counts from 1; previous is the result of image n - 1 (unused for 1).
  Result<io::WriterAt*> Check(int n, const VerifyResult* previous, std::string_view metadata) {
    auto lineage = ParseLineage(metadata);
    if (!lineage) return Wrapf(ErrCorrupt, "{}: {}", ErrCorrupt, lineage.error());
    const int64_t size = diskSize(metadata);
    if (n == 1) {
      if (lineage->Kind != "full") return Error::New("the chain does not start with a full image");
      size_ = size;
      if (!open_) return nullptr;
      auto writer = open_(metadata);
      if (!writer) return writer.error();
      writer_ = *writer;
      return writer_;
    }
    if (lineage->Kind != "incremental" || lineage->Parent->SHA256 != crypto::Hex(previous->SHA256))
      return Errorf("image {} of the chain does not build on the image before it", n);
    if (size != size_) return Errorf("image {} of the chain is of a different disk size", n);
    return writer_;
  }

 private:
  const OpenWriter& open_;
  io::WriterAt* writer_ = nullptr;
  int64_t size_ = 0;
};

}  // namespace

Result<Lineage> ParseLineage(std::string_view metadata) {
  auto lineage = json::Parse<Lineage>(metadata);
  if (!lineage) return lineage.error();
  if (lineage->Kind.empty()) lineage->Kind = "full";
  if (lineage->Kind == "full") {
    if (lineage->Parent) return Error::New("a full image cannot have a parent");
  } else if (lineage->Kind == "incremental") {
    const auto& parent = lineage->Parent;
    if (!parent || parent->ID.empty() || parent->SHA256.size() != 64)
      return Error::New("an incremental image must name its parent");
  } else {
    return Errorf("unknown image kind {}", Quote(lineage->Kind));
  }
  return lineage;
}

Result<std::vector<VerifyResult>> ApplyChain(const Context& ctx,
                                             const std::vector<ChainImage>& chain,
                                             const VerifyOptions& options) {
  if (chain.empty()) return Error::New("empty chain");
  int64_t total = 0;
  for (const ChainImage& image : chain)
    if (image.Size >= 0) total += image.Size;

  Linker linker(options.Open);
  std::vector<VerifyResult> results;
  int64_t base = 0;
  for (size_t i = 0; i < chain.size(); i++) {
    if (Error e = ctx.Err()) return e;
    const int n = static_cast<int>(i) + 1;
    const VerifyResult* previous = results.empty() ? nullptr : &results.back();
    VerifyOptions image;
    image.Open = [&](std::string_view metadata) { return linker.Check(n, previous, metadata); };
    image.KeepManifest = options.KeepManifest;
    if (options.OnProgress)
      image.OnProgress = [&](int64_t done, int64_t) { options.OnProgress(base + done, total); };

    // The source goes, and so closes, at the end of each turn, also after a failure.
    auto source = chain[i].Open();
    if (!source) return source.error();
    auto result = VerifyStreamTo(ctx, **source, chain[i].Size, image);
    if (!result) return result.error();

    base += result->FileSize;
    if (!results.empty()) results.back().Manifest.clear();
    results.push_back(std::move(*result));
  }
  return results;
}

}  // namespace bm::mrby
