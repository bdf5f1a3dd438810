#include "vhdx/writer.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/endian.h"
#include "base/guid.h"
#include "base/utf16.h"
#include "base/zeros.h"

namespace bm::vhdx {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kBlockSize = 2 * kMiB;
constexpr int64_t kMaxDiskSize = int64_t{64} << 40;

// File layout.
constexpr int64_t kHeader1Offset = 64 * kKiB;
constexpr int64_t kHeader2Offset = 128 * kKiB;
constexpr int64_t kRegionTableOffset = 192 * kKiB;
constexpr int64_t kRegionTable2Offset = 256 * kKiB;
constexpr int64_t kLogOffset = kMiB;
constexpr int64_t kLogLength = kMiB;
constexpr int64_t kMetadataOffset = 2 * kMiB;
constexpr int64_t kMetadataLength = kMiB;
constexpr int64_t kBATOffset = 3 * kMiB;

// The low bits of a BAT entry hold the block's state.
constexpr uint64_t kStateMask = 7;
// Blocks start at whole MiB offsets, which leaves the state bits free: a block placed at 4 MiB has
// the entry 0x400006. An entry of zero is a block without room in the file.
constexpr uint64_t kPresent = 6;

constexpr Guid kBATRegion = MustGuid("2DC27766-F623-4200-9D64-115E9BFD4A08");
constexpr Guid kMetadataRegion = MustGuid("8B7CA206-4790-4B9A-B8FE-575F050F886E");
constexpr Guid kFileParameters = MustGuid("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
constexpr Guid kVirtualDiskSize = MustGuid("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
constexpr Guid kVirtualDiskID = MustGuid("BECA12AB-B2E6-4523-93EF-C309E000C746");
constexpr Guid kLogicalSectorSize = MustGuid("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
constexpr Guid kPhysicalSectorSize = MustGuid("CDA348C7-445D-4471-9CC9-E9885251C556");

// The bytes must fit within b, which is not grown here.
void putBytes(Bytes& b, size_t at, std::span<const uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
}
void putText(Bytes& b, size_t at, std::string_view text) {
  putBytes(b, at, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The CRC-32C of the whole structure with its checksum field at offset 4.
void putChecksum(Bytes& b) { le::Store<uint32_t>(b, 4, crypto::Crc32c(b)); }

Bytes fileIdentifier() {
  Bytes b(64 * kKiB);
  putText(b, 0, "vhdxfile");
  putText(b, 8, ToUTF16LE("Quenfield Marrowby"));
  return b;
}

// The two copies carry the same GUIDs and differ in sequence; a VHDX reader takes the valid header
// with the higher number as the current one.
Bytes header(uint64_t sequence, const Guid& fileWrite, const Guid& dataWrite) {
  Bytes b(4 * kKiB);
  putText(b, 0, "head");
  le::Store<uint64_t>(b, 8, sequence);
  putBytes(b, 16, fileWrite);
  putBytes(b, 32, dataWrite);
  // The log GUID stays zero: there is no log to replay.
  le::Store<uint16_t>(b, 64, 0);  // log version
  le::Store<uint16_t>(b, 66, 1);  // version
  le::Store<uint32_t>(b, 68, kLogLength);
  le::Store<uint64_t>(b, 72, kLogOffset);
  // Comes last, as the checksum covers every byte stored above while its own field is still zero.
  putChecksum(b);
  return b;
}

Bytes regionTable(uint32_t batLength) {
  Bytes b(64 * kKiB);
  putText(b, 0, "regi");
  le::Store<uint32_t>(b, 8, 2);  // entries
  putBytes(b, 16, kBATRegion);
  le::Store<uint64_t>(b, 32, kBATOffset);
  le::Store<uint32_t>(b, 40, batLength);
  le::Store<uint32_t>(b, 44, 1);  // required
  putBytes(b, 48, kMetadataRegion);
  le::Store<uint64_t>(b, 64, kMetadataOffset);
  le::Store<uint32_t>(b, 72, kMetadataLength);
  le::Store<uint32_t>(b, 76, 1);  // required
  putChecksum(b);
  return b;
}

Bytes metadata(int64_t size, uint32_t logicalSector, uint32_t physicalSector, const Guid& diskID) {
  constexpr uint32_t kRequired = 4, kVirtualDisk = 2;
  struct Item {
    const Guid& id;
    uint32_t flags;
    Bytes data;
  };
  // The argument's type sets the item's stored length, so the casts below matter: the disk size
  // must take 8 bytes and a sector size 4.
  auto field = [](auto v) {
    Bytes d(sizeof v);
    le::Store(d, 0, v);
    return d;
  };
  const Item items[] = {
      // The block size, then zero flags: blocks are not kept allocated, there is no parent.
      {kFileParameters, kRequired, field(uint64_t{kBlockSize})},
      {kVirtualDiskSize, kRequired | kVirtualDisk, field(static_cast<uint64_t>(size))},
      {kVirtualDiskID, kRequired | kVirtualDisk, Bytes(diskID.begin(), diskID.end())},
      {kLogicalSectorSize, kRequired | kVirtualDisk, field(logicalSector)},
      {kPhysicalSectorSize, kRequired | kVirtualDisk, field(physicalSector)},
  };
  Bytes b(kMetadataLength);
  putText(b, 0, "metadata");
  le::Store<uint16_t>(b, 10, static_cast<uint16_t>(std::size(items)));
  for (size_t k = 0; k < std::size(items); k++) {
    const Item& item = items[k];
    // Table entries are 32 bytes each after a 32-byte header, and the data lies in 64-byte slots
    // from 64 KiB on, enough for the longest item, a 16-byte GUID. Item 3 has its entry at 128 and
    // its data at 65728, both counted from the start of the metadata region.
    size_t entry = 32 + 32 * k;
    uint32_t offset = static_cast<uint32_t>(64 * kKiB + 64 * k);
    putBytes(b, entry, item.id);
    le::Store<uint32_t>(b, entry + 16, offset);
    le::Store<uint32_t>(b, entry + 20, static_cast<uint32_t>(item.data.size()));
    le::Store<uint32_t>(b, entry + 24, item.flags);
    putBytes(b, offset, item.data);
  }
  return b;
}

bool present(uint64_t entry) { return (entry & kStateMask) == kPresent; }
int64_t blockOffset(uint64_t entry) { return static_cast<int64_t>(entry & ~kStateMask); }

}  // namespace

Result<std::unique_ptr<Writer>> Writer::Create(std::string_view path, int64_t size,
                                               uint32_t logical_sector_size,
                                               uint32_t physical_sector_size) {
  return create(path, false, size, logical_sector_size, physical_sector_size);
}

Result<std::unique_ptr<Writer>> Writer::CreateBeside(std::string_view path, int64_t size,
                                                     uint32_t logical_sector_size,
                                                     uint32_t physical_sector_size) {
  return create(path, true, size, logical_sector_size, physical_sector_size);
}

Result<std::unique_ptr<Writer>> Writer::create(std::string_view path, bool beside, int64_t size,
                                               uint32_t logical_sector_size,
                                               uint32_t physical_sector_size) {
  // The arguments are checked before any file is made, so a refusal leaves an existing file at
  // path as it was. This check also keeps zero out of the remainder below.
  if (logical_sector_size != 512 && logical_sector_size != 4096)
    return Errorf("vhdx: logical sector size {} not supported", logical_sector_size);
  if (size <= 0 || size % logical_sector_size != 0 || size > kMaxDiskSize)
    return Errorf("vhdx: invalid disk size {}", size);

  // One sector bitmap block covers 2^23 sectors, that is chunkRatio data blocks.
  int64_t chunkRatio = 4 * int64_t{logical_sector_size};
  int64_t blocks = (size + kBlockSize - 1) / kBlockSize;
  // A sector bitmap entry follows each full run of chunkRatio data blocks, but not the last run.
  // With 512-byte sectors the ratio is 2048, so 2048 blocks take 2048 entries and 2049 take 2050.
  int64_t entries = blocks + (blocks - 1) / chunkRatio;
  // Rounded up to whole MiB, which keeps the blocks behind the table aligned: 131135 entries fill
  // 1049080 bytes and get 2 MiB. The largest disk with 512-byte sectors needs 257 MiB, so the
  // length fits the region table's 32-bit field.
  int64_t batLength = (entries * 8 + kMiB - 1) / kMiB * kMiB;
  // Any other size is recorded as 4096 rather than refused, for example 4000.
  uint32_t physical = physical_sector_size == 512 ? 512 : 4096;
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Writer> w(new Writer(std::string(path), size, chunkRatio,
                                       std::vector<uint64_t>(static_cast<size_t>(entries)),
                                       kBATOffset + batLength));
  if (beside) {
    auto f = winsys::PendingFile::Create(path);
    if (!f) return f.error();
    w->pending_.emplace(std::move(*f));
  } else {
    auto f = winsys::File::Create(path);
    if (!f) return f.error();
    w->plain_ = std::move(*f);
    // Set only once the file has been made, as it lets Abort remove path_. For a file written
    // beside, it stays false until Close has renamed it, so that Abort spares an older file at
    // path_.
    w->atPath_ = true;
  }

  auto fileWrite = RandomGuid(), dataWrite = RandomGuid(), diskID = RandomGuid();
  for (const auto& g : {fileWrite, dataWrite, diskID}) {
    if (!g) {
      w->Abort();
      return g.error();
    }
  }
  Bytes regions = regionTable(static_cast<uint32_t>(batLength));
  const std::pair<int64_t, Bytes> fixed[] = {
      {0, fileIdentifier()},
      {kHeader1Offset, header(1, *fileWrite, *dataWrite)},
      {kHeader2Offset, header(2, *fileWrite, *dataWrite)},
      {kRegionTableOffset, regions},
      {kRegionTable2Offset, regions},
      {kLogOffset, Bytes(kLogLength)},
      {kMetadataOffset, metadata(size, logical_sector_size, physical, *diskID)},
  };
  for (const auto& [offset, bytes] : fixed) {
    if (auto err = w->file().WriteAt(bytes, offset)) {
      w->Abort();
      return err;
    }
  }
  // The thread keeps a reference to the file, which lives inside the heap-allocated Writer and so
  // does not move when w is returned. Started after the fixed structures are in place.
  w->writeBack_.emplace(w->file());
  return w;
}

Writer::Writer(std::string path, int64_t size, int64_t chunkRatio, std::vector<uint64_t> bat,
               int64_t next)
    : path_(std::move(path)),
      size_(size),
      chunkRatio_(chunkRatio),
      bat_(std::move(bat)),
      next_(next) {}

Writer::~Writer() {
  if (!closed_) Abort();
}

// Skips the bitmap entries before the block: at a ratio of 2048, block 2047 has index 2047 and
// block 2048 has index 2049. pos must be below size_; check lets an offset equal to size_ through
// only with a length of zero, and then the callers' loops do not run.
uint64_t& Writer::entryAt(int64_t pos) {
  int64_t block = pos / kBlockSize;
  return bat_[static_cast<size_t>(block + block / chunkRatio_)];
}

Error Writer::check(std::string_view op, size_t length, int64_t offset) const {
  if (closed_) return Errorf("vhdx: writer closed");
  // Compares with the room left instead of adding offset and length, which could overflow. Ten
  // bytes at 67108859 of a 67108864-byte disk are refused, as only 5 are left.
  if (offset < 0 || offset > size_ || length > static_cast<uint64_t>(size_ - offset))
    return Errorf("vhdx: {} at {}+{} is outside the {}-byte disk", op, offset, length, size_);
  return {};
}

Error Writer::WriteAt(std::span<const uint8_t> bytes, int64_t offset) {
  return write(bytes, offset, false);
}

Error Writer::WriteZeros(std::span<const uint8_t> zeros, int64_t offset) {
  return write(zeros, offset, true);
}

Error Writer::write(std::span<const uint8_t> bytes, int64_t offset, bool zeros) {
  if (auto err = check("write", bytes.size(), offset)) return err;
  while (!bytes.empty()) {
    int64_t within = offset % kBlockSize;
    auto piece = bytes.first(std::min<size_t>(bytes.size(), kBlockSize - within));
    uint64_t& entry = entryAt(offset);
    if (!present(entry) && !zeros && !AllZero(piece)) {
      // Appended past the end of the file, so its untouched bytes read as zeros.
      entry = static_cast<uint64_t>(next_) | kPresent;
      writeBack_->FinishedBelow(next_);
      next_ += kBlockSize;
    }
    if (present(entry)) {
      if (auto err = file().WriteAt(piece, blockOffset(entry) + within)) return err;
    }
    bytes = bytes.subspan(piece.size());
    offset += static_cast<int64_t>(piece.size());
  }
  return {};
}

Error Writer::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (auto err = check("read", buf.size(), offset)) return err;
  while (!buf.empty()) {
    int64_t within = offset % kBlockSize;
    auto piece = buf.first(std::min<size_t>(buf.size(), kBlockSize - within));
    uint64_t entry = entryAt(offset);
    size_t got = 0;
    if (present(entry)) {
      // A placed block may still end beyond the end of the file until Close.
      auto n = file().ReadAt(piece, blockOffset(entry) + within);
      if (!n) return n.error();
      got = *n;
    }
    // Clears what the file did not supply: the whole piece for an unplaced block, or the tail
    // after a short read. If only 512 bytes of the last block are in the file, a 4096-byte read
    // from its start gets 3584 zeros here.
    std::fill(piece.begin() + static_cast<ptrdiff_t>(got), piece.end(), uint8_t{0});
    buf = buf.subspan(piece.size());
    offset += static_cast<int64_t>(piece.size());
  }
  return {};
}

Error Writer::writeBAT() {
  // Limits the buffer to 1 MiB, or 131072 entries. A table of 131135 entries takes two writes, the
  // second with 63.
  constexpr size_t kPerWrite = kMiB / 8;
  Bytes b;
  for (size_t i = 0; i < bat_.size(); i += kPerWrite) {
    size_t n = std::min(kPerWrite, bat_.size() - i);
    b.assign(n * 8, 0);
    for (size_t j = 0; j < n; j++) le::Store<uint64_t>(b, j * 8, bat_[i + j]);
    if (auto err = file().WriteAt(b, kBATOffset + static_cast<int64_t>(i * 8))) return err;
  }
  return {};
}

Error Writer::Close() {
  if (closed_) return {};
  // Set before anything can fail: the destructor then does not abort, and a second Close returns
  // no error even if the first one did.
  closed_ = true;
  writeBack_.reset();
  Error err = writeBAT();
  // Extends the last block to its full 2 MiB where only its start was written. With no block
  // placed, the file ends right after the table's region.
  Error cut = file().SetLength(next_);
  if (!err) err = cut;
  if (pending_) {
    if (err) {
      // Whether the half-written file goes matters no more than the error above.
      (void)pending_->Discard();
      return err;
    }
    // Flushes, closes and renames; on failure the file is removed.
    if (Error committed = pending_->Commit()) return committed;
    atPath_ = true;
    return {};
  }
  // Both steps run even after an earlier error, so that the file gets closed; the first error is
  // the one returned. The file stays at path_, where Abort can still remove it.
  Error flushed = plain_.Sync();
  Error closed = plain_.Close();
  if (!err) err = flushed;
  return err ? err : closed;
}

// Gives nothing: a writer is aborted on the way out of a failure that is
// being reported already, or to give up a file no longer wanted. A file that
// cannot be removed keeps a name that the next Create empties.
void Writer::Abort() {
  if (!closed_) {
    closed_ = true;
    writeBack_.reset();
    if (pending_) {
      (void)pending_->Discard();  // removes it
    } else {
      (void)plain_.Close();  // its contents are being given up
    }
  }
  if (!atPath_) return;
  atPath_ = false;
  (void)winsys::RemoveFile(path_);  // left behind, it is emptied by the next Create
}

}  // namespace bm::vhdx
