#pragma once
// The fixed layout of .mrby files, shared by the writer and the reader.

#include <array>
#include <cstddef>
#include <cstdint>

namespace bm::mrby {

inline constexpr std::array<uint8_t, 8> kMagic = {'M', 'R', 'B', 'Y', 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kRecordHeaderSize = 32;
inline constexpr size_t kChecksumSize = 32;
inline constexpr size_t kPieceSize = 32;  // one manifest entry
// A header, one record header and the checksum.
inline constexpr int64_t kMinFileSize = kHeaderSize + kRecordHeaderSize + kChecksumSize;

inline constexpr uint32_t kMaxMetadata = 16 << 20;
inline constexpr uint32_t kMaxRawLength = 4 << 20;
inline constexpr uint32_t kMaxStoredLength = kMaxRawLength + kMaxRawLength / 8;
inline constexpr uint32_t kMaxEndLength = (1 << 20) + (1 << 20) / 8;
inline constexpr uint32_t kPieceBlock = 1 << 20;  // pieces never cross these boundaries

enum RecordType : uint8_t {
  kCompressed = 1,
  kRaw = 2,
  kZero = 3,
  kManifest = 4,
  kEnd = 255,
};

}  // namespace bm::mrby
