#pragma once
// Disk images in the .mrby format: reading their metadata, verifying them end
// to end in one forward pass over a stream, optionally writing their contents
// to a target at byte offsets, and applying chains of full and incremental
// images.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace bm::mrby {

// Wrapped by almost every format fault, so that a caller can tell a damaged
// image from a failure of its own source or target.
extern const Error ErrCorrupt;  // "image is corrupt"

// One manifest entry: a piece of the disk that the image covers.
struct Piece {
  int64_t Off = 0;
  uint32_t Len = 0;
  bool Zero = false;
  std::array<uint8_t, 16> Hash{};
  friend bool operator==(const Piece&, const Piece&) = default;
};
using Manifest = std::vector<Piece>;

// The end record's payload.
struct Trailer {
  int64_t Records = 0;
  int64_t CapturedBytes = 0;
  int64_t ZeroBytes = 0;
  int64_t StoredBytes = 0;
  Time FinishedUTC;

  template <class V>
  void Fields(V& v) {
    v("records", Records);
    v("capturedBytes", CapturedBytes);
    v("zeroBytes", ZeroBytes);
    v("storedBytes", StoredBytes);
    v("finishedUtc", FinishedUTC);
  }
};

struct VerifyResult {
  uint32_t FormatVersion = 0;
  std::string Metadata;  // exactly as stored
  mrby::Trailer Trailer;
  int64_t FileSize = 0;     // bytes read, the file checksum included
  crypto::Digest SHA256{};  // the file checksum
  mrby::Manifest Manifest;  // filled only when asked for
};

// Receives (bytes of the file read so far, size as given).
using Progress = std::function<void(int64_t done, int64_t size)>;

// Receives the metadata once, before any record is read, and gives the
// writer for the image's contents (nullptr: nothing is written) or an error,
// which ends the verification unchanged. The writer stays the caller's.
using OpenWriter = std::function<Result<io::WriterAt*>(std::string_view metadata)>;

// An open operation that gives writer whatever the metadata.
OpenWriter WriteTo(io::WriterAt* writer);

// What a verification does besides checking the image.
struct VerifyOptions {
  // Asked for the writer once the metadata is known; none: nothing is written.
  OpenWriter Open{};
  // The result keeps the manifest entries (empty otherwise).
  bool KeepManifest = false;
  Progress OnProgress{};
  // Asked, in file order, about each data record's place (disk offset and
  // length) before its contents go to the writer, if any; an error ends the
  // verification as a failed write does. Lets a check that writes nothing
  // refuse what a target would.
  std::function<Error(int64_t offset, size_t length)> Place{};
};

// The metadata of the image at path; nothing after it is read.
Result<std::string> ReadMetadata(std::string_view path);

// Verifies the image at path.
Result<VerifyResult> Verify(const Context& ctx, std::string_view path,
                            const VerifyOptions& options = {});

// The same over a sequential source of size bytes (negative: unknown).
Result<VerifyResult> VerifyStreamTo(const Context& ctx, io::Reader& source, int64_t size,
                                  const VerifyOptions& options = {});

// An image's place in a chain, from its metadata.
struct Parent {
  std::string ID;
  std::string SHA256;  // the parent file's checksum, 64 lower-case hex digits

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("sha256", SHA256);
  }
};

struct Lineage {
  std::string Kind;  // "full" or "incremental"
  std::optional<mrby::Parent> Parent;

  template <class V>
  void Fields(V& v) {
    v("kind", Kind);
    v("parent", Parent);
  }
};

Result<Lineage> ParseLineage(std::string_view metadata);

// One image of a chain: how to open it (the chain destroys the source after
// use, which closes it) and its file size (negative: unknown).
struct ChainImage {
  std::function<Result<std::unique_ptr<io::Reader>>()> Open;
  int64_t Size = -1;
};

// Verifies and writes each image in turn into the one writer that
// options.Open gives for the first image's metadata; options.OnProgress
// receives (bytes read over the whole chain, total of the known sizes). With
// options.KeepManifest, the last result keeps its manifest; the others never do.
Result<std::vector<VerifyResult>> ApplyChain(const Context& ctx,
                                             const std::vector<ChainImage>& chain,
                                             const VerifyOptions& options);

}  // namespace bm::mrby
