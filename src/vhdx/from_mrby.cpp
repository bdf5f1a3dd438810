#include "vhdx/from_mrby.h"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "gpt/gpt.h"
#include "restore/layout.h"
#include "vhdx/writer.h"

namespace bm::vhdx {
namespace {

// The imaged disk's size and sector sizes, from the image's metadata.
struct DiskGeometry {
  // A key missing from the metadata leaves its 0, which fromChain refuses for the size and accepts
  // for the sector sizes.
  int64_t Size = 0;
  int64_t LogicalSectorSize = 0;
  int64_t PhysicalSectorSize = 0;

  template <class V>
  void Fields(V& v) {
    v("size", Size);
    v("logicalSectorSize", LogicalSectorSize);
    v("physicalSectorSize", PhysicalSectorSize);
  }
};

struct ImageDisk {
  DiskGeometry Disk;

  template <class V>
  void Fields(V& v) {
    v("disk", Disk);
  }
};

// The sector sizes are unsigned 32-bit numbers; anything else does not have
// the metadata's shape.
Error checkSectorSize(std::string_view key, int64_t value) {
  // Tested on the 64-bit value, before fromChain narrows it: 4294967808 is 2^32 + 512 and would
  // turn into 512.
  if (std::in_range<uint32_t>(value)) return {};
  return Errorf("json: cannot unmarshal number {} into field \"disk.{}\" of type uint32", value,
                key);
}

Result<DiskGeometry> parseGeometry(std::string_view metadata) {
  auto image = json::Parse<ImageDisk>(metadata);
  if (!image) return image.error();
  const DiskGeometry& disk = image->Disk;
  if (Error e = checkSectorSize("logicalSectorSize", disk.LogicalSectorSize)) return e;
  if (Error e = checkSectorSize("physicalSectorSize", disk.PhysicalSectorSize)) return e;
  return disk;
}

// The caller's source, which the chain may "close" without closing it.
class Borrowed final : public io::Reader {
 public:
  explicit Borrowed(io::Reader& source) : source_(source) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return source_.Read(buf); }

 private:
  io::Reader& source_;
};

constexpr size_t kMBRSize = 512;
constexpr size_t kDiskSignature = 440;  // 4 bytes

}  // namespace

Result<mrby::VerifyResult> FromMrbyNewIDs(const Context& ctx, io::Reader& source, int64_t size,
                                          std::string_view path, const mrby::Progress& progress) {
  mrby::ChainImage image;
  // The lambda and Borrowed hold only references, so source must outlive the call to fromChain.
  image.Open = [&source]() -> Result<std::unique_ptr<io::Reader>> {
    return std::unique_ptr<io::Reader>(std::make_unique<Borrowed>(source));
  };
  image.Size = size;
  auto results = fromChain(ctx, {image}, path, progress, true);
  if (!results) return results.error();
  return std::move(results->front());
}

Result<std::vector<mrby::VerifyResult>> fromChain(const Context& ctx,
                                                  const std::vector<mrby::ChainImage>& chain,
                                                  std::string_view path,
                                                  const mrby::Progress& progress, bool new_ids) {
  // Written beside path until it is whole; dropped or aborted, it goes.
  std::unique_ptr<Writer> vhdx;
  int64_t disk_size = 0, sector_size = 0;
  mrby::VerifyOptions options;
  options.Open = [&](std::string_view metadata) -> Result<io::WriterAt*> {
    auto disk = parseGeometry(metadata);
    if (!disk) return Wrapf(disk.error(), "image metadata: {}", disk.error());
    if (disk->Size <= 0) return Error::New("the image does not record the disk size");
    disk_size = disk->Size;
    sector_size =
        disk->LogicalSectorSize == 0 ? restore::kDefaultSectorSize : disk->LogicalSectorSize;
    auto created = Writer::CreateBeside(path, disk_size, static_cast<uint32_t>(sector_size),
                                        static_cast<uint32_t>(disk->PhysicalSectorSize));
    if (!created) return created.error();
    vhdx = std::move(*created);
    return vhdx.get();
  };
  options.KeepManifest = true;
  options.OnProgress = progress;

  auto results = mrby::ApplyChain(ctx, chain, options);
  if (!results) return results.error();
  if (new_ids) {
    if (Error e = freshIDs(*vhdx, sector_size, disk_size)) return e;
  }
  if (Error e = vhdx->Close()) return e;
  return results;
}

Error freshIDs(io::ReadWriterAt& disk, int64_t sector_size, int64_t disk_size) {
  // Any failure to read a GPT leads on to the MBR path; if the disk itself is unreadable, the
  // ReadAt there reports it.
  if (auto table = gpt::Read(disk, sector_size, disk_size)) {
    if (Error e = table->NewIDs()) return e;
    return table->Write(disk);
  }
  // No GPT: an MBR disk, known by its boot sector mark.
  std::array<uint8_t, kMBRSize> mbr{};
  if (Error e = disk.ReadAt(mbr, 0)) return e;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return {};
  if (Error e = crypto::RandomBytes(std::span(mbr).subspan(kDiskSignature, 4))) return e;
  // Writes back the sector just read, so only bytes 440 to 443 differ.
  return disk.WriteAt(mbr, 0);
}

}  // namespace bm::vhdx
