#pragma once
// Where the fields of the header and of an entry lie, shared by reading and
// writing.

#include <cstddef>
#include <cstdint>
#include <span>

#include "gpt/gpt.h"

namespace bm::gpt {

// Header fields (byte offsets in the header).
inline constexpr size_t kHeaderSizeAt = 12;
inline constexpr size_t kHeaderCRCAt = 16;
inline constexpr size_t kMyLBAAt = 24;
inline constexpr size_t kAlternateLBAAt = 32;
inline constexpr size_t kFirstUsableAt = 40;
inline constexpr size_t kLastUsableAt = 48;
inline constexpr size_t kDiskGUIDAt = 56;
inline constexpr size_t kEntriesLBAAt = 72;
inline constexpr size_t kNumEntriesAt = 80;
inline constexpr size_t kEntrySizeAt = 84;
inline constexpr size_t kEntriesCRCAt = 88;
inline constexpr uint32_t kMinHeaderSize = 92;

// Entry fields (byte offsets in one entry).
inline constexpr size_t kTypeAt = 0;
inline constexpr size_t kIDAt = 16;
inline constexpr size_t kFirstAt = 32;
inline constexpr size_t kLastAt = 40;
inline constexpr size_t kAttributesAt = 48;
inline constexpr size_t kNameAt = 56;
inline constexpr size_t kNameUnits = 36;
inline constexpr uint32_t kMinEntrySize = 128;
inline constexpr uint32_t kMaxEntries = 1024;

// The CRC-32 of a header with its own checksum field taken as zero.
uint32_t headerCRC(std::span<const uint8_t> header);

// Sectors taken by one copy of the entry array.
inline int64_t entrySectors(const Table& t) {
  return (t.entriesBytes + t.SectorSize - 1) / t.SectorSize;
}

}  // namespace bm::gpt
