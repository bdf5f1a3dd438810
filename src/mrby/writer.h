#pragma once
// Writing .mrby images: a record-level writer that streams to a sink (for
// tests and fuzz seeds, which also need damaged files), and MakeImage, which
// images a raw disk file, full or incremental, with the metadata that chains
// and restore layouts read.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "mrby/format.h"
#include "mrby/mrby.h"
#include "restore/layout.h"

struct ZSTD_CCtx_s;  // zstd's context, kept out of the header

namespace bm::mrby {

// A record header's fields, written as given.
struct RecordHeader {
  uint8_t Type = 0;
  uint32_t RawLength = 0;
  int64_t DiskOffset = 0;
  uint32_t StoredLength = 0;
  uint32_t Crc = 0;
};

// A record ready to be written.
struct Record {
  RecordHeader Header;
  std::string Payload;
};

// Data records within the format's limits (contents of at most 4 MiB). They
// touch no shared state, so workers may build them in parallel.
Result<Record> CompressedRecord(int64_t offset, std::span<const uint8_t> contents, int level);
Result<Record> RawRecord(int64_t offset, std::span<const uint8_t> contents);
Result<Record> ZeroRecord(int64_t offset, uint32_t length);
// Zero when all of contents is zero, else compressed when that is smaller
// than the contents, else raw.
Result<Record> DataRecord(int64_t offset, std::span<const uint8_t> contents, int level);
// A zstd context kept for many records, so that a worker that encodes chunk
// after chunk allocates nothing for each. One thread at a time.
class Compressor {
 public:
  explicit Compressor(int level);

  // Compresses contents into out: the bytes written, or none when they do
  // not fit.
  Result<std::optional<size_t>> Compress(std::span<const uint8_t> contents, std::span<uint8_t> out);

 private:
  struct Free {
    void operator()(ZSTD_CCtx_s* ctx) const;
  };
  std::unique_ptr<ZSTD_CCtx_s, Free> ctx_;
  int level_;
};

// What a data record and its manifest entries need to know of contents:
// whether every byte is zero, their CRC-32C (0 when they are all zero) and
// their pieces (see Pieces).
struct Scanned {
  bool Zero = true;
  uint32_t Crc = 0;
  Manifest Pieces;
};
// Works through contents that lie at offset in slices small enough to stay
// in the processor's cache from one check to the next, hashing no piece that
// is all zeros.
Scanned Scan(int64_t offset, std::span<const uint8_t> contents);

// The header of the data record of contents, of the type DataRecord chooses,
// without allocating: its payload is nothing (zero), the first StoredLength
// bytes of room (compressed) or contents itself (raw). room needs only
// contents.size() - 1 bytes: a compressed record is smaller than its contents.
Result<RecordHeader> EncodeData(Compressor& z, int64_t offset, std::span<const uint8_t> contents,
                                std::span<uint8_t> room);
// The same for contents already scanned (only its Zero and Crc are read).
Result<RecordHeader> EncodeData(Compressor& z, int64_t offset, std::span<const uint8_t> contents,
                                std::span<uint8_t> room, const Scanned& scanned);

// A manifest record of these entries (at most 4 MiB of them).
Result<Record> ManifestRecord(std::span<const Piece> pieces);

// The manifest entries of contents that lie at offset: pieces cut at every
// 1 MiB boundary of the disk, Hash the first 16 bytes of their SHA-256.
Manifest Pieces(int64_t offset, std::span<const uint8_t> contents);
// The manifest entry of length zero bytes at offset (within one 1 MiB block).
Piece ZeroPiece(int64_t offset, uint32_t length);

// Receives the image's bytes in order.
using Sink = std::function<Error(std::span<const uint8_t>)>;
// A sink that appends to out.
Sink CollectInto(std::string& out);

// Streams one image: Begin, any records, Finish. Every record goes through
// Write, which counts it for the trailer and the file checksum and writes its
// header as given, so that tests can also make damaged images.
class ImageWriter {
 public:
  explicit ImageWriter(Sink sink, int level = 3);

  // The header (magic, format version, metadata length) and the metadata.
  Error Begin(uint32_t format_version, std::string_view metadata);

  Error Write(const RecordHeader& header, std::span<const uint8_t> payload);
  Error Write(const Record& record);

  Error Compressed(int64_t offset, std::span<const uint8_t> contents);
  Error Raw(int64_t offset, std::span<const uint8_t> contents);
  Error Zero(int64_t offset, uint32_t length);
  Error Data(int64_t offset, std::span<const uint8_t> contents);
  Error Manifest(std::span<const Piece> pieces);

  // The end record with the trailer (finished at finished_utc, or now) and
  // the file checksum.
  Error Finish(std::optional<Time> finished_utc = std::nullopt);
  // Only the file checksum: the digest of everything written so far. For
  // images whose end record was written with Write.
  Error Checksum();

  // The counts that Finish puts in the trailer.
  const mrby::Trailer& Trailer() const { return trailer_; }
  // The file checksum, once written.
  const crypto::Digest& FileChecksum() const { return checksum_; }

 private:
  Error Put(std::span<const uint8_t> bytes);

  Sink sink_;
  int level_;
  crypto::Sha256 sha_;
  mrby::Trailer trailer_;
  crypto::Digest checksum_{};
};

// The imaged disk as the layout reads it, and its physical sector size.
struct DiskInfo : restore::Disk {
  int64_t PhysicalSectorSize = 512;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<restore::Disk&>(*this));
    v("physicalSectorSize", PhysicalSectorSize);
  }
};

// The metadata that MakeImage writes.
struct ImageMetadata {
  std::string Kind;  // "full" or "incremental"
  std::optional<mrby::Parent> Parent;
  DiskInfo Disk;
  std::vector<restore::Partition> Partitions;
  std::string Computer;

  template <class V>
  void Fields(V& v) {
    v("kind", Kind);
    v("parent", Parent, json::IfEmpty);
    v("disk", Disk);
    v("partitions", Partitions);
    v("computer", Computer);
  }
};

struct MakeOptions {
  uint32_t FormatVersion = 2;  // 2 adds manifest records
  int Level = 3;               // zstd level
  // An incremental image: the parent image and the raw disk it was made of.
  // Only the 4 MiB chunks that differ from the parent disk are stored.
  std::string ParentImage;
  std::string ParentDisk;
  std::string ParentID;  // the parent's name in the metadata; empty: its file name
  int64_t LogicalSectorSize = 512;
  int64_t PhysicalSectorSize = 512;
  std::string Model;
  std::vector<restore::Partition> Partitions;
  std::string Computer;
  std::optional<Time> FinishedUTC;  // empty: now
  int Threads = 0;                  // compressing workers; 0: one per processor
};

// "GPT" when LBA 1 (at logical_sector_size) starts with "EFI PART", "MBR"
// when bytes 510 and 511 are 55 AA, else "RAW".
std::string PartitionStyle(std::span<const uint8_t> disk_start, int64_t logical_sector_size);

// Images the raw disk file at disk_path into image_path, through
// image_path + ".part", which is removed on failure. progress receives
// (bytes of the disk read, disk size).
Error MakeImage(const Context& ctx, std::string_view disk_path, std::string_view image_path,
                const MakeOptions& options, const Progress& progress = {});

}  // namespace bm::mrby
