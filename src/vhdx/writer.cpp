#include "vhdx/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/crypto.h"
#include "base/utf16.h"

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
constexpr uint64_t kPresent = 6;

const GUID kBATRegion = mustGUID("2DC27766-F623-4200-9D64-115E9BFD4A08");
const GUID kMetadataRegion = mustGUID("8B7CA206-4790-4B9A-B8FE-575F050F886E");
const GUID kFileParameters = mustGUID("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
const GUID kVirtualDiskSize = mustGUID("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
const GUID kVirtualDiskID = mustGUID("BECA12AB-B2E6-4523-93EF-C309E000C746");
const GUID kLogicalSectorSize = mustGUID("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
const GUID kPhysicalSectorSize = mustGUID("CDA348C7-445D-4471-9CC9-E9885251C556");

// Little-endian stores into a structure being built.
void putLE(Bytes& b, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void put16(Bytes& b, size_t at, uint16_t v) { putLE(b, at, v, 2); }
void put32(Bytes& b, size_t at, uint32_t v) { putLE(b, at, v, 4); }
void put64(Bytes& b, size_t at, uint64_t v) { putLE(b, at, v, 8); }
void putBytes(Bytes& b, size_t at, std::span<const uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
}
void putText(Bytes& b, size_t at, std::string_view text) {
  putBytes(b, at, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The CRC-32C of the whole structure with its checksum field at offset 4.
void putChecksum(Bytes& b) { put32(b, 4, crypto::Crc32c(b)); }

Bytes fileIdentifier() {
  Bytes b(64 * kKiB);
  putText(b, 0, "vhdxfile");
  putText(b, 8, ToUTF16LE("Quenfield Marrowby"));
  return b;
}

Bytes header(uint64_t sequence, const GUID& fileWrite, const GUID& dataWrite) {
  Bytes b(4 * kKiB);
  putText(b, 0, "head");
  put64(b, 8, sequence);
  putBytes(b, 16, fileWrite);
  putBytes(b, 32, dataWrite);
  // The log GUID stays zero: there is no log to replay.
  put16(b, 64, 0);  // log version
  put16(b, 66, 1);  // version
  put32(b, 68, kLogLength);
  put64(b, 72, kLogOffset);
  putChecksum(b);
  return b;
}

Bytes regionTable(uint32_t batLength) {
  Bytes b(64 * kKiB);
  putText(b, 0, "regi");
  put32(b, 8, 2);  // entries
  putBytes(b, 16, kBATRegion);
  put64(b, 32, kBATOffset);
  put32(b, 40, batLength);
  put32(b, 44, 1);  // required
  putBytes(b, 48, kMetadataRegion);
  put64(b, 64, kMetadataOffset);
  put32(b, 72, kMetadataLength);
  put32(b, 76, 1);  // required
  putChecksum(b);
  return b;
}

Bytes metadata(int64_t size, uint32_t logicalSector, uint32_t physicalSector, const GUID& diskID) {
  constexpr uint32_t kRequired = 4, kVirtualDisk = 2;
  struct Item {
    const GUID& id;
    uint32_t flags;
    Bytes data;
  };
  auto le = [](uint64_t v, size_t width) {
    Bytes d(width);
    putLE(d, 0, v, width);
    return d;
  };
  const Item items[] = {
      // The block size, then zero flags: blocks are not kept allocated, there is no parent.
      {kFileParameters, kRequired, le(kBlockSize, 8)},
      {kVirtualDiskSize, kRequired | kVirtualDisk, le(static_cast<uint64_t>(size), 8)},
      {kVirtualDiskID, kRequired | kVirtualDisk, Bytes(diskID.begin(), diskID.end())},
      {kLogicalSectorSize, kRequired | kVirtualDisk, le(logicalSector, 4)},
      {kPhysicalSectorSize, kRequired | kVirtualDisk, le(physicalSector, 4)},
  };
  Bytes b(kMetadataLength);
  putText(b, 0, "metadata");
  put16(b, 10, static_cast<uint16_t>(std::size(items)));
  for (size_t k = 0; k < std::size(items); k++) {
    const Item& item = items[k];
    size_t entry = 32 + 32 * k;
    uint32_t offset = static_cast<uint32_t>(64 * kKiB + 64 * k);
    putBytes(b, entry, item.id);
    put32(b, entry + 16, offset);
    put32(b, entry + 20, static_cast<uint32_t>(item.data.size()));
    put32(b, entry + 24, item.flags);
    putBytes(b, offset, item.data);
  }
  return b;
}

bool allZero(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kZeros[4096] = {};
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), sizeof kZeros);
    if (std::memcmp(bytes.data(), kZeros, n) != 0) return false;
    bytes = bytes.subspan(n);
  }
  return true;
}

bool present(uint64_t entry) { return (entry & kStateMask) == kPresent; }
int64_t blockOffset(uint64_t entry) { return static_cast<int64_t>(entry & ~kStateMask); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::unique_ptr<Writer>> Writer::Create(std::string_view path, int64_t size,
                                               uint32_t logical_sector_size,
                                               uint32_t physical_sector_size) {
  if (logical_sector_size != 512 && logical_sector_size != 4096)
    return Errorf("vhdx: logical sector size {} not supported", logical_sector_size);
  if (size <= 0 || size % logical_sector_size != 0 || size > kMaxDiskSize)
    return Errorf("vhdx: invalid disk size {}", size);
  auto f = winsys::File::Create(path);
  if (!f) return f.error();

  // One sector bitmap block covers 2^23 sectors, that is chunkRatio data blocks.
  int64_t chunkRatio = 4 * int64_t{logical_sector_size};
  int64_t blocks = (size + kBlockSize - 1) / kBlockSize;
  int64_t entries = blocks + (blocks - 1) / chunkRatio;
  int64_t batLength = (entries * 8 + kMiB - 1) / kMiB * kMiB;
  uint32_t physical = physical_sector_size == 512 ? 512 : 4096;
  std::unique_ptr<Writer> w(new Writer(std::move(*f), std::string(path), size, chunkRatio,
                                       std::vector<uint64_t>(static_cast<size_t>(entries)),
                                       kBATOffset + batLength));

  auto fileWrite = randomGUID(), dataWrite = randomGUID(), diskID = randomGUID();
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
    if (auto err = w->f_.WriteAt(bytes, offset)) {
      w->Abort();
      return err;
    }
  }
  return w;
}

Writer::Writer(winsys::File f, std::string path, int64_t size, int64_t chunkRatio,
               std::vector<uint64_t> bat, int64_t next)
    : f_(std::move(f)),
      path_(std::move(path)),
      size_(size),
      chunkRatio_(chunkRatio),
      bat_(std::move(bat)),
      next_(next) {}

Writer::~Writer() {
  if (!closed_) Abort();
}

uint64_t& Writer::entryAt(int64_t pos) {
  int64_t block = pos / kBlockSize;
  return bat_[static_cast<size_t>(block + block / chunkRatio_)];
}

Error Writer::check(std::string_view op, size_t length, int64_t offset) const {
  if (closed_) return Errorf("vhdx: writer closed");
  if (offset < 0 || offset > size_ || length > static_cast<uint64_t>(size_ - offset))
    return Errorf("vhdx: {} at {}+{} is outside the {}-byte disk", op, offset, length, size_);
  return {};
}

Error Writer::WriteAt(std::span<const uint8_t> bytes, int64_t offset) {
  if (auto err = check("write", bytes.size(), offset)) return err;
  while (!bytes.empty()) {
    int64_t within = offset % kBlockSize;
    auto piece = bytes.first(std::min<size_t>(bytes.size(), kBlockSize - within));
    uint64_t& entry = entryAt(offset);
    if (!present(entry) && !allZero(piece)) {
      // Appended past the end of the file, so its untouched bytes read as zeros.
      entry = static_cast<uint64_t>(next_) | kPresent;
      next_ += kBlockSize;
    }
    if (present(entry)) {
      if (auto err = f_.WriteAt(piece, blockOffset(entry) + within)) return err;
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
      auto n = f_.ReadAt(piece, blockOffset(entry) + within);
      if (!n) return n.error();
      got = *n;
    }
    std::fill(piece.begin() + static_cast<ptrdiff_t>(got), piece.end(), uint8_t{0});
    buf = buf.subspan(piece.size());
    offset += static_cast<int64_t>(piece.size());
  }
  return {};
}

Error Writer::writeBAT() {
  constexpr size_t kPerWrite = kMiB / 8;
  Bytes b;
  for (size_t i = 0; i < bat_.size(); i += kPerWrite) {
    size_t n = std::min(kPerWrite, bat_.size() - i);
    b.assign(n * 8, 0);
    for (size_t j = 0; j < n; j++) put64(b, j * 8, bat_[i + j]);
    if (auto err = f_.WriteAt(b, kBATOffset + static_cast<int64_t>(i * 8))) return err;
  }
  return {};
}

Error Writer::Close() {
  if (closed_) return {};
  closed_ = true;
  Error wrote = writeBAT();
  Error cut = f_.SetLength(next_);
  Error flushed = f_.Sync();
  Error closed = f_.Close();
  for (const Error& err : {wrote, cut, flushed}) {
    if (err) return err;
  }
  return closed;
}

void Writer::Abort() {
  if (!closed_) {
    closed_ = true;
    f_.Close();
  }
  winsys::RemoveFile(path_);
}

Result<GUID> randomGUID() {
  GUID g;
  if (auto err = crypto::RandomBytes(g)) return err;
  g[7] = (g[7] & 0x0F) | 0x40;
  g[8] = (g[8] & 0x3F) | 0x80;
  return g;
}

GUID mustGUID(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  GUID g{};
  bool ok = hex.size() == 2 * g.size();
  for (size_t i = 0; ok && i < g.size(); i++) {
    int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    g[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (!ok) {
    fmt::print(stderr, "bad GUID {}\n", text);
    std::abort();
  }
  std::reverse(g.begin(), g.begin() + 4);
  std::reverse(g.begin() + 4, g.begin() + 6);
  std::reverse(g.begin() + 6, g.begin() + 8);
  return g;
}

}  // namespace bm::vhdx
