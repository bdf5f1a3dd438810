#include "mrby/writer.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <utility>

#include "base/endian.h"
#include "base/json.h"
#include "base/zeros.h"

namespace bm::mrby {

namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Once this passes, the narrowing casts of contents.size() to uint32_t lose nothing.
Error CheckContents(std::span<const uint8_t> contents) {
  if (contents.size() > kMaxRawLength)
    return Errorf("record contents of {} bytes exceed {}", contents.size(), kMaxRawLength);
  return {};
}

Error CheckOffset(int64_t offset) {
  if (offset < 0) return Errorf("negative disk offset {}", offset);
  return {};
}

// The first 16 bytes of the SHA-256 of the bytes given to h.
std::array<uint8_t, 16> PieceHash(const crypto::Sha256& h) {
  const crypto::Digest d = h.Sum();
  std::array<uint8_t, 16> out;
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

}  // namespace

// Keeps the compressed form even when it is larger than the contents; DataRecord is the one that
// falls back to raw. The CRC covers the uncompressed contents, as it does for raw records.
Result<Record> CompressedRecord(int64_t offset, std::span<const uint8_t> contents, int level) {
  if (Error e = CheckContents(contents)) return e;
  if (Error e = CheckOffset(offset)) return e;
  Record r;
  // The bound is zstd's worst case for this input size, so compression cannot fail for lack of
  // room. The payload is cut to the real size afterwards.
  r.Payload.resize(ZSTD_compressBound(contents.size()));
  const size_t n =
      ZSTD_compress(r.Payload.data(), r.Payload.size(), contents.data(), contents.size(), level);
  if (ZSTD_isError(n)) return Errorf("compressing: {}", ZSTD_getErrorName(n));
  if (n > kMaxStoredLength) return Errorf("compressed record of {} bytes is too long", n);
  r.Payload.resize(n);
  r.Header = {kCompressed, static_cast<uint32_t>(contents.size()), offset, static_cast<uint32_t>(n),
              crypto::Crc32c(contents)};
  return r;
}

Result<Record> RawRecord(int64_t offset, std::span<const uint8_t> contents) {
  if (Error e = CheckContents(contents)) return e;
  if (Error e = CheckOffset(offset)) return e;
  const auto n = static_cast<uint32_t>(contents.size());
  return Record{{kRaw, n, offset, n, crypto::Crc32c(contents)},
                std::string(contents.begin(), contents.end())};
}

// A zero record has no payload: StoredLength and Crc are both 0, and RawLength alone tells how
// many bytes it stands for.
Result<Record> ZeroRecord(int64_t offset, uint32_t length) {
  if (length > kMaxRawLength)
    return Errorf("zero record of {} bytes exceeds {}", length, kMaxRawLength);
  if (Error e = CheckOffset(offset)) return e;
  return Record{{kZero, length, offset, 0, 0}, {}};
}

Compressor::Compressor(int level) : ctx_(ZSTD_createCCtx()), level_(level) {
  if (!ctx_) throw std::bad_alloc();
}

void Compressor::Free::operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }

Result<std::optional<size_t>> Compressor::Compress(std::span<const uint8_t> contents,
                                                   std::span<uint8_t> out) {
  const size_t n = ZSTD_compressCCtx(ctx_.get(), out.data(), out.size(), contents.data(),
                                     contents.size(), level_);
  // Running out of room is also a zstd error, so it must be tested before the general check. It
  // becomes an empty optional, which EncodeData reads as "store raw" and not as a failure.
  if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return std::optional<size_t>();
  if (ZSTD_isError(n)) return Errorf("compressing: {}", ZSTD_getErrorName(n));
  return std::optional<size_t>(n);
}

Result<RecordHeader> EncodeData(Compressor& z, int64_t offset, std::span<const uint8_t> contents,
                                std::span<uint8_t> room) {
  if (Error e = CheckContents(contents)) return e;
  if (Error e = CheckOffset(offset)) return e;
  const bool zero = AllZero(contents);
  return EncodeData(z, offset, contents, room,
                    {.Zero = zero, .Crc = zero ? 0 : crypto::Crc32c(contents), .Pieces = {}});
}

Result<RecordHeader> EncodeData(Compressor& z, int64_t offset, std::span<const uint8_t> contents,
                                std::span<uint8_t> room, const Scanned& scanned) {
  if (Error e = CheckContents(contents)) return e;
  if (Error e = CheckOffset(offset)) return e;
  const auto n = static_cast<uint32_t>(contents.size());
  if (scanned.Zero) return RecordHeader{kZero, n, offset, 0, 0};
  // Only a compressed record smaller than its contents is worth keeping.
  auto packed = z.Compress(contents, room.first(std::min<size_t>(room.size(), n - 1)));
  if (!packed) return packed.error();
  const uint32_t crc = scanned.Crc;
  if (*packed) return RecordHeader{kCompressed, n, offset, static_cast<uint32_t>(**packed), crc};
  return RecordHeader{kRaw, n, offset, n, crc};
}

Result<Record> DataRecord(int64_t offset, std::span<const uint8_t> contents, int level) {
  // EncodeData checks this again, but here it comes before the payload is allocated, so oversized
  // contents cost no memory.
  if (Error e = CheckContents(contents)) return e;
  Compressor z(level);
  Record r;
  r.Payload.resize(contents.size());
  auto h = EncodeData(z, offset, contents,
                      {reinterpret_cast<uint8_t*>(r.Payload.data()), r.Payload.size()});
  if (!h) return h.error();
  r.Header = *h;
  // After a failed attempt to fit, the buffer holds no usable data, so the contents are copied
  // over it. The resize below then trims a compressed payload and empties a zero one.
  if (h->Type == kRaw) r.Payload.assign(contents.begin(), contents.end());
  r.Payload.resize(h->StoredLength);
  return r;
}

Result<Record> ManifestRecord(std::span<const Piece> pieces) {
  // Dividing the limit, not multiplying the count, keeps the test free of overflow.
  if (pieces.size() > kMaxRawLength / kPieceSize)
    return Errorf("manifest record of {} entries is too long", pieces.size());
  Record r;
  // The resize fills with zeros, so bytes 13 to 15 of each entry, which the loop does not set, are
  // 0.
  r.Payload.resize(pieces.size() * kPieceSize);
  auto out = std::span(reinterpret_cast<uint8_t*>(r.Payload.data()), r.Payload.size());
  for (size_t i = 0; i < pieces.size(); i++) {
    auto e = out.subspan(i * kPieceSize, kPieceSize);
    le::Store<int64_t>(e, 0, pieces[i].Off);
    le::Store<uint32_t>(e, 8, pieces[i].Len);
    e[12] = pieces[i].Zero ? 1 : 0;
    std::copy(pieces[i].Hash.begin(), pieces[i].Hash.end(), e.begin() + 16);
  }
  const auto n = static_cast<uint32_t>(r.Payload.size());
  r.Header = {kManifest, n, 0, n, crypto::Crc32c(Bytes(r.Payload))};
  return r;
}

Manifest Pieces(int64_t offset, std::span<const uint8_t> contents) {
  return Scan(offset, contents).Pieces;
}

Piece ZeroPiece(int64_t offset, uint32_t length) {
  static const std::vector<uint8_t> kZeros(kPieceBlock);
  static const std::array<uint8_t, 16> kWhole = [] {
    crypto::Sha256 h;
    h.Update(kZeros);
    return PieceHash(h);
  }();
  Piece p{offset, length, true, kWhole};
  if (length != kPieceBlock) {
    crypto::Sha256 h;
    h.Update(std::span(kZeros).first(std::min<size_t>(length, kZeros.size())));
    p.Hash = PieceHash(h);
  }
  return p;
}

Scanned Scan(int64_t offset, std::span<const uint8_t> contents) {
  constexpr size_t kSlice = 128 << 10;
  Scanned out;
  size_t crc_to = 0;  // the CRC covers contents up to here; it waits while all are zeros
  size_t at = 0;
  while (at < contents.size()) {
    const int64_t off = offset + static_cast<int64_t>(at);
    const size_t len = std::min<size_t>(contents.size() - at,
                                        kPieceBlock - static_cast<size_t>(off % kPieceBlock));
    const auto piece = contents.subspan(at, len);
    // Made at the piece's first slice that is not all zeros, which the zeros
    // before it then go into.
    std::optional<crypto::Sha256> h;
    size_t hashed = 0;
    for (size_t s = 0; s < len; s += kSlice) {
      const size_t end = std::min(len, s + kSlice);
      if (!h && !AllZero(piece.subspan(s, end - s))) {
        h.emplace();
        out.Zero = false;
      }
      if (h) {
        h->Update(piece.subspan(hashed, end - hashed));
        hashed = end;
      }
      if (!out.Zero) {
        out.Crc = crypto::Crc32c(contents.subspan(crc_to, at + end - crc_to), out.Crc);
        crc_to = at + end;
      }
    }
    out.Pieces.push_back(h ? Piece{off, static_cast<uint32_t>(len), false, PieceHash(*h)}
                           : ZeroPiece(off, static_cast<uint32_t>(len)));
    at += len;
  }
  return out;
}

// The sink holds a reference, so out must outlive it and every writer that uses it.
Sink CollectInto(std::string& out) {
  return [&out](std::span<const uint8_t> b) {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Error{};
  };
}

ImageWriter::ImageWriter(Sink sink, int level) : sink_(std::move(sink)), level_(level) {}

// Whatever should count towards the file checksum has to go through here, not straight to sink_.
Error ImageWriter::Put(std::span<const uint8_t> bytes) {
  sha_.Update(bytes);
  return sink_(bytes);
}

Error ImageWriter::Begin(uint32_t format_version, std::string_view metadata) {
  // Checked before the first Put, so a refusal leaves the sink untouched.
  if (metadata.size() > kMaxMetadata)
    return Errorf("metadata of {} bytes exceeds {}", metadata.size(), kMaxMetadata);
  std::array<uint8_t, kHeaderSize> h{};
  std::copy(kMagic.begin(), kMagic.end(), h.begin());
  le::Store<uint32_t>(h, 8, format_version);
  le::Store<uint32_t>(h, 12, static_cast<uint32_t>(metadata.size()));
  if (Error e = Put(h)) return e;
  return Put(Bytes(metadata));
}

Error ImageWriter::Write(const RecordHeader& header, std::span<const uint8_t> payload) {
  std::array<uint8_t, kRecordHeaderSize> h{};
  h[0] = header.Type;
  le::Store<uint32_t>(h, 4, header.RawLength);
  le::Store<int64_t>(h, 8, header.DiskOffset);
  le::Store<uint32_t>(h, 16, header.StoredLength);
  le::Store<uint32_t>(h, 20, header.Crc);
  // The end record is not counted, because its payload is the already encoded trailer. StoredBytes
  // follows the real payload size, not the header's StoredLength, while the other byte counts
  // trust RawLength. A zero record of 4096 bytes adds 1 to Records, 0 to StoredBytes and 4096 to
  // both CapturedBytes and ZeroBytes. A manifest adds to Records and StoredBytes alone.
  if (header.Type != kEnd) {
    trailer_.Records++;
    trailer_.StoredBytes += static_cast<int64_t>(payload.size());
    if (header.Type == kCompressed || header.Type == kRaw || header.Type == kZero)
      trailer_.CapturedBytes += header.RawLength;
    if (header.Type == kZero) trailer_.ZeroBytes += header.RawLength;
  }
  if (Error e = Put(h)) return e;
  return Put(payload);
}

Error ImageWriter::Write(const Record& record) {
  return Write(record.Header, Bytes(record.Payload));
}

Error ImageWriter::Compressed(int64_t offset, std::span<const uint8_t> contents) {
  auto r = CompressedRecord(offset, contents, level_);
  return r ? Write(*r) : r.error();
}

Error ImageWriter::Raw(int64_t offset, std::span<const uint8_t> contents) {
  auto r = RawRecord(offset, contents);
  return r ? Write(*r) : r.error();
}

Error ImageWriter::Zero(int64_t offset, uint32_t length) {
  auto r = ZeroRecord(offset, length);
  return r ? Write(*r) : r.error();
}

Error ImageWriter::Data(int64_t offset, std::span<const uint8_t> contents) {
  auto r = DataRecord(offset, contents, level_);
  return r ? Write(*r) : r.error();
}

Error ImageWriter::Manifest(std::span<const Piece> pieces) {
  auto r = ManifestRecord(pieces);
  return r ? Write(*r) : r.error();
}

Error ImageWriter::Finish(std::optional<Time> finished_utc) {
  trailer_.FinishedUTC = finished_utc ? *finished_utc : Time::Now().UTC();
  // The counts are frozen into text here, so all other records must be written before this point.
  const std::string text = json::Encode(trailer_);
  if (text.size() > kMaxEndLength) return Errorf("trailer of {} bytes is too long", text.size());
  const auto n = static_cast<uint32_t>(text.size());
  if (Error e = Write({kEnd, n, 0, n, crypto::Crc32c(Bytes(text))}, Bytes(text))) return e;
  return Checksum();
}

Error ImageWriter::Checksum() {
  checksum_ = sha_.Sum();
  // Sent directly to the sink, because the digest cannot be part of the bytes it covers.
  return sink_(checksum_);
}

std::string PartitionStyle(std::span<const uint8_t> disk_start, int64_t logical_sector_size) {
  static constexpr std::string_view kGpt = "EFI PART";
  const auto lba1 = static_cast<size_t>(logical_sector_size);
  // GPT is tried first, since a GPT disk normally carries a protective MBR with the same 55 AA
  // signature. With 4096-byte sectors this needs at least 4104 bytes of disk_start; a shorter span
  // falls through to the MBR test.
  if (disk_start.size() >= lba1 + kGpt.size() &&
      std::equal(kGpt.begin(), kGpt.end(), disk_start.begin() + lba1))
    return "GPT";
  if (disk_start.size() >= 512 && disk_start[510] == 0x55 && disk_start[511] == 0xAA) return "MBR";
  return "RAW";
}

}  // namespace bm::mrby
